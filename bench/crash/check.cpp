// crash check: what a user would find wrong with a state a cut left.
#include "check.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "files.h"

namespace fs = std::filesystem;

namespace crash {

namespace {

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
} // namespace

std::vector<std::string> Checker::check(const State& s, const Dir& dir, pt::Process* ecu,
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

void Checker::verify(const std::string& d, const Dir& dir, const std::vector<std::string>& recs,
                     std::vector<std::string>& bad) {
    if (recs.empty()) return;
    std::vector<std::string> argv{set_.bin.yurnlog, "verify", "--"};
    for (const auto& r : recs) argv.push_back(d + "/" + r);
    const pt::RunResult v = pt::run(argv);
    for (const auto& r : recs) {
        const std::string& bytes = dir.at(r);
        const std::string prefix = d + "/" + r + ": ";
        std::istringstream lines(v.out + v.err);
        std::string line, said;
        bool ok = false;
        while (std::getline(lines, line)) {
            if (!line.starts_with(prefix)) continue;
            if (line.starts_with(prefix + "OK: ") || line.starts_with(prefix + "OK, ")) ok = true;
            said += line.substr(prefix.size()) + "; ";
        }
        // A block torn by the cut is told as such, the whole blocks before
        // it sound.
        if (ok && bytes.size() % BLOCK != 0 && bytes.size() > BLOCK &&
            said.find("ends in a block cut short, as after a power cut") != std::string::npos)
            ++torn_;
        if (ok) continue;
        bad.push_back(r + " (" + std::to_string(bytes.size()) + " bytes) does not verify: " + said);
    }
}

void Checker::others_data(const Dir& dir, const std::vector<std::string>& recs,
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
                bad.push_back(r + " and " + it->second + " both hold sample " + std::to_string(n));
        }
    }
}

// Every recording the logger had at the cut keeps what it was given
// more than the loss window before it.
void Checker::losses(const CrashPoint& c, const Dir& dir, std::vector<std::string>& bad) {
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
            o << name << ": block " << b / BLOCK << " (offset " << b << ") of the " << whole / BLOCK
              << " written more than " << set_.window_ms << " ms before the cut is "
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
constexpr char order_file_name[] = ".Pellomar-order";
static void check_order_file(const std::string& d, std::size_t recordings,
                             std::vector<std::string>& bad) {
    const std::string path = d + "/" + order_file_name;
    if (!fs::exists(path)) return;
    const std::string text = pt::read_file(path);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (lines > 2 * recordings + 2)
        bad.push_back("the logger started on it left " + std::string(order_file_name) + " with " +
                      std::to_string(lines) + " lines for " + std::to_string(recordings) +
                      " recordings");
}

// The logger started on the state: until it has made a recording of its
// own, then stopped as systemd stops it.
void Checker::restart(const std::string& d, const Dir& dir, const std::string& link,
                      std::vector<std::string>& bad) {
    {
        pt::Process logger(
            {set_.bin.pellomar, link},
            pt::ProcessOptions{}.in(d).output_to(work_ + "/restart.out", work_ + "/restart.err"));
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

} // namespace crash
