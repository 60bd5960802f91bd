// csv_cells: the numbers in yurnlog csv's cells, written straight into the
// output buffer. A day's log is millions of rows and tens of millions of
// cells, so the common cases take a short way that gives exactly what
// printf gives, and anything else goes to std::to_chars, which is printf's
// equal but several times slower. And the guard that keeps a text cell from
// being taken for a formula.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace yurnlog::csv_cells {

// A spreadsheet runs a cell that begins so as a formula: such a text is
// written after a "'".
[[nodiscard]] inline bool needs_formula_guard(std::string_view text) {
    return text.find_first_of("=+-@") == 0;
}

// The longest int32_t in decimal, sign included.
inline constexpr std::size_t INT32_CHARS = 11;
// Room for seconds_of_ms: an int64_t's 19 digits over 1000, sign, point.
inline constexpr std::size_t SECONDS_CHARS = 24;
// Room for fixed: a double's 309 integer digits, sign, point and up to
// MAX_DIGITS decimals.
inline constexpr int MAX_DIGITS = 9;
inline constexpr std::size_t VALUE_CHARS = 320;

// Milliseconds as seconds, as "%.3f" prints ms / 1000.0. Below 2^40 ms
// (34 years) the quotient is never near enough to a rounding boundary for
// that to differ from the exact decimal, which is then written from the
// integer; beyond, the double is printed as printf would.
inline char* seconds_of_ms(char* p, int64_t ms) {
    static constexpr int64_t exact_below = int64_t{1} << 40;
    if (ms <= -exact_below || ms >= exact_below)
        return std::to_chars(p, p + SECONDS_CHARS, static_cast<double>(ms) / 1000.0,
                             std::chars_format::fixed, 3)
            .ptr;
    uint64_t v = static_cast<uint64_t>(ms);
    if (ms < 0) {
        *p++ = '-';
        v = 0 - v;
    }
    p = std::to_chars(p, p + SECONDS_CHARS, v / 1000).ptr;
    const auto frac = static_cast<unsigned>(v % 1000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + frac / 100);
    *p++ = static_cast<char>('0' + frac / 10 % 10);
    *p++ = static_cast<char>('0' + frac % 10);
    return p;
}

// A finite v with `digits` decimals (0 to MAX_DIGITS), as "%.*f" prints it.
// Printf rounds v's exact binary value; v * 10^digits is rounded once, by
// at most half a unit in its last place, which below 2^40 is 2^-14. So when
// the product lies within 1/2 - 2^-12 of an integer, the exact value rounds
// to that integer too, with no tie to break, and the integer's digits are
// the answer. A value nearer a tie, or too large, takes the long way.
inline char* fixed(char* p, double v, int digits) {
    static constexpr std::array<uint64_t, MAX_DIGITS + 1> pow10 = {
        1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    static constexpr double limit = 1099511627776.0; // 2^40
    static constexpr double margin = 0.5 - 1.0 / 4096;
    if (digits < 0 || digits > MAX_DIGITS)
        return std::to_chars(p, p + VALUE_CHARS, v, std::chars_format::fixed, digits).ptr;
    const auto scale = pow10[static_cast<std::size_t>(digits)];
    const double scaled = v * static_cast<double>(scale);
    if (std::fabs(scaled) < limit) {
        const double whole = std::nearbyint(scaled);
        if (std::fabs(scaled - whole) <= margin) {
            if (std::signbit(v)) *p++ = '-'; // printf keeps the sign of a value that rounds to 0
            const auto u = static_cast<uint64_t>(std::fabs(whole));
            p = std::to_chars(p, p + 20, u / scale).ptr;
            if (digits > 0) {
                *p++ = '.';
                uint64_t frac = u % scale;
                for (int i = digits - 1; i >= 0; --i) {
                    p[i] = static_cast<char>('0' + frac % 10);
                    frac /= 10;
                }
                p += digits;
            }
            return p;
        }
    }
    return std::to_chars(p, p + VALUE_CHARS, v, std::chars_format::fixed, digits).ptr;
}

} // namespace yurnlog::csv_cells
