// The csv command's output, byte for byte, against tables kept under
// golden/: a log of samples made to reach every kind of cell (every byte
// value, negative and extreme timestamps, every channel type, signs,
// scaling, rounding at each number of decimals, values with no finite
// reading), written as bytes, as channels, and as channels with UTC times.
// The tables are what the command wrote when they were made; a change to
// how a cell is formatted shows up here as the first line that differs.
// PELLOMAR_WRITE_GOLDEN=1 writes them anew instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"

namespace yurnlog::testing {
namespace {

constexpr std::size_t WIDTH = 40;

// Every channel type and option over the 40 bytes of a sample.
constexpr std::string_view definition = R"(sample_size = 40
byte_order = "little"

[[channel]]
name = "u8"
offset = 0
type = "u8"

[[channel]]
name = "s8 scaled"
offset = 1
type = "s8"
multiplier = 0.75
add = -3
digits = 2
units = "degC"

[[channel]]
name = "u16 big"
offset = 2
type = "u16"
byte_order = "big"
multiplier = 0.1
digits = 1

[[channel]]
name = "s16"
offset = 4
type = "s16"
multiplier = 0.001
digits = 3

[[channel]]
name = "u32"
offset = 6
type = "u32"

[[channel]]
name = "s32 nine"
offset = 10
type = "s32"
multiplier = 1e-7
digits = 9

[[channel]]
name = "f32"
offset = 14
type = "f32"
digits = 2

[[channel]]
name = "f32 big"
offset = 18
type = "f32"
byte_order = "big"
digits = 6

[[channel]]
name = "f32 whole"
offset = 22
type = "f32"

[[channel]]
name = "flag"
offset = 26
type = "u8"
bit = 3

[[channel]]
name = "field"
offset = 27
type = "u16"
bit = 4
width = 5
multiplier = 2.5
digits = 1

[[channel]]
name = "half"
offset = 29
type = "u8"
multiplier = 0.5
digits = 0

[[channel]]
name = "eighth"
offset = 30
type = "u8"
multiplier = 0.125
digits = 2
)";

void put_f32(std::vector<uint8_t>& b, std::size_t at, float v, bool big) {
    uint32_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(u >> (8 * (big ? 3 - i : i)));
}

// Samples that reach the edges, then random ones; timestamps that run
// through zero, the edges of a 32-bit count and every number of digits.
std::vector<uint8_t> golden_log() {
    fixtures::LogBuilder log;
    fixtures::add_config_pages(log);
    std::mt19937 rng(2214);
    const std::vector<int32_t> times{
        0,       1,    9,     10,    999, 1000,   1001,       12345,
        -1,      -999, -1000, -1001, -5,  -60000, 2147483647, -2147483647 - 1,
        86399999};
    const std::vector<float> floats{0.0F,     -0.0F,  0.125F,      0.375F, -0.125F, 1.005F,
                                    2.5F,     3.5F,   -2.5F,       1e-7F,  1e7F,    3.4e38F,
                                    -3.4e38F, 1e-38F, 123456.789F, 0.5F};
    for (std::size_t i = 0; i < 300; ++i) {
        std::vector<uint8_t> b(WIDTH);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        if (i < 256) b[0] = b[1] = b[29] = b[30] = static_cast<uint8_t>(i); // every byte value
        if (i % 3 == 0 && i / 3 < floats.size()) {
            put_f32(b, 14, floats[i / 3], false);
            put_f32(b, 18, floats[i / 3], true);
            put_f32(b, 22, floats[i / 3], false);
        }
        if (i == 1)
            for (std::size_t k = 14; k < 26; ++k) b[k] = 0xFF; // NaN: no reading
        if (i == 2) {
            put_f32(b, 14, 1.0F / 0.0F, false);
            put_f32(b, 18, -1.0F / 0.0F, true);
        }
        const int32_t t = i < times.size() ? times[i] : static_cast<int32_t>(i * 45 + rng() % 7);
        log.sample(t, b);
    }
    log.finish();
    return log.take();
}

class CsvGolden : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CsvGolden, OutputIsByteForByteTheKeptTable) {
    const TempDir dir;
    const std::string log = dir.file("golden.yurnlog");
    write_file(log, golden_log());
    const std::string def = dir.file("golden.toml");
    write_file(def, std::vector<uint8_t>(definition.begin(), definition.end()));
    std::vector<std::string> args{"csv"};
    std::string name = "bytes";
    for (const std::string& a : GetParam()) {
        if (a == "--channels") {
            args.insert(args.end(), {"--channels", def});
            name = "channels";
        } else {
            args.push_back(a);
            name += "_utc";
        }
    }
    args.push_back(log);
    const auto r = run_yurnlog(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The timestamps run back on purpose: eight times, each a warning alone.
    std::size_t warnings = 0;
    for (std::size_t from = 0; from < r.err.size(); ++warnings) {
        const std::size_t end = r.err.find('\n', from);
        const std::string line = r.err.substr(from, end - from);
        ASSERT_NE(line.find(": warning: "), std::string::npos) << line;
        ASSERT_NE(line.find(": time goes back "), std::string::npos) << line;
        from = end == std::string::npos ? end : end + 1;
    }
    EXPECT_EQ(warnings, 8U) << r.err;
    const std::string golden = std::string(YURNLOG_GOLDEN_DIR) + "/" + name + ".csv";
    if (std::getenv("PELLOMAR_WRITE_GOLDEN") != nullptr) {
        write_file(golden, std::vector<uint8_t>(r.out.begin(), r.out.end()));
        GTEST_SKIP() << "wrote " << golden;
    }
    const std::string kept = read_file(golden);
    ASSERT_FALSE(kept.empty()) << golden;
    if (r.out == kept) return;
    std::size_t line = 1;
    std::size_t at = 0;
    while (at < std::min(r.out.size(), kept.size()) && r.out[at] == kept[at])
        if (r.out[at++] == '\n') ++line;
    const auto line_of = [](const std::string& s, std::size_t from) {
        const std::size_t begin = s.rfind('\n', from == 0 ? 0 : from - 1);
        const std::size_t start = begin == std::string::npos || from == 0 ? 0 : begin + 1;
        return s.substr(start, s.find('\n', start) - start);
    };
    FAIL() << name << ": line " << line << " differs\n  wrote: " << line_of(r.out, at)
           << "\n  kept:  " << line_of(kept, at);
}

INSTANTIATE_TEST_SUITE_P(
    Csv, CsvGolden,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--channels"},
                      std::vector<std::string>{"--channels", "--absolute-time"}));

} // namespace
} // namespace yurnlog::testing
