// record_check: the record check as the block walk calls it, on bytes
// where they lie (record_check and check_ways in yurnlog_reader.h are the
// same computation over a span).
#pragma once

#include <cstddef>
#include <cstdint>

namespace yurnlog {

// CRC-16/MODBUS of the n bytes at p.
[[nodiscard]] uint16_t check_of(const uint8_t* p, std::size_t n);

// Records at the same offsets `at` in each of `blocks` whole blocks, one
// after another from first_block: a layout's records, per_block a block.
struct RecordsAt {
    const uint8_t* first_block = nullptr;
    const uint16_t* at = nullptr; // offsets of the record starts in a block
    std::size_t per_block = 0;
    std::size_t blocks = 0;
    // Bytes at the start of every body that the caller has found to be the
    // same as the first record's (a layout's zero, kind and length).
    std::size_t same_head = 0;
    [[nodiscard]] std::size_t count() const { return per_block * blocks; }
};

// Which of the records (64 at most) do not hold their check: bit i is set
// for the i-th, block after block, whose body, `body` bytes long after its
// record start, is followed by a check other than its own. All are computed
// side by side, their chains of multiplies overlapping.
inline constexpr std::size_t MAX_CHECKED = 64;
[[nodiscard]] uint64_t wrong_checks(const RecordsAt& records, std::size_t body);

} // namespace yurnlog
