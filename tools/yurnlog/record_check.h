// record_check: the record check as the block walk calls it, on bytes
// where they lie (record_check in yurnlog_reader.h is the same computation
// over a span), and the one choice of how it is computed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace yurnlog {

// How the check is computed: sixteen bytes a step over tables (the
// reference, on any processor), or carry-less multiply folding (PCLMULQDQ
// on x86-64, PMULL on arm64) for bodies of a lane or more. The fold where
// the processor has it, unless YURNLOG_CHECK=tables|fold says otherwise.
enum class CheckPath : uint8_t { tables, fold };
[[nodiscard]] bool check_path_available(CheckPath path);
[[nodiscard]] CheckPath check_path();
[[nodiscard]] const char* check_path_name(CheckPath path);
// Every check from now on by `path` (for the tests, between walks); false,
// and no change, where the processor lacks it.
bool use_check_path(CheckPath path);

// CRC-16/MODBUS of the n bytes at p.
[[nodiscard]] uint16_t check_of(const uint8_t* p, std::size_t n);

// Records at the same offsets `at` in each of `blocks` whole blocks, one
// after another from first_block: a layout's records, per_block a block.
struct RecordsAt {
    const uint8_t* first_block = nullptr;
    const uint16_t* at = nullptr; // offsets of the record starts in a block
    std::size_t per_block = 0;
    std::size_t blocks = 0;
    [[nodiscard]] std::size_t count() const { return per_block * blocks; }
};

// Which of the records (64 at most) do not hold their check: bit i is set
// for the i-th, block after block, whose body, `body` bytes long after its
// record start, is followed by a check other than its own.
inline constexpr std::size_t MAX_CHECKED = 64;
[[nodiscard]] uint64_t wrong_checks(const RecordsAt& records, std::size_t body);

} // namespace yurnlog
