// crash states: the states a power cut can leave, built from a trace.
#include "states.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <unordered_set>

namespace crash {

// Works out, for a cut after each operation, what may be on the card, and turns single choices
// into directory contents. crash_point replays the operations and marks what syncs cover;
// choose_states picks a State between those marks and the full lists; materialise rebuilds that
// state's directory through names_after and apply_data. The data and tear vectors of a State run
// parallel to the files vector of its CrashPoint, so a State has meaning only with the point it
// was made from.
static size_t sectors(const Op& op) {
    if (op.kind != Kind::Write) return 1;
    // Counts sectors touched, not bytes over 512: a write of 20 bytes at offset 500 ends at byte
    // 519 and so counts 2.
    const auto first = static_cast<size_t>(op.off) / SECTOR;
    const auto last = (static_cast<size_t>(op.off) + op.data.size() - 1) / SECTOR;
    return last - first + 1;
}

// Choices of one file: how many of its undurable operations persist, and
// for the last one that is a write of several sectors, how many of them.
static uint64_t file_choices(const std::vector<Op>& ops, const FileChoice& f) {
    // Starts at 1 for the choice that nothing past the sync persists. An undurable write of 3
    // sectors and then a truncation give 1 + 3 + 1 = 5.
    uint64_t n = 1;
    for (size_t j = f.durable; j < f.ops.size(); ++j) n += sectors(ops[f.ops[j]]);
    return n;
}

// Replays operations 0 to k inclusive, so k must be a valid index into ops.
CrashPoint crash_point(const std::vector<Op>& ops, size_t k) {
    CrashPoint c;
    c.k = k;
    std::map<uint64_t, FileChoice> files;
    for (size_t j = 0; j <= k; ++j) {
        const Op& op = ops[j];
        if (op.is_meta()) c.meta.push_back(j);
        // The mark takes in the directory operations listed up to here; later ones lengthen meta
        // but leave the mark where it is.
        if (op.kind == Kind::Dirsync) c.meta_durable = c.meta.size();
        if (op.is_data() || op.kind == Kind::Create || op.kind == Kind::Tmpfile ||
            op.kind == Kind::Link) {
            FileChoice& f = files[op.ino];
            f.ino = op.ino;
            if (op.is_data()) f.ops.push_back(j);
        }
        // Covers this file's data operations so far and no other file's.
        if (op.is_file_sync()) files[op.ino].durable = files[op.ino].ops.size();
    }
    // The map hands the files over in ascending number, which fixes the index that State's vectors
    // use. An entry first made by a sync has no number yet, so it is set from the key.
    for (auto& [ino, f] : files) {
        f.ino = ino;
        c.files.push_back(f);
    }
    return c;
}

void apply_data(std::string& bytes, const Op& op, size_t keep_sectors) {
    if (op.kind == Kind::Trunc) {
        bytes.resize(static_cast<size_t>(op.off));
        return;
    }
    size_t len = op.data.size();
    // Sectors are counted from the one the write starts in. For 1000 bytes at offset 500 with one
    // sector kept, end is 512 and only 12 bytes are applied.
    if (keep_sectors > 0) {
        const size_t first = static_cast<size_t>(op.off) / SECTOR;
        const size_t end = (first + keep_sectors) * SECTOR;
        len = std::min(len, end - static_cast<size_t>(op.off));
    }
    const auto off = static_cast<size_t>(op.off);
    // A write past the end first grows the file, and the gap reads as zero bytes.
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
            // A rename whose source is not there is skipped; otherwise it replaces whatever file
            // the target name had.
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
    // Starts from the names, so a file with no name in this state leaves nothing behind, and one
    // with two names appears twice with the same bytes.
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

static uint64_t dir_hash(const Dir& d) {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&](const std::string& s) {
        for (const char ch : s) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
        // Ends each string with an extra step, so that name "ab" with bytes "c" does not feed the
        // same sequence as "a" with "bc".
        h = (h ^ 0xFF) * 1099511628211ULL;
    };
    for (const auto& [name, bytes] : d) {
        mix(name);
        mix(bytes);
    }
    return h;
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

std::vector<State> choose_states(const Explored& ex, size_t budget, uint32_t seed, bool* all,
                                 long double* space) {
    const auto& ops = ex.ops;
    std::vector<State> out;
    std::unordered_set<uint64_t> seen;
    // Keeps a state only if its directory's hash is new, whichever crash point it came from. It
    // looks the point up by s.k, so ex.points[k] must be the point for operation k.
    auto add = [&](const State& s) {
        const CrashPoint& c = ex.points[s.k];
        if (seen.insert(dir_hash(materialise(ops, c, s))).second) out.push_back(s);
    };
    // The size of the whole space, and every state when it is small.
    long double total = 0;
    // Multiplies the independent choices of a point and adds up the points: 2 unsynced directory
    // operations and files with 5 and 2 choices give 3 * 5 * 2 = 30. Equal directories are counted
    // again here.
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
            // A counter with one digit per independent choice: digit 0 for the directory
            // operations, digit i + 1 for file i.
            std::vector<uint64_t> radix{c.meta.size() - c.meta_durable + 1};
            for (const auto& f : c.files) radix.push_back(file_choices(ops, f));
            std::vector<uint64_t> digit(radix.size(), 0);
            for (;;) {
                State s = least(c);
                s.meta = c.meta_durable + digit[0];
                for (size_t i = 0; i < c.files.size(); ++i)
                    set_file(s, i, c.files[i], digit[i + 1]);
                add(s);
                // Adds one with carry: radix {3, 2} runs 0,0 then 1,0 then 2,0 then 0,1. A carry
                // out of the last digit ends the point.
                size_t r = 0;
                while (r < radix.size() && ++digit[r] == radix[r]) digit[r++] = 0;
                if (r == radix.size()) break;
            }
        }
        *all = out.size() <= budget;
        if (*all) return out;
        out.clear();
        // Must be emptied along with out, or the sample would refuse the states just listed.
        seen.clear();
    }
    std::mt19937_64 random(seed);
    std::vector<State> least_states;
    for (const auto& c : ex.points) least_states.push_back(least(c));
    // Shuffled so that, when half the budget cannot hold them all, the ones kept are not just the
    // earliest points.
    std::shuffle(least_states.begin(), least_states.end(), random);
    for (const auto& s : least_states) {
        if (out.size() >= budget / 2) break;
        add(s);
    }
    // Duplicates add nothing to out, so the tries are bounded; the result may hold fewer than
    // budget states.
    for (size_t tries = 0; out.size() < budget && tries < 50 * budget; ++tries) {
        // There is at least one point here: with none, total is 0 and the full listing has already
        // returned.
        const CrashPoint& c = ex.points[random() % ex.points.size()];
        State s = least(c);
        s.meta = c.meta_durable + random() % (c.meta.size() - c.meta_durable + 1);
        for (size_t i = 0; i < c.files.size(); ++i)
            set_file(s, i, c.files[i], random() % file_choices(ops, c.files[i]));
        add(s);
    }
    return out;
}

} // namespace crash
