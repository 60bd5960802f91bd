// record_check: the record check as the block walk calls it, on bytes
// where they lie (record_check and check_ways in yurnlog_reader.h are the
// same computation over a span).
#pragma once

#include <cstddef>
#include <cstdint>

namespace yurnlog {

// CRC-16/MODBUS of the n bytes at p.
[[nodiscard]] uint16_t check_of(const uint8_t* p, std::size_t n);

} // namespace yurnlog
