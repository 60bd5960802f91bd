// records_uncovered: the reader's verdict on each recording, remembered
// for the next input's recording in the same place, and the harness's
// buffers' room.
#include "records_uncovered.h"

#include <cstdio>
#include <cstring>

#include "yurnlog_format.h"
#include "yurnlog_reader.h"

namespace {

class Findings : public yurnlog::Visitor {
  public:
    [[nodiscard]] bool wants_records() const override { return false; }
    [[nodiscard]] bool wants_samples() const override { return false; }
    void on_finding(const yurnlog::Finding& f) override {
        std::fprintf(stderr, "%s\n", yurnlog::describe("recording", f).c_str());
    }
};

RecordingRead read_back(std::span<const uint8_t> blocks) {
    Findings findings;
    const yurnlog::Summary s = yurnlog::read_log_bytes(blocks, findings);
    return {s.sound(), s.defects, s.warnings, s.samples,
            s.records[static_cast<size_t>(yurnlog::RecordType::config_page)] +
                s.records[static_cast<size_t>(yurnlog::RecordType::eeprom_page)]};
}

// An input's first, second... recording is often byte for byte the same
// one as in an input before: a mutated input mostly keeps its parent's
// head, and at every place the header's instant is the same in every
// input. Most of a mutated input's recordings are the header alone (a step
// that fails ends one). The reader gives the same bytes the same verdict,
// so the last sound recording of each place, up to KEPT_BLOCKS blocks, is
// kept with it and not read again.
constexpr size_t KEPT_PLACES = 256;
constexpr size_t KEPT_BLOCKS = 16;
struct Kept {
    uint8_t bytes[KEPT_BLOCKS * YURNLOG_BLOCK_SIZE];
    size_t size;
    RecordingRead read;
    bool kept;
};
Kept kept[KEPT_PLACES];

} // namespace

RecordingRead read_recording(std::span<const uint8_t> blocks, size_t number) {
    if (blocks.size() > sizeof kept[0].bytes) return read_back(blocks);
    Kept& k = kept[number % KEPT_PLACES];
    if (k.kept && k.size == blocks.size() && std::memcmp(k.bytes, blocks.data(), k.size) == 0)
        return k.read;
    const RecordingRead r = read_back(blocks);
    k.kept = r.sound && r.warnings == 0;
    if (k.kept) {
        k.size = blocks.size();
        std::memcpy(k.bytes, blocks.data(), k.size);
        k.read = r;
    }
    return r;
}

void make_room(std::vector<uint8_t>& v, size_t bytes) {
    v.reserve(bytes); // no more than a capacity check once it has the room
}
