// block_walker: the checks of one 512-byte block where it lies in memory,
// the header block or a data block, told to a visitor and summed up. A
// finding never stops the walk: a damaged record ends the walk of its own
// block only, so one bad block does not hide the rest of the file. Blocks
// past the header are independent of each other, which lets a file be
// walked in parts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "block_layout.h"
#include "yurnlog_reader.h"

namespace yurnlog {

// printf-style formatting into a std::string, for the findings.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...);

// The step between two stamps of the logger's 32-bit clock, taken modulo
// 2^32 as the recording's timeline takes it, so that the wrap past 2^31 ms
// is a step forward; below 0 when time goes back.
[[nodiscard]] inline int32_t clock_step(int32_t from, int32_t to) {
    return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}
// The warning for a sample whose time goes back, in the block it lies in.
[[nodiscard]] Finding time_back(uint64_t offset, int32_t from, int32_t to);

class BlockWalker {
  public:
    BlockWalker(Visitor& visitor, Summary& summary)
        : visitor_(visitor), summary_(summary), records_wanted_(visitor.wants_records()),
          samples_wanted_(visitor.wants_samples()) {}

    // Block n, of which `have` bytes (512 unless the file ends inside it) are
    // present. Returns false when the file is not a log and reading should stop.
    bool block(const uint8_t* b, uint64_t n, std::size_t have);
    // The `count` whole blocks at b, blocks n, n + 1 and on: the same as
    // block() on each, and false as soon as it is.
    bool blocks(const uint8_t* b, uint64_t n, std::size_t count);

    void file_defect(std::string message) { report(Severity::defect, std::nullopt, message); }
    // Tells of a last block cut short, once the summary holds the whole file.
    void file_end();

  private:
    [[nodiscard]] uint64_t at(std::size_t pos) const { return block_ * BLOCK_SIZE + pos; }

    void report(Severity severity, std::optional<uint64_t> block, std::string& message);
    [[nodiscard]] static std::string truncated(std::size_t have);
    void defect(std::string message) { report(Severity::defect, block_, message); }
    void warning(std::string message) { report(Severity::warning, block_, message); }

    // ------------------------------------------------------------ header
    bool header(const uint8_t* b, std::size_t have);

    void missing_lines(std::size_t& from, std::size_t to);

    // One line of the header text, taken for the first header line at or
    // after `expect` that it begins like; the lines skipped are missing.
    void header_line(Header& h, std::string_view line, std::size_t pos, std::size_t& expect);

    // ----------------------------------------------------------- records
    // Where the framing of a block's records ends, and why.
    enum class Stop : uint8_t {
        end,        // the bytes end at a record's end
        zero_fill,  // the zero fill begins
        bad_start,  // a byte that is neither a record start nor zero fill
        too_late,   // a record start with no room for a whole record
        bad_second, // the byte after a record start is not 0
        past_block, // the length runs past byte 510
        cut_short,  // the file ends inside the record (already reported)
    };

    // Walks bytes [0, avail) of a data block. A block cut short by the end
    // of the file gives up its whole records and stops quietly where the
    // bytes end, the truncation being reported already. The framing is
    // walked first and every record's check computed in one loop of its
    // own, so that the checks, independent of each other, overlap in the
    // processor instead of each waiting for the one before; then the
    // records are taken in order, and the first damaged one ends the block
    // before anything found after it is reported.
    void records(const uint8_t* b, std::size_t avail, bool whole);

    // The two records that make up nearly all of a log, sound, a timestamp
    // and the realtime sample after it, when nobody wants records one by
    // one: taken as record() would take them, without making a Record.
    // false when it is not one of them; record() then takes it.
    bool common_record(const uint8_t* b, std::size_t p, uint16_t expected, bool& timestamp_pending,
                       int32_t& timestamp);

    // One record whose framing fits; false when it is damaged, which ends
    // the walk of its block.
    bool record(const uint8_t* b, std::size_t p, uint16_t expected, bool& timestamp_pending,
                int32_t& timestamp);

    // Reports why the framing of the block ended at p, once its records
    // are taken; `quiet_if_empty` when it held some or the file ends in it.
    void stopped(const uint8_t* b, Stop stop, std::size_t p, std::size_t avail,
                 bool quiet_if_empty);

    // A block's records, at most one every RECORD_FRAMING bytes: where each
    // starts and its check as computed.
    static constexpr std::size_t MAX_RECORDS = BlockLayout::MAX_RECORDS;
    std::array<uint16_t, MAX_RECORDS> starts_{};
    std::array<uint16_t, MAX_RECORDS> expected_{};
    // Of the last data block walked: how many records it held and where its
    // zero fill began, and whether common_record() took every record.
    std::size_t count_ = 0;
    std::size_t fill_ = 0;
    bool common_only_ = false;

    // The layout of the last sound block of common records, for a visitor
    // that wants no records one by one; a block that fits it is taken as a
    // whole by take_fitting() (`count` of them from b), as the walk would
    // have taken it.
    BlockLayout layout_;
    std::size_t fitting_run_ = 1; // how many blocks to try at once next
    void take_fitting(const uint8_t* b, std::size_t count);

    // A damaged record ends the walk of its block: what follows it there
    // cannot be told apart from more damage.
    void cut(std::string message);

    void lose_if_sample(uint8_t kind);

    // Gives the record its type and payload; reports a body that its kind
    // cannot have as a defect (the framing is sound, so the walk goes on).
    void classify(Record& r);

    void sample(const Record& r, int32_t timestamp) { sample(r.payload, r.offset, timestamp); }
    void sample(std::span<const uint8_t> payload, uint64_t offset, int32_t timestamp);

    Visitor& visitor_;
    Summary& summary_;
    bool records_wanted_;
    bool samples_wanted_;
    uint64_t block_ = 0;
};

} // namespace yurnlog
