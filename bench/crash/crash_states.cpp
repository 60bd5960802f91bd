// crash_states: what a power cut can leave of the logger's recordings.
//
// Each scenario runs the real logger against ecusim with fs_trace preloaded
// and records every operation that changes the card, in order. From a trace
// it builds the states a power cut after any operation can leave on a
// journaling file system in its default mode (ext4, data=ordered):
//   - a file's writes and truncations before its last fsync/fdatasync are
//     on the card; of the later ones any prefix is, the last of them torn
//     at a 512-byte sector; the files are independent of one another;
//   - directory operations (creation, rename, link, unlink) before the
//     directory's last fsync are on the card; of the later ones any prefix
//     in the order they were made (the journal keeps that order).
// Each state is made as a directory and checked as a user would: every
// recording verifies (`yurnlog verify`), or ends in a block torn by the cut
// with every whole block before it sound; none holds samples of another;
// nothing older than the loss window (about a second) is missing; then the
// logger started on it loses nothing more and leaves nothing behind but
// recordings. A violation names the scenario, the operation after which the
// power went and what was lost.
//
// With more states than asked for, a seeded sample: the state with the
// least on the card at every crash point first, then random ones; with
// fewer, all of them. The scenarios with few states come first, so that
// what they leave of the budget goes to those with many.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "files.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t BLOCK = 512;
constexpr size_t SECTOR = 512;

struct Paths {
    std::string pellomar, ecusim, yurnlog, trace_lib;
};

struct Settings {
    Paths bin;
    size_t states = 1000;
    uint32_t seed = 1;
    int jobs = 2;
    int64_t window_ms = 1500;
    bool restart = true;
    std::vector<std::string> only;
};

// ------------------------------------------------------------------ trace
enum class Kind {
    Create,
    Tmpfile,
    Write,
    Trunc,
    Fsync,
    Fdatasync,
    Dirsync,
    Rename,
    Link,
    Unlink,
    Close
};

struct Op {
    Kind kind{};
    int64_t t = 0;    // ns since the trace's first operation
    uint64_t ino = 0; // the file: 1 for the first one made, 2 for the next...
    int64_t off = 0;  // write: offset; trunc: length
    std::string data;
    std::string name, name2;
    std::string text; // the trace line without its bytes

    bool is_meta() const {
        return kind == Kind::Create || kind == Kind::Rename || kind == Kind::Link ||
               kind == Kind::Unlink;
    }
    bool is_data() const { return kind == Kind::Write || kind == Kind::Trunc; }
    bool is_file_sync() const { return kind == Kind::Fsync || kind == Kind::Fdatasync; }
};

std::string from_hex(const std::string& h) {
    std::string out(h.size() / 2, '\0');
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
    return out;
}

std::vector<Op> read_trace(const std::string& path) {
    std::vector<Op> ops;
    std::ifstream in(path);
    std::string line;
    int64_t t0 = -1;
    std::map<uint64_t, uint64_t> file_of;
    uint64_t files = 0;
    static const std::map<std::string, Kind> kinds{
        {"create", Kind::Create},   {"tmpfile", Kind::Tmpfile}, {"write", Kind::Write},
        {"trunc", Kind::Trunc},     {"fsync", Kind::Fsync},     {"fdatasync", Kind::Fdatasync},
        {"dirsync", Kind::Dirsync}, {"rename", Kind::Rename},   {"link", Kind::Link},
        {"unlink", Kind::Unlink},   {"close", Kind::Close}};
    while (std::getline(in, line)) {
        std::istringstream s(line);
        int64_t t = 0;
        std::string word;
        if (!(s >> t >> word) || !kinds.contains(word))
            throw std::runtime_error(path + ": not a trace line: " + line.substr(0, 80));
        Op op;
        op.kind = kinds.at(word);
        if (t0 < 0) t0 = t;
        op.t = t - t0;
        switch (op.kind) {
        case Kind::Create:
        case Kind::Link:
            s >> op.ino >> op.name;
            break;
        case Kind::Tmpfile:
        case Kind::Fsync:
        case Kind::Fdatasync:
        case Kind::Close:
            s >> op.ino;
            break;
        case Kind::Write: {
            size_t len = 0;
            std::string hex;
            s >> op.ino >> op.off >> len >> hex;
            op.data = from_hex(hex);
            if (op.data.size() != len) throw std::runtime_error(path + ": a write's bytes are cut");
            break;
        }
        case Kind::Trunc:
            s >> op.ino >> op.off;
            break;
        case Kind::Rename:
            s >> op.name >> op.name2;
            break;
        case Kind::Unlink:
            s >> op.name;
            break;
        case Kind::Dirsync:
            break;
        }
        // The line without its time, and a write's without its bytes.
        op.text = line.substr(line.find(' ') + 1);
        if (op.kind == Kind::Write) op.text.erase(op.text.rfind(' '));
        // A deleted file's inode number is given to a later one: files are
        // told apart by their creation.
        if (op.kind == Kind::Create || op.kind == Kind::Tmpfile) file_of[op.ino] = ++files;
        if (op.ino != 0) {
            if (!file_of.contains(op.ino)) file_of[op.ino] = ++files;
            op.ino = file_of[op.ino];
            const auto rest = op.text.find(' ', word.size() + 1);
            op.text = word + " file " + std::to_string(op.ino) +
                      (rest == std::string::npos ? "" : op.text.substr(rest));
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

bool is_recording_name(const std::string& name) {
    return name.size() > 8 && name[0] != '.' && name.ends_with(".yurnlog");
}

// ------------------------------------------------------------------ model
// What a crash point allows: the directory operations and, per file, the
// data operations made so far, and how many of each are surely on the card.
struct FileChoice {
    uint64_t ino = 0;
    std::vector<size_t> ops; // indexes of its writes and truncations, in order
    size_t durable = 0;      // how many of them a sync covers
};

struct CrashPoint {
    size_t k = 0;             // the power went after operation k
    std::vector<size_t> meta; // directory operations so far
    size_t meta_durable = 0;
    std::vector<FileChoice> files;
};

struct State {
    size_t k = 0;
    size_t meta = 0;          // directory operations on the card
    std::vector<size_t> data; // per file of the crash point: data operations on the card
    std::vector<size_t> tear; // sectors of the last of them on the card (0: all)
};

size_t sectors(const Op& op) {
    if (op.kind != Kind::Write) return 1;
    const auto first = static_cast<size_t>(op.off) / SECTOR;
    const auto last = (static_cast<size_t>(op.off) + op.data.size() - 1) / SECTOR;
    return last - first + 1;
}

// Choices of one file: how many of its undurable operations persist, and
// for the last one that is a write of several sectors, how many of them.
uint64_t file_choices(const std::vector<Op>& ops, const FileChoice& f) {
    uint64_t n = 1;
    for (size_t j = f.durable; j < f.ops.size(); ++j) n += sectors(ops[f.ops[j]]);
    return n;
}

CrashPoint crash_point(const std::vector<Op>& ops, size_t k) {
    CrashPoint c;
    c.k = k;
    std::map<uint64_t, FileChoice> files;
    for (size_t j = 0; j <= k; ++j) {
        const Op& op = ops[j];
        if (op.is_meta()) c.meta.push_back(j);
        if (op.kind == Kind::Dirsync) c.meta_durable = c.meta.size();
        if (op.is_data() || op.kind == Kind::Create || op.kind == Kind::Tmpfile ||
            op.kind == Kind::Link) {
            FileChoice& f = files[op.ino];
            f.ino = op.ino;
            if (op.is_data()) f.ops.push_back(j);
        }
        if (op.is_file_sync()) files[op.ino].durable = files[op.ino].ops.size();
    }
    for (auto& [ino, f] : files) {
        f.ino = ino;
        c.files.push_back(f);
    }
    return c;
}

using Dir = std::map<std::string, std::string>; // name -> bytes

void apply_data(std::string& bytes, const Op& op, size_t keep_sectors) {
    if (op.kind == Kind::Trunc) {
        bytes.resize(static_cast<size_t>(op.off));
        return;
    }
    size_t len = op.data.size();
    if (keep_sectors > 0) {
        const size_t first = static_cast<size_t>(op.off) / SECTOR;
        const size_t end = (first + keep_sectors) * SECTOR;
        len = std::min(len, end - static_cast<size_t>(op.off));
    }
    const auto off = static_cast<size_t>(op.off);
    if (bytes.size() < off + len) bytes.resize(off + len);
    bytes.replace(off, len, op.data, 0, len);
}

std::map<std::string, uint64_t> names_after(const std::vector<Op>& ops,
                                            const std::vector<size_t>& meta, size_t count) {
    std::map<std::string, uint64_t> names;
    for (size_t m = 0; m < count; ++m) {
        const Op& op = ops[meta[m]];
        switch (op.kind) {
        case Kind::Create:
        case Kind::Link:
            names[op.name] = op.ino;
            break;
        case Kind::Rename:
            if (names.contains(op.name)) {
                names[op.name2] = names[op.name];
                names.erase(op.name);
            }
            break;
        case Kind::Unlink:
            names.erase(op.name);
            break;
        default:
            break;
        }
    }
    return names;
}

Dir materialise(const std::vector<Op>& ops, const CrashPoint& c, const State& s) {
    Dir dir;
    for (const auto& [name, ino] : names_after(ops, c.meta, s.meta)) {
        std::string bytes;
        for (size_t i = 0; i < c.files.size(); ++i) {
            if (c.files[i].ino != ino) continue;
            for (size_t j = 0; j < s.data[i]; ++j)
                apply_data(bytes, ops[c.files[i].ops[j]], j + 1 == s.data[i] ? s.tear[i] : 0);
        }
        dir[name] = bytes;
    }
    return dir;
}

uint64_t dir_hash(const Dir& d) {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&](const std::string& s) {
        for (const char ch : s) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
        h = (h ^ 0xFF) * 1099511628211ULL;
    };
    for (const auto& [name, bytes] : d) {
        mix(name);
        mix(bytes);
    }
    return h;
}

// ------------------------------------------------------- what a file holds
// The samples of a recording: ecusim's sequence number (bytes 0 to 3 of the
// sample) of each realtime record in its whole blocks. Records are
// 0A 00 KIND LEN ... CHECK(2); LEN counts the bytes after it up to the check.
std::vector<uint32_t> sample_numbers(const std::string& bytes) {
    std::vector<uint32_t> seq;
    for (size_t b = BLOCK; b + BLOCK <= bytes.size(); b += BLOCK) {
        size_t at = b;
        while (at + 4 <= b + BLOCK - 1 && bytes[at] == 0x0A && bytes[at + 1] == 0) {
            const auto kind = static_cast<uint8_t>(bytes[at + 2]);
            const auto len = static_cast<uint8_t>(bytes[at + 3]);
            if (kind == 0x07 && at + 11 <= bytes.size()) {
                const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at + 7);
                seq.push_back(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
            }
            at += 6 + static_cast<size_t>(len);
        }
    }
    return seq;
}

// "YYYY.MM.DD-hh.mm.ss" of a recording's name, and the same instant from
// its header's "CurrentTime: YYYY-MM-DD hh:mm:ss" line.
std::string name_time(const std::string& name) {
    for (size_t i = name.size() >= 19 ? name.size() - 19 : 0; i-- > 0;) {
        const std::string t = name.substr(i, 19);
        if (t[4] == '.' && t[7] == '.' && t[10] == '-' && t[13] == '.' && t[16] == '.' &&
            std::isdigit(static_cast<unsigned char>(t[0])))
            return t;
    }
    return "";
}

std::string header_time(const std::string& bytes) {
    const std::string key = "\nCurrentTime: ";
    const auto at = bytes.find(key);
    if (at == std::string::npos || at > BLOCK) return "";
    std::string t = bytes.substr(at + key.size(), 19);
    std::replace(t.begin(), t.end(), '-', '.');
    std::replace(t.begin(), t.end(), ':', '.');
    if (t.size() == 19) t[10] = '-';
    return t;
}

// ------------------------------------------------------------------ checks
struct Scenario {
    std::string name;
    std::string what;
    std::vector<std::string> ecusim;
    std::vector<std::string> logger;
    uint64_t card_bytes = 0;
};

struct Explored {
    std::vector<Op> ops;
    std::vector<CrashPoint> points;
};

std::string seconds(int64_t ns) {
    char b[32];
    snprintf(b, sizeof b, "%.3f s", static_cast<double>(ns) / 1e9);
    return b;
}

std::string describe(const std::vector<Op>& ops, const CrashPoint& c, const State& s) {
    std::ostringstream o;
    o << "power went after operation " << c.k + 1 << " of " << ops.size() << " (at "
      << seconds(ops[c.k].t) << ": " << ops[c.k].text << "); on the card: " << s.meta << " of "
      << c.meta.size() << " directory operations";
    for (size_t i = 0; i < c.files.size(); ++i) {
        if (c.files[i].ops.empty()) continue;
        o << ", file " << c.files[i].ino << " " << s.data[i] << " of " << c.files[i].ops.size()
          << " writes";
        if (s.tear[i] != 0) o << " (the last torn after " << s.tear[i] << " sectors)";
    }
    return o.str();
}

class Checker {
  public:
    Checker(const Settings& set, const Explored& ex, const std::string& work)
        : set_(set), ex_(ex), work_(work) {}

    // Empty when the state is sound; otherwise what is wrong, one line each.
    std::vector<std::string> check(const State& s, const Dir& dir, pt::Process* ecu,
                                   const std::string& ecu_link) {
        std::vector<std::string> bad;
        const CrashPoint& c = ex_.points[s.k];
        const std::string d = work_ + "/state";
        fs::remove_all(d);
        fs::create_directories(d);
        std::vector<std::string> recs;
        for (const auto& [name, bytes] : dir) {
            std::ofstream(d + "/" + name, std::ios::binary) << bytes;
            if (is_recording_name(name)) recs.push_back(name);
        }
        verify(d, dir, recs, bad);
        others_data(dir, recs, bad);
        losses(c, dir, bad);
        if (set_.restart && ecu != nullptr) restart(d, dir, ecu_link, bad);
        return bad;
    }

  private:
    void verify(const std::string& d, const Dir& dir, const std::vector<std::string>& recs,
                std::vector<std::string>& bad) {
        if (recs.empty()) return;
        std::vector<std::string> argv{set_.bin.yurnlog, "verify", "--"};
        for (const auto& r : recs) argv.push_back(d + "/" + r);
        const pt::RunResult v = pt::run(argv);
        if (v.status == 0) return;
        for (const auto& r : recs) {
            const std::string& bytes = dir.at(r);
            const std::string prefix = d + "/" + r + ": ";
            std::istringstream lines(v.out + v.err);
            std::string line, said;
            bool ok = false;
            while (std::getline(lines, line)) {
                if (!line.starts_with(prefix)) continue;
                if (line.starts_with(prefix + "OK: ")) ok = true;
                said += line.substr(prefix.size()) + "; ";
            }
            if (ok) continue;
            // A block torn by the cut: the whole blocks before it must be sound.
            if (bytes.size() % BLOCK != 0 && bytes.size() > BLOCK &&
                said.find("truncated: the file ends") != std::string::npos &&
                said.find("1 defect") != std::string::npos) {
                const std::string cut = d + "/.cut";
                fs::create_directories(cut);
                std::ofstream(cut + "/" + r, std::ios::binary)
                    << bytes.substr(0, bytes.size() - bytes.size() % BLOCK);
                const pt::RunResult again =
                    pt::run({set_.bin.yurnlog, "verify", "--", cut + "/" + r});
                fs::remove_all(cut);
                ++torn_;
                if (again.status == 0) continue;
                said += "and cut to its whole blocks: " + again.out + again.err;
            }
            bad.push_back(r + " (" + std::to_string(bytes.size()) +
                          " bytes) does not verify: " + said);
        }
    }

    void others_data(const Dir& dir, const std::vector<std::string>& recs,
                     std::vector<std::string>& bad) {
        std::map<uint32_t, std::string> owner;
        for (const auto& r : recs) {
            const std::string& bytes = dir.at(r);
            if (bytes.size() >= BLOCK && header_time(bytes) != name_time(r))
                bad.push_back(r + ": its header says CurrentTime " + header_time(bytes) +
                              ": the header of another recording");
            uint32_t last = 0;
            bool first = true;
            for (const uint32_t n : sample_numbers(bytes)) {
                if (!first && n <= last)
                    bad.push_back(r + ": sample " + std::to_string(n) + " after sample " +
                                  std::to_string(last) + ": samples of another recording");
                first = false;
                last = n;
                const auto [it, fresh] = owner.emplace(n, r);
                if (!fresh && it->second != r)
                    bad.push_back(r + " and " + it->second + " both hold sample " +
                                  std::to_string(n));
            }
        }
    }

    // Every recording the logger had at the cut keeps what it was given
    // more than the loss window before it.
    void losses(const CrashPoint& c, const Dir& dir, std::vector<std::string>& bad) {
        const auto& ops = ex_.ops;
        const int64_t old_before = ops[c.k].t - set_.window_ms * 1000000;
        const auto names = names_after(ops, c.meta, c.meta.size());
        for (const auto& [name, ino] : names) {
            if (!is_recording_name(name)) continue;
            std::string old;
            int64_t newest_old = -1;
            for (const auto& f : c.files) {
                if (f.ino != ino) continue;
                for (const size_t j : f.ops) {
                    if (ops[j].t > old_before) break;
                    apply_data(old, ops[j], 0);
                    newest_old = ops[j].t;
                }
            }
            const size_t whole = old.size() / BLOCK * BLOCK;
            if (whole == 0) continue;
            const auto it = dir.find(name);
            if (it == dir.end()) {
                bad.push_back(name + " is gone: its " + std::to_string(whole / BLOCK) +
                              " blocks, the last written " + seconds(ops[c.k].t - newest_old) +
                              " before the cut, are lost");
                continue;
            }
            const std::string& now = it->second;
            for (size_t b = 0; b < whole; b += BLOCK) {
                if (now.size() >= b + BLOCK && now.compare(b, BLOCK, old, b, BLOCK) == 0) continue;
                const auto lost = sample_numbers(old.substr(0, whole));
                const auto kept = sample_numbers(now.substr(0, now.size() / BLOCK * BLOCK));
                std::ostringstream o;
                o << name << ": block " << b / BLOCK << " (offset " << b << ") of the "
                  << whole / BLOCK << " written more than " << set_.window_ms
                  << " ms before the cut is "
                  << (now.size() < b + BLOCK ? "missing" : "not what was written");
                if (lost.size() > kept.size())
                    o << "; " << lost.size() - kept.size() << " samples lost";
                bad.push_back(o.str());
                break;
            }
        }
    }

    // The order in which the recordings were made, which the loggers keep
    // beside them: a line a name. It may hold names whose files are gone (a
    // cut before the name, or after a deletion), but it is compacted when
    // those are most of it, so it never grows without end.
    static constexpr const char* order_file_name = ".Pellomar-order";
    static void check_order_file(const std::string& d, std::size_t recordings,
                                 std::vector<std::string>& bad) {
        const std::string path = d + "/" + order_file_name;
        if (!fs::exists(path)) return;
        const std::string text = pt::read_file(path);
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        if (lines > 2 * recordings + 2)
            bad.push_back("the logger started on it left " + std::string(order_file_name) +
                          " with " + std::to_string(lines) + " lines for " +
                          std::to_string(recordings) + " recordings");
    }

    // The logger started on the state: until it has made a recording of its
    // own, then stopped as systemd stops it.
    void restart(const std::string& d, const Dir& dir, const std::string& link,
                 std::vector<std::string>& bad) {
        {
            pt::Process logger({set_.bin.pellomar, link},
                               pt::ProcessOptions{}.in(d).output_to(work_ + "/restart.out",
                                                                    work_ + "/restart.err"));
            const bool made = pt::wait_until([&] {
                for (const auto& e : fs::directory_iterator(d)) {
                    const std::string n = e.path().filename();
                    if (is_recording_name(n) && !dir.contains(n) && e.file_size() >= 2 * BLOCK)
                        return true;
                }
                return false;
            });
            logger.send(SIGTERM);
            const auto status = logger.wait_exit();
            if (!made)
                bad.push_back("the logger started on it made no recording: " +
                              pt::read_file(work_ + "/restart.err"));
            if (status != 0)
                bad.push_back("the logger started on it did not end with status 0 on SIGTERM");
        }
        std::vector<std::string> fresh;
        std::size_t recordings = 0;
        for (const auto& e : fs::directory_iterator(d)) {
            const std::string n = e.path().filename();
            if (is_recording_name(n)) ++recordings;
            if (n == order_file_name) continue;
            if (!is_recording_name(n)) {
                bad.push_back("the logger started on it left " + n + " behind (" +
                              std::to_string(e.file_size()) + " bytes)");
            } else if (!dir.contains(n)) {
                fresh.push_back(d + "/" + n);
            }
        }
        check_order_file(d, recordings, bad);
        for (const auto& [name, bytes] : dir) {
            if (!is_recording_name(name)) continue;
            const std::string path = d + "/" + name;
            if (!fs::exists(path))
                bad.push_back("the logger started on it removed " + name);
            else if (pt::read_file(path) != bytes)
                bad.push_back("the logger started on it changed " + name + " (" +
                              std::to_string(bytes.size()) + " bytes, now " +
                              std::to_string(fs::file_size(path)) + ")");
        }
        if (fresh.empty()) return;
        std::vector<std::string> argv{set_.bin.yurnlog, "verify", "--"};
        argv.insert(argv.end(), fresh.begin(), fresh.end());
        const pt::RunResult v = pt::run(argv);
        if (v.status != 0)
            bad.push_back("the recording the logger made on it does not verify: " + v.out + v.err);
    }

  public:
    size_t torn_ = 0;

  private:
    const Settings& set_;
    const Explored& ex_;
    std::string work_;
};

// ------------------------------------------------------------------- states
std::vector<State> choose_states(const Explored& ex, size_t budget, uint32_t seed, bool* all,
                                 long double* space) {
    const auto& ops = ex.ops;
    std::vector<State> out;
    std::unordered_set<uint64_t> seen;
    auto add = [&](const State& s) {
        const CrashPoint& c = ex.points[s.k];
        if (seen.insert(dir_hash(materialise(ops, c, s))).second) out.push_back(s);
    };
    // The size of the whole space, and every state when it is small.
    long double total = 0;
    for (const auto& c : ex.points) {
        long double n = static_cast<long double>(c.meta.size() - c.meta_durable + 1);
        for (const auto& f : c.files) n *= static_cast<long double>(file_choices(ops, f));
        total += n;
    }
    *space = total;
    auto least = [&](const CrashPoint& c) {
        State s;
        s.k = c.k;
        s.meta = c.meta_durable;
        for (const auto& f : c.files) {
            s.data.push_back(f.durable);
            s.tear.push_back(0);
        }
        return s;
    };
    // One file's choice number n (0 .. choices - 1) as a prefix and a tear.
    auto set_file = [&](State& s, size_t i, const FileChoice& f, uint64_t n) {
        s.data[i] = f.durable;
        s.tear[i] = 0;
        for (size_t j = f.durable; j < f.ops.size() && n > 0; ++j) {
            const size_t sec = sectors(ops[f.ops[j]]);
            s.data[i] = j + 1;
            s.tear[i] = n < sec ? n : 0;
            if (n <= sec) break;
            n -= sec;
        }
    };
    *all = total <= std::max(static_cast<long double>(budget) * 4, 20000.0L);
    if (*all) {
        for (const auto& c : ex.points) {
            std::vector<uint64_t> radix{c.meta.size() - c.meta_durable + 1};
            for (const auto& f : c.files) radix.push_back(file_choices(ops, f));
            std::vector<uint64_t> digit(radix.size(), 0);
            for (;;) {
                State s = least(c);
                s.meta = c.meta_durable + digit[0];
                for (size_t i = 0; i < c.files.size(); ++i)
                    set_file(s, i, c.files[i], digit[i + 1]);
                add(s);
                size_t r = 0;
                while (r < radix.size() && ++digit[r] == radix[r]) digit[r++] = 0;
                if (r == radix.size()) break;
            }
        }
        *all = out.size() <= budget;
        if (*all) return out;
        out.clear();
        seen.clear();
    }
    std::mt19937_64 random(seed);
    std::vector<State> least_states;
    for (const auto& c : ex.points) least_states.push_back(least(c));
    std::shuffle(least_states.begin(), least_states.end(), random);
    for (const auto& s : least_states) {
        if (out.size() >= budget / 2) break;
        add(s);
    }
    for (size_t tries = 0; out.size() < budget && tries < 50 * budget; ++tries) {
        const CrashPoint& c = ex.points[random() % ex.points.size()];
        State s = least(c);
        s.meta = c.meta_durable + random() % (c.meta.size() - c.meta_durable + 1);
        for (size_t i = 0; i < c.files.size(); ++i)
            set_file(s, i, c.files[i], random() % file_choices(ops, c.files[i]));
        add(s);
    }
    return out;
}

// ---------------------------------------------------------------- scenarios
std::vector<Scenario> scenarios() {
    return {
        {"recording",
         "at the line's pace: the header, the pages, samples block by block and their "
         "syncs, the ECU silent for 0.7 s (the recording ends), a new file made and named",
         {"--ready", "--silence", "25:700", "--duration", "7.5"},
         {},
         0},
        {"full-card",
         "unpaced on a card of 24,100 bytes: a short write and ENOSPC during the first "
         "recording, blocks lost, then files that cannot be made",
         {"--ready", "--baud", "0", "--silence", "400:350", "--duration", "1.5"},
         {},
         24100},
        {"keep-free",
         "unpaced on a card of 96 KiB with --keep-free 48K: short recordings, the oldest "
         "deleted as new ones open",
         {"--ready", "--baud", "0", "--silence", "300:350", "--silence", "600:350", "--silence",
          "900:350", "--silence", "1200:350", "--duration", "2.4"},
         {"--keep-free", "48K"},
         96 * 1024},
        {"unpaced",
         "unpaced: about a thousand blocks a second between syncs, two recordings",
         {"--ready", "--baud", "0", "--silence", "4000:400", "--duration", "1.6"},
         {},
         0},
    };
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string start_ecusim(std::unique_ptr<pt::Process>& ecu, const Settings& set,
                         const std::string& dir, std::vector<std::string> args) {
    const std::string link = dir + "/tty";
    std::vector<std::string> argv{set.bin.ecusim, "--link", link};
    argv.insert(argv.end(), args.begin(), args.end());
    ecu = std::make_unique<pt::Process>(
        argv, pt::ProcessOptions{}.output_to(dir + "/ecusim.out", dir + "/ecusim.err"));
    if (!pt::wait_until([&] { return fs::exists(link); }))
        throw std::runtime_error("ecusim made no device: " + pt::read_file(dir + "/ecusim.err"));
    return link;
}

std::vector<Op> record(const Settings& set, const Scenario& sc, const std::string& work) {
    const std::string card = work + "/card", trace = work + "/trace";
    fs::create_directories(card);
    std::unique_ptr<pt::Process> ecu;
    const std::string link = start_ecusim(ecu, set, work, sc.ecusim);
    setenv("LD_PRELOAD", set.bin.trace_lib.c_str(), 1);
    setenv("FS_TRACE_FILE", trace.c_str(), 1);
    setenv("FS_TRACE_DIR", card.c_str(), 1);
    if (sc.card_bytes != 0) setenv("FS_TRACE_CARD_BYTES", std::to_string(sc.card_bytes).c_str(), 1);
    std::vector<std::string> argv{set.bin.pellomar};
    argv.insert(argv.end(), sc.logger.begin(), sc.logger.end());
    argv.push_back(link);
    pt::Process logger(
        argv, pt::ProcessOptions{}.in(card).output_to(work + "/logger.out", work + "/logger.err"));
    for (const char* v : {"LD_PRELOAD", "FS_TRACE_FILE", "FS_TRACE_DIR", "FS_TRACE_CARD_BYTES"})
        unsetenv(v);
    if (!ecu->wait_exit(std::chrono::seconds(60)))
        throw std::runtime_error("scenario " + sc.name + ": ecusim did not end");
    // The device is gone: the logger ends the recording on its own (every
    // file it made is closed); then it is stopped as systemd stops it.
    pt::wait_until(
        [&] {
            const std::string t = pt::read_file(trace);
            return count(t, " create ") + count(t, " tmpfile ") <= count(t, " close ");
        },
        std::chrono::seconds(5));
    logger.send(SIGTERM);
    const auto status = logger.wait_exit();
    if (status != 0)
        throw std::runtime_error("scenario " + sc.name + ": the logger ended with status " +
                                 std::to_string(status.value_or(-1)) + ": " +
                                 pt::read_file(work + "/logger.err"));
    return read_trace(trace);
}

struct Result {
    size_t states = 0, violations = 0, torn = 0;
};

// Checks the states of one worker (every jobs-th from `first`); violations
// go to `report`, one line each.
Result check_states(const Settings& set, const Scenario& sc, const Explored& ex,
                    const std::vector<State>& states, size_t first, const std::string& work,
                    std::ostream& report) {
    Result r;
    fs::create_directories(work);
    std::unique_ptr<pt::Process> ecu;
    std::string link;
    if (set.restart) link = start_ecusim(ecu, set, work, {"--ready", "--baud", "0"});
    Checker checker(set, ex, work);
    for (size_t i = first; i < states.size(); i += static_cast<size_t>(set.jobs)) {
        const State& s = states[i];
        const Dir dir = materialise(ex.ops, ex.points[s.k], s);
        const auto bad = checker.check(s, dir, ecu.get(), link);
        ++r.states;
        if (bad.empty()) continue;
        ++r.violations;
        report << "VIOLATION in scenario " << sc.name << ": " << describe(ex.ops, ex.points[s.k], s)
               << "\n";
        for (const auto& b : bad) report << "    " << b << "\n";
    }
    r.torn = checker.torn_;
    return r;
}

Result run_scenario(const Settings& set, const Scenario& sc, size_t budget,
                    const std::string& work) {
    Explored ex;
    ex.ops = record(set, sc, work);
    if (ex.ops.empty()) throw std::runtime_error("scenario " + sc.name + ": no operation traced");
    for (size_t k = 0; k < ex.ops.size(); ++k) ex.points.push_back(crash_point(ex.ops, k));
    // The oldest write, and directory operation, that a power cut can take
    // away: how long before the operation after which the power went.
    int64_t data_age = 0, name_age = 0;
    for (size_t j = 0; j < ex.ops.size(); ++j) {
        const Op& op = ex.ops[j];
        if (!op.is_meta() && op.kind != Kind::Write) continue;
        size_t m = j + 1;
        while (m < ex.ops.size() &&
               !(op.is_meta() ? ex.ops[m].kind == Kind::Dirsync
                              : ex.ops[m].is_file_sync() && ex.ops[m].ino == op.ino))
            ++m;
        (op.is_meta() ? name_age : data_age) =
            std::max(op.is_meta() ? name_age : data_age, ex.ops[m - 1].t - op.t);
    }
    bool all = false;
    long double space = 0;
    const auto states = choose_states(ex, budget, set.seed, &all, &space);
    std::map<Kind, size_t> n;
    for (const auto& op : ex.ops) ++n[op.kind];
    printf("scenario %s: %s\n"
           "  %zu operations (%zu writes, %zu file syncs, %zu directory syncs, %zu renames or "
           "links, %zu unlinks, %zu truncations) in %s; the oldest write a cut can take away "
           "was made %s before it, the oldest directory operation %s\n"
           "  %.3Lg crash states by the rules, %zu distinct ones checked (%s)\n",
           sc.name.c_str(), sc.what.c_str(), ex.ops.size(), n[Kind::Write],
           n[Kind::Fsync] + n[Kind::Fdatasync], n[Kind::Dirsync], n[Kind::Rename] + n[Kind::Link],
           n[Kind::Unlink], n[Kind::Trunc], seconds(ex.ops.back().t).c_str(),
           seconds(data_age).c_str(), seconds(name_age).c_str(), space, states.size(),
           all ? "all of them" : "a seeded sample");
    fflush(stdout);
    std::vector<pid_t> kids;
    for (int j = 0; j < set.jobs; ++j) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string dir = work + "/job" + std::to_string(j);
            std::ofstream report(dir + ".report");
            int code = 0;
            try {
                const Result r =
                    check_states(set, sc, ex, states, static_cast<size_t>(j), dir, report);
                report << "DONE " << r.states << " " << r.violations << " " << r.torn << "\n";
            } catch (const std::exception& e) {
                report << "ERROR " << e.what() << "\n";
                code = 2;
            }
            report.close();
            _exit(code);
        }
        kids.push_back(pid);
    }
    Result total;
    for (size_t j = 0; j < kids.size(); ++j) {
        int status = 0;
        waitpid(kids[j], &status, 0);
        std::ifstream report(work + "/job" + std::to_string(j) + ".report");
        std::string line;
        bool done = false;
        while (std::getline(report, line)) {
            if (line.starts_with("DONE ")) {
                std::istringstream s(line.substr(5));
                Result r;
                s >> r.states >> r.violations >> r.torn;
                total.states += r.states;
                total.violations += r.violations;
                total.torn += r.torn;
                done = true;
            } else if (line.starts_with("ERROR ")) {
                throw std::runtime_error("scenario " + sc.name + ": " + line.substr(6));
            } else {
                printf("%s\n", line.c_str());
            }
        }
        if (!done) throw std::runtime_error("scenario " + sc.name + ": a checker died");
    }
    printf("  %zu states, %zu violations", total.states, total.violations);
    if (total.torn)
        printf(" (%zu with a block torn by the cut at the end, read to it)", total.torn);
    printf("\n");
    fflush(stdout);
    return total;
}

int usage() {
    fputs("usage: crash_states --pellomar P --ecusim E --yurnlog Y --trace-lib L "
          "[--states N]\n"
          "       [--seed S] [--jobs J] [--window-ms MS] [--no-restart] "
          "[--scenario NAME]...\n",
          stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Settings set;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-restart") {
            set.restart = false;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--pellomar")
            set.bin.pellomar = v;
        else if (a == "--ecusim")
            set.bin.ecusim = v;
        else if (a == "--yurnlog")
            set.bin.yurnlog = v;
        else if (a == "--trace-lib")
            set.bin.trace_lib = v;
        else if (a == "--states")
            set.states = std::stoul(v);
        else if (a == "--seed")
            set.seed = static_cast<uint32_t>(std::stoul(v));
        else if (a == "--jobs")
            set.jobs = std::max(1, std::stoi(v));
        else if (a == "--window-ms")
            set.window_ms = std::stoll(v);
        else if (a == "--scenario")
            set.only.push_back(v);
        else
            return usage();
    }
    if (set.bin.pellomar.empty() || set.bin.ecusim.empty() || set.bin.yurnlog.empty() ||
        set.bin.trace_lib.empty())
        return usage();
    // The programs run in the states' directories.
    for (std::string* p :
         {&set.bin.pellomar, &set.bin.ecusim, &set.bin.yurnlog, &set.bin.trace_lib})
        *p = fs::absolute(*p);
    try {
        auto list = scenarios();
        if (!set.only.empty())
            std::erase_if(list, [&](const Scenario& s) {
                return std::find(set.only.begin(), set.only.end(), s.name) == set.only.end();
            });
        if (list.empty()) return usage();
        pt::TempDir work("crash-states");
        Result total;
        for (size_t i = 0; i < list.size(); ++i) {
            const size_t budget = (set.states - total.states) / (list.size() - i);
            const Result r = run_scenario(set, list[i], budget, work.file(list[i].name));
            total.states += r.states;
            total.violations += r.violations;
        }
        printf("%zu crash states, %zu violations\n", total.states, total.violations);
        return total.violations == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "crash_states: %s\n", e.what());
        return 2;
    }
}
