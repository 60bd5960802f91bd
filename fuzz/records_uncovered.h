// records_uncovered: the records target's own parts whose work depends on
// the inputs before as well as on this one, built without coverage: an
// edge of them would tell the fuzzer of an input what is not its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// What the log reader says of a recording.
struct RecordingRead {
    bool sound;
    uint64_t defects;
    uint64_t warnings;
    uint64_t samples;
    uint64_t pages; // config and EEPROM page records
};

// The recording's blocks, and its place among its input's recordings
// (0 for the first). A finding is printed on standard error.
RecordingRead read_recording(std::span<const uint8_t> blocks, size_t number);

// Room for at least `bytes` in `v`, so that it does not grow while an
// input runs: a vector grows only when an input needs more than those
// before it did.
void make_room(std::vector<uint8_t>& v, size_t bytes);
