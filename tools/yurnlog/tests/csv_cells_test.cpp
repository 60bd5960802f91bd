// The csv command's number cells against printf, which defines them: the
// short ways must give exactly what "%.*f" and "%.3f" give, for the values
// a channel's scaling makes, for values on and beside every rounding tie,
// and for doubles of every size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "csv_cells.h"

namespace yurnlog::csv_cells {
namespace {

std::string printed(double v, int digits) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string written(double v, int digits) {
    char buf[VALUE_CHARS];
    return std::string(buf, fixed(buf, v, digits));
}

TEST(CsvCells, FixedIsPrintfAtEveryNumberOfDecimals) {
    std::mt19937_64 rng(22);
    const double multipliers[] = {1,    0.1,  0.01, 0.001,  0.5,     0.25, 0.125,
                                  0.75, 1e-7, 2.5,  0.0625, 1.0 / 3, 100,  1e-9};
    for (int digits = 0; digits <= MAX_DIGITS; ++digits) {
        // Raw readings of every width through every scaling, with offsets.
        for (const double m : multipliers)
            for (int i = 0; i < 1500; ++i) {
                const auto raw = static_cast<int64_t>(rng() >> (rng() % 64)) * (i % 2 ? 1 : -1);
                const double v = static_cast<double>(raw) * m + (i % 3 == 0 ? -3.0 : 0.0);
                ASSERT_EQ(written(v, digits), printed(v, digits)) << v << " " << digits;
            }
        // On and one step beside every tie k + 1/2 of the last decimal.
        for (int k = -1000; k <= 1000; ++k) {
            const double tie = (k + 0.5) / std::pow(10.0, digits);
            for (const double v : {tie, std::nextafter(tie, 1e300), std::nextafter(tie, -1e300)})
                ASSERT_EQ(written(v, digits), printed(v, digits)) << v << " " << digits;
        }
        // Doubles of every size, from their bits.
        for (int i = 0; i < 5000; ++i) {
            const uint64_t bits = rng();
            double v = 0;
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
            ASSERT_EQ(written(v, digits), printed(v, digits)) << v << " " << digits;
        }
        for (const double v :
             {0.0, -0.0, 1e-300, -1e-300, 0.4, -0.4, 0.5, -0.5, 1099511627775.5, 1099511627776.5,
              9007199254740993.0, 1e308, std::numeric_limits<double>::max(),
              -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()})
            ASSERT_EQ(written(v, digits), printed(v, digits)) << v << " " << digits;
    }
}

TEST(CsvCells, SecondsAreMillisecondsPrintedAsPrintfPrintsThem) {
    std::mt19937_64 rng(22);
    auto check = [](int64_t ms) {
        char expected[48];
        std::snprintf(expected, sizeof expected, "%.3f", static_cast<double>(ms) / 1000.0);
        char buf[SECONDS_CHARS];
        ASSERT_EQ(std::string(buf, seconds_of_ms(buf, ms)), expected) << ms;
    };
    for (int64_t ms = -20000; ms <= 20000; ++ms) check(ms);
    // Every size, the clock's wraps counted on, and past the short way's end.
    for (int i = 0; i < 50000; ++i) check(static_cast<int64_t>(rng()) >> (rng() % 64));
    for (const int64_t edge : {int64_t{1} << 40, int64_t{1} << 31, int64_t{1} << 53})
        for (const int64_t ms : {edge - 1, edge, edge + 1, -edge - 1, -edge, -edge + 1}) check(ms);
    check(std::numeric_limits<int64_t>::min());
    check(std::numeric_limits<int64_t>::max());
}

} // namespace
} // namespace yurnlog::csv_cells
