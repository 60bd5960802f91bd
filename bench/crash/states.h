// crash states: the states a power cut can leave, built from a trace.
//
// On a journaling file system in its default mode (ext4, data=ordered):
//   - a file's writes and truncations before its last fsync/fdatasync are
//     on the card; of the later ones any prefix is, the last of them torn
//     at a 512-byte sector; the files are independent of one another;
//   - directory operations (creation, rename, link, unlink) before the
//     directory's last fsync are on the card; of the later ones any prefix
//     in the order they were made (the journal keeps that order).
// With more states than asked for, a seeded sample: the state with the
// least on the card at every crash point first, then random ones; with
// fewer, all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "trace.h"

namespace crash {

constexpr size_t SECTOR = 512;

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

struct Explored {
    std::vector<Op> ops;
    std::vector<CrashPoint> points;
};

using Dir = std::map<std::string, std::string>; // name -> bytes

// What a cut after operation k allows.
CrashPoint crash_point(const std::vector<Op>& ops, size_t k);
// A data operation on a file's bytes; a write only up to keep_sectors of
// its sectors (0: all of it).
void apply_data(std::string& bytes, const Op& op, size_t keep_sectors);
// The names, and the files they are of, after the first count of the
// directory operations meta.
std::map<std::string, uint64_t> names_after(const std::vector<Op>& ops,
                                            const std::vector<size_t>& meta, size_t count);
// The directory a state leaves.
Dir materialise(const std::vector<Op>& ops, const CrashPoint& c, const State& s);
// Where the power went and what of the operations is on the card, for a
// violation's line.
std::string describe(const std::vector<Op>& ops, const CrashPoint& c, const State& s);
// Up to budget distinct states of the explored trace (*all: every one
// there is), and in *space how many the rules allow.
std::vector<State> choose_states(const Explored& ex, size_t budget, uint32_t seed, bool* all,
                                 long double* space);

} // namespace crash
