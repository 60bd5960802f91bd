// records_uncovered: the reader's verdict on each recording, remembered
// for the header-only ones, and the harness's buffers' room.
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

// A recording of the header block alone, an input's first, second... one
// at the same instant in every input: most of a mutated input's recordings
// are one of these, byte for byte as in an input before, and the reader
// gives the same bytes the same verdict. The last sound one of each place
// is kept with that verdict.
constexpr size_t HEADER_ONLY_KEPT = 256;
struct HeaderOnly {
    uint8_t block[YURNLOG_BLOCK_SIZE];
    RecordingRead read;
    bool kept;
};
HeaderOnly header_only[HEADER_ONLY_KEPT];

} // namespace

RecordingRead read_recording(std::span<const uint8_t> blocks, size_t number) {
    if (blocks.size() != YURNLOG_BLOCK_SIZE) return read_back(blocks);
    HeaderOnly& seen = header_only[number % HEADER_ONLY_KEPT];
    if (seen.kept && std::memcmp(seen.block, blocks.data(), YURNLOG_BLOCK_SIZE) == 0)
        return seen.read;
    const RecordingRead r = read_back(blocks);
    seen.kept = r.sound && r.warnings == 0;
    if (seen.kept) {
        std::memcpy(seen.block, blocks.data(), YURNLOG_BLOCK_SIZE);
        seen.read = r;
    }
    return r;
}

void make_room(std::vector<uint8_t>& v, size_t bytes) {
    if (v.capacity() < bytes) v.reserve(bytes);
}
