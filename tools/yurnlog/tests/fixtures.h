// fixtures: the good log the inspector's tests start from.
//
// Fifteen config pages (two of them of the kinds without index byte, the
// last the EEPROM page) fill blocks 1 to 3; twenty samples of 75 bytes,
// 50 ms apart, follow: four in block 3, five each in blocks 4 to 6, one in
// block 7. The tests damage it at known places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "log_builder.h"
#include "test_support.h"

namespace yurnlog::testing {

inline constexpr std::size_t GOOD_SAMPLES = 20;
inline constexpr std::size_t GOOD_BLOCKS = 8;
inline constexpr std::size_t SAMPLE_SIZE = 75;
inline constexpr std::size_t PAIR_SIZE = 94; // timestamp record and realtime record

inline std::size_t at(std::size_t block, std::size_t pos) {
    return block * BLOCK_SIZE + pos;
}

inline std::vector<uint8_t> sample_bytes(std::size_t i, std::size_t n = SAMPLE_SIZE) {
    std::vector<uint8_t> b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(i * 31 + k * 7);
    return b;
}

inline std::vector<KeptSample> good_samples() {
    std::vector<KeptSample> s;
    for (std::size_t i = 0; i < GOOD_SAMPLES; ++i)
        s.push_back({static_cast<int32_t>(i * 50), sample_bytes(i)});
    return s;
}

inline std::vector<uint8_t> good_log(const fixtures::HeaderFields& fields = {}) {
    fixtures::LogBuilder log(fields);
    fixtures::add_config_pages(log);
    for (const KeptSample& s : good_samples()) log.sample(s.timestamp_ms, s.bytes);
    log.finish();
    return log.bytes();
}

} // namespace yurnlog::testing
