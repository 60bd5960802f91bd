// block_layout: the layout of a sound data block of timestamps and the
// realtime samples after them, and whether another block has it.
//
// Nearly every data block of a log looks like the one before it: the logger
// writes the same pairs of records into each, so the records start at the
// same offsets with the same kinds and lengths, and the zero fill begins at
// the same byte. A block whose framing bytes, zero fill and checks are those
// of the layout would be walked exactly as the block it was learnt from was:
// every record sound and taken the same way, nothing found. That is checked
// with a few wide compares at known offsets and all checks side by side,
// instead of walking the records one after another; any other block is
// walked in full.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "yurnlog_reader.h"

namespace yurnlog {

class BlockLayout {
  public:
    // At most one record every RECORD_FRAMING bytes.
    static constexpr std::size_t MAX_RECORDS = (BLOCK_LAST + 1) / RECORD_FRAMING;

    // Learns the layout of block b, walked and found sound, whose `count`
    // records start at `starts`, each a timestamp record or a realtime
    // record after one, and whose zero fill begins at `fill`. A block with
    // realtime records of more than one length is not learnt (the layout is
    // then none).
    void learn(const uint8_t* b, const uint16_t* starts, std::size_t count, std::size_t fill);

    // How many whole blocks at b, one after another, this takes at a time.
    [[nodiscard]] std::size_t batch() const { return batch_; }
    // Of the min(blocks, batch()) whole blocks at b, how many from the first
    // on have the layout learnt, with every check right. The blocks' checks
    // are computed all together, so that the work of one block overlaps
    // that of the next.
    [[nodiscard]] std::size_t fitting(const uint8_t* b, std::size_t blocks) const;

    [[nodiscard]] std::size_t timestamps() const { return timestamps_; }
    [[nodiscard]] std::size_t samples() const { return samples_; }
    // Where the i-th realtime record starts, and the timestamp record before it.
    [[nodiscard]] std::size_t sample_at(std::size_t i) const { return sample_at_[i]; }
    [[nodiscard]] std::size_t timestamp_of(std::size_t i) const { return timestamp_of_[i]; }
    [[nodiscard]] std::size_t sample_size() const { return sample_body_ - SAMPLE_FRAMING; }

  private:
    // Bytes of a realtime record's body around its sample: the zero byte,
    // kind and length before the data, and the data's prefix.
    static constexpr std::size_t SAMPLE_FRAMING = 3 + REALTIME_PREFIX.size();
    static constexpr std::size_t TIMESTAMP_BODY = 3 + TIMESTAMP_LENGTH;

    // Eight bytes at `at` that must read `value` where `mask` has ones.
    struct Probe {
        uint16_t at = 0;
        uint64_t mask = 0;
        uint64_t value = 0;
    };
    // A probe a record, and one every eight bytes of the zero fill, the last
    // with byte 511.
    static constexpr std::size_t MAX_PROBES = MAX_RECORDS + BLOCK_SIZE / 8;
    static constexpr std::size_t MAX_BATCH = 8;

    void probe(const uint8_t* b, std::size_t at, std::array<uint8_t, 8> mask);

    std::size_t probes_ = 0; // none: no layout learnt
    std::array<Probe, MAX_PROBES> probe_{};
    std::size_t timestamps_ = 0;
    std::array<uint16_t, MAX_RECORDS> timestamp_at_{};
    std::size_t samples_ = 0;
    std::array<uint16_t, MAX_RECORDS> sample_at_{};
    std::array<uint16_t, MAX_RECORDS> timestamp_of_{};
    std::size_t sample_body_ = 0;
    std::size_t batch_ = 0;
};

} // namespace yurnlog
