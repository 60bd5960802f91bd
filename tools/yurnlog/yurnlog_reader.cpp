// yurnlog_reader: the block walk behind `yurnlog verify`, `dump` and `csv`.
//
// One pass through a fixed buffer (one per thread when a large file is
// walked in parts): whole blocks are checked where they lie in the buffer,
// nothing is copied out of it, and a finding never stops the pass: a
// damaged record ends the walk of its own block only, so one bad block does
// not hide the rest of the file. The record check is the hot loop
// (a day's log is hundreds of megabytes): carry-less multiply folding where
// the processor has it (PCLMULQDQ, PMULL), chosen at run time, else sixteen
// bytes a step over tables; both derived, at compile time, from the CRC
// step the logger uses.
#include "yurnlog_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ringbuf.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace yurnlog {

// ------------------------------------------------------------------ check
namespace {

// Slicing by sixteen: table k gives the register effect of a byte followed
// by k zero bytes, so sixteen bytes cost sixteen independent table loads and
// one short dependency chain. Table 0 is the shared step applied to a zero
// register, which by the linearity of the CRC is all a byte-wise table needs.
constexpr std::size_t SLICE = 16;
using CrcTables = std::array<std::array<uint16_t, 256>, SLICE>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (unsigned i = 0; i < 256; ++i) t[0][i] = _crc16_update(0, static_cast<uint8_t>(i));
    for (std::size_t k = 1; k < SLICE; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((prev >> 8) ^ t[0][prev & 0xFFU]);
        }
    return t;
}

constexpr CrcTables crc_tables = make_crc_tables();

// Folds m bytes (1 to SLICE) into the register in one step.
unsigned crc_slice(unsigned crc, const uint8_t* p, std::size_t m) {
    const CrcTables& t = crc_tables;
    if (m == 1) return (crc >> 8) ^ t[0][(crc ^ p[0]) & 0xFFU];
    const unsigned x = crc ^ (p[0] | (static_cast<unsigned>(p[1]) << 8));
    crc = t[m - 1][x & 0xFFU] ^ t[m - 2][x >> 8];
    for (std::size_t k = 2; k < m; ++k) crc ^= t[m - 1 - k][p[k]];
    return crc;
}

unsigned crc_tables_run(unsigned crc, const uint8_t* p, std::size_t n) {
    for (; n >= SLICE; n -= SLICE, p += SLICE) crc = crc_slice(crc, p, SLICE);
    if (n > 0) crc = crc_slice(crc, p, n);
    return crc;
}

// Carry-less multiply folding. The bytes are taken least significant bit
// first, so a 16-byte lane is a polynomial A = A_lo * x^64 + A_hi with the
// higher powers in its low half, and in this bit order a carry-less product
// comes out one power of x high (hence the odd powers below).
//  - The head: the body's first n % 16 bytes, preceded by zero bytes to
//    make a whole lane (leading zeros do not change a CRC whose register
//    starts at zero), with the register's start value XORed into the
//    body's first two bytes (the CRC is linear: a zero register and those
//    bytes XORed with the start value give the same result).
//  - Every lane: A * x^128 folded into the next lane as A_lo * (x^192 mod
//    P) + A_hi * (x^128 mod P), a 16-byte polynomial again.
//  - The last lane folded to 64 bits with x^64 mod P, twice, and reduced
//    to the 16-bit register by Barrett's method with mu = x^80 / P.
// The constants come, at compile time, from the shared step: fed 0x80 on a
// zero register it gives the reflected polynomial.
constexpr uint16_t REFLECTED_POLY = _crc16_update(0, 0x80);
static_assert(REFLECTED_POLY == 0xA001, "CRC-16/MODBUS reflects 0x8005");

// x^k mod P, bit-reflected into the top 16 bits of a 64-bit lane.
constexpr uint64_t x_pow_mod(unsigned k) {
    uint16_t r = 0x8000; // x^0
    for (unsigned i = 0; i < k; ++i)
        r = static_cast<uint16_t>((r & 1U) ? (r >> 1) ^ REFLECTED_POLY : r >> 1);
    return static_cast<uint64_t>(r) << 48;
}

// x^80 / P without its x^64 term, bit-reflected (bit j the coefficient of
// x^(63 - j)): long division in the ordinary bit order, a 17-bit window
// over the dividend from its top.
constexpr uint64_t barrett_mu() {
    uint32_t normal_poly = 1U << 16; // P, x^16 and the reflected polynomial turned round
    for (unsigned j = 0; j < 16; ++j)
        if ((REFLECTED_POLY >> j) & 1U) normal_poly |= 1U << (15 - j);
    uint32_t window = 1U << 16; // x^80, seen from x^64 on
    uint64_t mu = 0;
    for (int e = 64; e >= 0; --e) {
        if ((window >> 16) & 1U) {
            window ^= normal_poly;
            if (e < 64) mu |= uint64_t{1} << (63 - e);
        }
        window <<= 1;
    }
    return mu;
}

constexpr uint64_t FOLD_LO = x_pow_mod(191);
constexpr uint64_t FOLD_HI = x_pow_mod(127);
constexpr uint64_t FOLD_64 = x_pow_mod(63);
constexpr uint64_t BARRETT_MU = barrett_mu();
constexpr uint64_t BARRETT_POLY = uint64_t{REFLECTED_POLY} << 48;
static_assert(FOLD_LO == 0xCCD0000000000000 && FOLD_HI == 0xC100000000000000 &&
                  FOLD_64 == 0xD101000000000000 && BARRETT_MU == 0xF87FF5FFE7FFDFFF,
              "the folding constants of CRC-16/MODBUS");

// Bodies shorter than a lane are done by the tables alone: the folding
// loads whole lanes from the body.
constexpr std::size_t FOLD_MIN = SLICE;

// pshufb / tbl indexes that move a lane's first h bytes to its end, zeros
// before them: 16 bytes from offset h.
constexpr std::array<uint8_t, 2 * SLICE> HEAD_SHIFT = [] {
    std::array<uint8_t, 2 * SLICE> t{};
    for (std::size_t k = 0; k < t.size(); ++k)
        t[k] = k < SLICE ? uint8_t{0x80} : static_cast<uint8_t>(k - SLICE);
    return t;
}();

// The register after the head, as a value to XOR into the next lane's
// first two bytes, and where the lanes begin: with one byte of head, the
// start value's second byte falls into the first whole lane, so that byte
// goes through the step first and its register starts the lanes.
struct Head {
    std::size_t h;
    uint16_t start;
};
inline Head head_of(const uint8_t* p, std::size_t n) {
    const std::size_t h = n % SLICE;
    if (h == 1) return {1, _crc16_update(CRC16_INIT, p[0])};
    return {h, CRC16_INIT};
}

#if defined(__x86_64__)
__attribute__((target("pclmul,ssse3,sse4.1"))) unsigned crc_fold(const uint8_t* p, std::size_t n) {
    const __m128i k =
        _mm_set_epi64x(static_cast<long long>(FOLD_HI), static_cast<long long>(FOLD_LO));
    const Head head = head_of(p, n);
    __m128i acc;
    std::size_t i = head.h;
    if (head.h >= 2) {
        const __m128i shift =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(HEAD_SHIFT.data() + head.h));
        const __m128i first = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                            _mm_cvtsi32_si128(head.start));
        acc = _mm_shuffle_epi8(first, shift);
    } else {
        acc = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                            _mm_cvtsi32_si128(head.start));
        i += SLICE;
    }
    for (; i < n; i += SLICE) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        acc = _mm_xor_si128(
            _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)),
            next);
    }
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(FOLD_64));
    const __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(acc, k64, 0x00),
                                    _mm_and_si128(acc, _mm_set_epi64x(-1, 0)));
    const __m128i w =
        _mm_xor_si128(_mm_srli_si128(y, 8), _mm_srli_si128(_mm_clmulepi64_si128(y, k64, 0x00), 8));
    const __m128i mu = _mm_set_epi64x(0, static_cast<long long>(BARRETT_MU));
    const __m128i q = _mm_xor_si128(w, _mm_slli_epi64(_mm_clmulepi64_si128(w, mu, 0x00), 1));
    const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(BARRETT_POLY));
    const __m128i r = _mm_clmulepi64_si128(q, poly, 0x00);
    return static_cast<unsigned>((static_cast<uint64_t>(_mm_extract_epi64(r, 1)) >> 47) & 0xFFFFU);
}
bool crc_fold_available() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
           __builtin_cpu_supports("sse4.1");
}
#elif defined(__aarch64__)
__attribute__((target("+crypto"))) unsigned crc_fold(const uint8_t* p, std::size_t n) {
    const Head head = head_of(p, n);
    const uint8x16_t start =
        vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(head.start), vcreate_u64(0)));
    uint8x16_t acc;
    std::size_t i = head.h;
    if (head.h >= 2) {
        acc = vqtbl1q_u8(veorq_u8(vld1q_u8(p), start), vld1q_u8(HEAD_SHIFT.data() + head.h));
    } else {
        acc = veorq_u8(vld1q_u8(p + i), start);
        i += SLICE;
    }
    for (; i < n; i += SLICE) {
        const uint64x2_t a = vreinterpretq_u64_u8(acc);
        const poly128_t lo =
            vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(a, 0)), static_cast<poly64_t>(FOLD_LO));
        const poly128_t hi =
            vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(a, 1)), static_cast<poly64_t>(FOLD_HI));
        acc = veorq_u8(veorq_u8(vreinterpretq_u8_p128(lo), vreinterpretq_u8_p128(hi)),
                       vld1q_u8(p + i));
    }
    const uint64x2_t a = vreinterpretq_u64_u8(acc);
    const uint64x2_t y =
        veorq_u64(vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(a, 0)),
                                                   static_cast<poly64_t>(FOLD_64))),
                  vcombine_u64(vcreate_u64(0), vget_high_u64(a)));
    const uint64_t w =
        vgetq_lane_u64(y, 1) ^
        vgetq_lane_u64(vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(y, 0)),
                                                        static_cast<poly64_t>(FOLD_64))),
                       1);
    const uint64_t q =
        w ^ (vgetq_lane_u64(vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(w),
                                                             static_cast<poly64_t>(BARRETT_MU))),
                            0)
             << 1);
    const uint64_t r =
        vgetq_lane_u64(vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(q),
                                                        static_cast<poly64_t>(BARRETT_POLY))),
                       1);
    return static_cast<unsigned>((r >> 47) & 0xFFFFU);
}
bool crc_fold_available() {
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
}
#else
unsigned crc_fold(const uint8_t* p, std::size_t n) {
    return crc_tables_run(CRC16_INIT, p, n);
}
bool crc_fold_available() {
    return false;
}
#endif

const bool fold_in_use = crc_fold_available();

inline uint16_t check_of(const uint8_t* p, std::size_t n) {
    if (fold_in_use && n >= FOLD_MIN) return static_cast<uint16_t>(crc_fold(p, n));
    return static_cast<uint16_t>(crc_tables_run(CRC16_INIT, p, n));
}

} // namespace

uint16_t record_check(std::span<const uint8_t> body) {
    return check_of(body.data(), body.size());
}

namespace check_ways {

uint16_t tables(std::span<const uint8_t> body) {
    return static_cast<uint16_t>(crc_tables_run(CRC16_INIT, body.data(), body.size()));
}

bool folding_available() {
    return crc_fold_available();
}

uint16_t folding(std::span<const uint8_t> body) {
    if (body.size() < FOLD_MIN) return tables(body);
    return static_cast<uint16_t>(crc_fold(body.data(), body.size()));
}

} // namespace check_ways

// ------------------------------------------------------------------ names
namespace {

struct HeaderLineForm {
    std::string_view name;
    std::string_view prefix;
    std::string_view form; // shown in messages after the prefix
    bool (*valid)(std::string_view value);
};

bool any_value(std::string_view /*value*/) {
    return true;
}
bool empty_value(std::string_view value) {
    return value.empty();
}
bool is_512(std::string_view value) {
    return value == YURNLOG_HDR_BLOCK_SIZE_VALUE;
}
bool is_version_2(std::string_view value) {
    return value == YURNLOG_HDR_LOG_VERSION_VALUE;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// YYYY-MM-DD hh:mm:ss
bool is_date_time(std::string_view value) {
    static constexpr std::string_view form = "dddd-dd-dd dd:dd:dd";
    if (value.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !is_digit(value[i]) : value[i] != form[i]) return false;
    return true;
}

bool is_hex8(std::string_view value) {
    return value.size() == 8 && std::all_of(value.begin(), value.end(), [](char c) {
               return is_digit(c) || (c >= 'A' && c <= 'F');
           });
}

constexpr std::array<HeaderLineForm, HEADER_LINES> header_forms{{
    {"title", YURNLOG_HDR_TITLE, "", empty_value},
    {"BlockSize", YURNLOG_HDR_BLOCK_SIZE, YURNLOG_HDR_BLOCK_SIZE_VALUE, is_512},
    {"LogVersion", YURNLOG_HDR_LOG_VERSION, YURNLOG_HDR_LOG_VERSION_VALUE, is_version_2},
    {"CurrentTime", YURNLOG_HDR_CURRENT_TIME, "YYYY-MM-DD hh:mm:ss", is_date_time},
    {"Creator", YURNLOG_HDR_CREATOR, "", any_value},
    {"Version", YURNLOG_HDR_VERSION, "", any_value},
    {"SerialNumber", YURNLOG_HDR_SERIAL_NUMBER, "", any_value},
    {"CompilationTime", YURNLOG_HDR_COMPILATION_TIME, "", any_value},
    {"Signature", YURNLOG_HDR_SIGNATURE, "", any_value},
    {"CompileOptions", YURNLOG_HDR_COMPILE_OPTIONS, "8 upper-case hex digits", is_hex8},
}};

// What a line must begin with to be taken for a given header line, so that a
// line with a wrong value is told apart from a missing one.
std::string_view header_key(std::size_t i) {
    // The title up to its comma: "# Yurn Log Header".
    static constexpr std::string_view title = YURNLOG_HDR_TITLE;
    static const std::string_view title_key = title.substr(0, title.find(','));
    return i == 0 ? title_key : header_forms[i].prefix;
}

} // namespace

std::string_view header_line_name(HeaderLine line) {
    return header_forms[static_cast<std::size_t>(line)].name;
}

std::string_view header_line_prefix(HeaderLine line) {
    return header_forms[static_cast<std::size_t>(line)].prefix;
}

std::string_view record_type_name(RecordType type) {
    static constexpr std::array<std::string_view, RECORD_TYPES> names{
        "config page", "EEPROM page", "timestamp", "realtime", "unknown"};
    return names[static_cast<std::size_t>(type)];
}

// --------------------------------------------------------------- messages
namespace {

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    std::array<char, 256> buf{};
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf.data(), buf.size(), fmt, args);
    va_end(args);
    return std::string(buf.data(), static_cast<std::size_t>(std::clamp(n, 0, 255)));
}

// Bytes as a quoted text a terminal can show: printable ASCII as it is,
// anything else as \xHH, at most 40 bytes.
std::string quoted(std::span<const uint8_t> bytes) {
    static constexpr std::size_t max_shown = 40;
    std::string s = "\"";
    for (std::size_t i = 0; i < std::min(bytes.size(), max_shown); ++i) {
        const uint8_t c = bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            s += static_cast<char>(c);
        else
            s += format("\\x%02X", c);
    }
    s += '"';
    if (bytes.size() > max_shown) s += "...";
    return s;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

} // namespace

std::string describe(std::string_view file, const Finding& finding) {
    std::string s(file);
    s += ": ";
    if (finding.severity == Severity::warning) s += "warning: ";
    if (finding.block)
        s += format("block %" PRIu64 " (offset %" PRIu64 "): ", *finding.block,
                    *finding.block * BLOCK_SIZE);
    s += finding.message;
    return s;
}

// ------------------------------------------------------------------- walk
namespace {

std::size_t first_nonzero(const uint8_t* b, std::size_t from, std::size_t to) {
    // A whole-block OR first: the zero fill is most of many blocks, and the
    // compiler turns this loop into wide loads.
    unsigned any = 0;
    for (std::size_t i = from; i < to; ++i) any |= b[i];
    if (any == 0) return to;
    while (b[from] == 0) ++from;
    return from;
}

class BlockWalker {
  public:
    BlockWalker(Visitor& visitor, Summary& summary)
        : visitor_(visitor), summary_(summary), records_wanted_(visitor.wants_records()),
          samples_wanted_(visitor.wants_samples()) {}

    // Block n, of which `have` bytes (512 unless the file ends inside it) are
    // present. Returns false when the file is not a log and reading should stop.
    bool block(const uint8_t* b, uint64_t n, std::size_t have) {
        block_ = n;
        const bool whole = have == BLOCK_SIZE;
        if (n == 0 && !header(b, have)) return false;
        if (!whole)
            defect(format("truncated: the file ends %zu bytes into this block, %zu bytes short",
                          have, BLOCK_SIZE - have));
        else if (b[BLOCK_SIZE - 1] != BLOCK_END)
            defect(format("byte 511 (offset %" PRIu64 ") is 0x%02X, expected 0x0A", at(511),
                          b[BLOCK_SIZE - 1]));
        if (n > 0) records(b, std::min(have, BLOCK_LAST + 1), whole);
        return true;
    }

    void file_defect(std::string message) { report(Severity::defect, std::nullopt, message); }

  private:
    [[nodiscard]] uint64_t at(std::size_t pos) const { return block_ * BLOCK_SIZE + pos; }

    void report(Severity severity, std::optional<uint64_t> block, std::string& message) {
        ++(severity == Severity::defect ? summary_.defects : summary_.warnings);
        visitor_.on_finding(Finding{severity, block, std::move(message)});
    }
    void defect(std::string message) { report(Severity::defect, block_, message); }
    void warning(std::string message) { report(Severity::warning, block_, message); }

    // ------------------------------------------------------------ header
    bool header(const uint8_t* b, std::size_t have) {
        const std::size_t avail = std::min(have, BLOCK_LAST + 1);
        const std::string_view text(reinterpret_cast<const char*>(b), avail);
        const std::string_view key = header_key(0);
        if (text.substr(0, key.size()) != key.substr(0, std::min(key.size(), avail))) {
            summary_.not_a_log = true;
            defect(format("not a yurnlog file: expected the header line \"%.*s\", found %s",
                          static_cast<int>(header_forms[0].prefix.size()),
                          header_forms[0].prefix.data(),
                          quoted(std::span(b, std::min<std::size_t>(avail, 27))).c_str()));
            return false;
        }
        const std::size_t text_end = std::min(text.find('\0'), avail);
        Header h;
        std::size_t expect = 0; // the next header line looked for
        std::size_t pos = 0;
        while (pos < text_end) {
            const std::size_t nl = text.find('\n', pos);
            if (nl >= text_end) {
                if (have == BLOCK_SIZE)
                    defect(format("header: the text at offset %" PRIu64 " is not ended by 0x0A",
                                  at(pos)));
                break;
            }
            header_line(h, text.substr(pos, nl - pos), pos, expect);
            pos = nl + 1;
        }
        if (have == BLOCK_SIZE) {
            missing_lines(expect, HEADER_LINES);
            const std::size_t q = first_nonzero(b, text_end, BLOCK_LAST + 1);
            if (q <= BLOCK_LAST)
                defect(format("header: byte 0x%02X at offset %" PRIu64
                              " after the header text, expected zero fill",
                              b[q], at(q)));
        }
        visitor_.on_header(h);
        return true;
    }

    void missing_lines(std::size_t& from, std::size_t to) {
        for (; from < to; ++from)
            defect(format("header line %zu (%.*s) is missing", from + 1,
                          static_cast<int>(header_forms[from].name.size()),
                          header_forms[from].name.data()));
    }

    // One line of the header text, taken for the first header line at or
    // after `expect` that it begins like; the lines skipped are missing.
    void header_line(Header& h, std::string_view line, std::size_t pos, std::size_t& expect) {
        std::size_t i = expect;
        while (i < HEADER_LINES && !line.starts_with(header_key(i))) ++i;
        if (i == HEADER_LINES) {
            defect(format("header: unexpected line %s at offset %" PRIu64,
                          quoted(as_bytes(line)).c_str(), at(pos)));
            return;
        }
        missing_lines(expect, i);
        expect = i + 1;
        const HeaderLineForm& f = header_forms[i];
        const auto control = std::find_if(line.begin(), line.end(), [](char c) {
            return static_cast<uint8_t>(c) < 0x20 || c == 0x7F;
        });
        if (control != line.end())
            defect(format("header line %zu (%.*s): control character 0x%02X at offset %" PRIu64,
                          i + 1, static_cast<int>(f.name.size()), f.name.data(),
                          static_cast<uint8_t>(*control),
                          at(pos + static_cast<std::size_t>(control - line.begin()))));
        const std::string_view value =
            line.starts_with(f.prefix) ? line.substr(f.prefix.size()) : std::string_view{};
        if (!line.starts_with(f.prefix) || !f.valid(value)) {
            defect(format("header line %zu (%.*s): expected \"%.*s%.*s\", found %s", i + 1,
                          static_cast<int>(f.name.size()), f.name.data(),
                          static_cast<int>(f.prefix.size()), f.prefix.data(),
                          static_cast<int>(f.form.size()), f.form.data(),
                          quoted(as_bytes(line)).c_str()));
            return;
        }
        h.values[i] = std::string(value);
    }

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
    void records(const uint8_t* b, std::size_t avail, bool whole) {
        std::size_t p = 0;
        std::size_t n = 0;
        Stop stop = Stop::end;
        while (p < avail) {
            if (b[p] == 0) {
                stop = Stop::zero_fill;
                break;
            }
            if (b[p] != RECORD_START) {
                stop = Stop::bad_start;
                break;
            }
            if (p + RECORD_FRAMING > avail) {
                stop = whole ? Stop::too_late : Stop::cut_short;
                break;
            }
            if (b[p + 1] != 0) {
                stop = Stop::bad_second;
                break;
            }
            const std::size_t last = p + b[p + 3] + RECORD_FRAMING - 1;
            if (last > BLOCK_LAST) {
                stop = Stop::past_block;
                break;
            }
            if (last >= avail) {
                stop = Stop::cut_short;
                break;
            }
            starts_[n++] = static_cast<uint16_t>(p);
            p = last + 1;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t q = starts_[i];
            expected_[i] = check_of(b + q + 1, b[q + 3] + 3U);
        }
        bool timestamp_pending = false;
        int32_t timestamp = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!common_record(b, starts_[i], expected_[i], timestamp_pending, timestamp) &&
                !record(b, starts_[i], expected_[i], timestamp_pending, timestamp))
                return;
        stopped(b, stop, p, avail, n > 0 || !whole);
    }

    // The two records that make up nearly all of a log, sound, a timestamp
    // and the realtime sample after it, when nobody wants records one by
    // one: taken as record() would take them, without making a Record.
    // false when it is not one of them; record() then takes it.
    bool common_record(const uint8_t* b, std::size_t p, uint16_t expected, bool& timestamp_pending,
                       int32_t& timestamp) {
        if (records_wanted_) return false;
        const uint8_t kind = b[p + 2];
        const uint8_t length = b[p + 3];
        const std::size_t last = p + length + RECORD_FRAMING - 1;
        if ((b[last - 1] | (b[last] << 8)) != expected) return false;
        const uint8_t* data = b + p + 4;
        if (kind == KIND_TIMESTAMP && length == TIMESTAMP_LENGTH) {
            ++summary_.records[static_cast<std::size_t>(RecordType::timestamp)];
            timestamp_pending = true;
            timestamp = static_cast<int32_t>((static_cast<uint32_t>(data[0]) << 24) |
                                             (static_cast<uint32_t>(data[1]) << 16) |
                                             (static_cast<uint32_t>(data[2]) << 8) | data[3]);
            return true;
        }
        if (kind == KIND_REALTIME && timestamp_pending && length >= REALTIME_PREFIX.size() &&
            std::equal(REALTIME_PREFIX.begin(), REALTIME_PREFIX.end(), data)) {
            ++summary_.records[static_cast<std::size_t>(RecordType::realtime)];
            const std::size_t prefix = REALTIME_PREFIX.size();
            sample(std::span(data + prefix, length - prefix), at(p), timestamp);
            timestamp_pending = false;
            return true;
        }
        return false;
    }

    // One record whose framing fits; false when it is damaged, which ends
    // the walk of its block.
    bool record(const uint8_t* b, std::size_t p, uint16_t expected, bool& timestamp_pending,
                int32_t& timestamp) {
        const uint64_t off = at(p);
        const uint8_t kind = b[p + 2];
        const uint8_t length = b[p + 3];
        const std::size_t last = p + length + RECORD_FRAMING - 1;
        Record r;
        r.block = block_;
        r.offset = off;
        r.kind = kind;
        r.length = length;
        r.data = std::span(b + p + 4, length);
        r.check = static_cast<uint16_t>(b[last - 1] | (b[last] << 8));
        r.expected = expected;
        if (r.check != r.expected) {
            lose_if_sample(kind);
            if (records_wanted_) visitor_.on_record(r);
            cut(format("record at offset %" PRIu64 ": check 0x%04X, expected 0x%04X", off, r.check,
                       r.expected));
            return false;
        }
        classify(r);
        if (r.type == RecordType::realtime) {
            if (!timestamp_pending && !r.malformed) {
                r.malformed = true;
                defect(format("record at offset %" PRIu64
                              ": realtime sample without its timestamp record",
                              off));
            }
            if (r.malformed) ++summary_.samples_lost;
        }
        if (r.sound()) ++summary_.records[static_cast<std::size_t>(r.type)];
        if (records_wanted_) visitor_.on_record(r);
        if (r.type == RecordType::realtime && r.sound()) sample(r, timestamp);
        timestamp_pending = r.type == RecordType::timestamp && r.sound();
        if (timestamp_pending) timestamp = r.timestamp_ms;
        return true;
    }

    // Reports why the framing of the block ended at p, once its records
    // are taken; `quiet_if_empty` when it held some or the file ends in it.
    void stopped(const uint8_t* b, Stop stop, std::size_t p, std::size_t avail,
                 bool quiet_if_empty) {
        const uint64_t off = at(p);
        switch (stop) {
        case Stop::end:
        case Stop::cut_short:
            return;
        case Stop::zero_fill: {
            const std::size_t q = first_nonzero(b, p, avail);
            if (q < avail)
                defect(format("garbage after the records: byte 0x%02X at offset %" PRIu64
                              " in the zero fill that begins at offset %" PRIu64,
                              b[q], at(q), off));
            else if (!quiet_if_empty)
                warning("data block holds no records");
            return;
        }
        case Stop::bad_start:
            cut(format("record at offset %" PRIu64
                       ": found 0x%02X where a record start (0x0A) or the zero fill "
                       "was expected",
                       off, b[p]));
            return;
        case Stop::too_late:
            cut(format("record at offset %" PRIu64
                       ": begins at byte %zu, too late in the block for a whole "
                       "record",
                       off, p));
            return;
        case Stop::bad_second:
            cut(format("record at offset %" PRIu64 ": byte 0x%02X after the record start, "
                       "expected 0x00",
                       off, b[p + 1]));
            return;
        case Stop::past_block: {
            const uint8_t kind = b[p + 2];
            const uint8_t length = b[p + 3];
            lose_if_sample(kind);
            cut(format("record at offset %" PRIu64 " (kind 0x%02X): length %u runs past "
                       "the block: it would end at byte %zu, records end by byte 510",
                       off, kind, length, p + length + RECORD_FRAMING - 1));
            return;
        }
        }
    }

    // A block's records, at most one every RECORD_FRAMING bytes: where each
    // starts and its check as computed.
    static constexpr std::size_t MAX_RECORDS = (BLOCK_LAST + 1) / RECORD_FRAMING;
    std::array<uint16_t, MAX_RECORDS> starts_{};
    std::array<uint16_t, MAX_RECORDS> expected_{};

    // A damaged record ends the walk of its block: what follows it there
    // cannot be told apart from more damage.
    void cut(std::string message) {
        ++summary_.blocks_cut;
        defect(std::move(message));
    }

    void lose_if_sample(uint8_t kind) {
        if (kind == KIND_REALTIME) ++summary_.samples_lost;
    }

    // Gives the record its type and payload; reports a body that its kind
    // cannot have as a defect (the framing is sound, so the walk goes on).
    void classify(Record& r) {
        const auto bad = [&](const char* what) {
            r.malformed = true;
            defect(format("record at offset %" PRIu64 ": %s record with length %u, %s", r.offset,
                          std::string(record_type_name(r.type)).c_str(), r.length, what));
        };
        switch (r.kind) {
        case KIND_TIMESTAMP:
            r.type = RecordType::timestamp;
            r.payload = std::span(r.data.data(), r.length);
            if (r.length != TIMESTAMP_LENGTH) return bad("expected 4");
            r.timestamp_ms =
                static_cast<int32_t>((static_cast<uint32_t>(r.data[0]) << 24) |
                                     (static_cast<uint32_t>(r.data[1]) << 16) |
                                     (static_cast<uint32_t>(r.data[2]) << 8) | r.data[3]);
            return;
        case KIND_REALTIME:
            r.type = RecordType::realtime;
            if (r.length < REALTIME_PREFIX.size() ||
                !std::equal(REALTIME_PREFIX.begin(), REALTIME_PREFIX.end(), r.data.begin()))
                return bad("expected 00 00 01 and the sample bytes");
            r.payload = r.data.subspan(REALTIME_PREFIX.size());
            return;
        case KIND_CONFIG:
            r.type = RecordType::config_page;
            if (r.length == 0) return bad("expected an index byte");
            r.index = r.data[0];
            r.payload = r.data.subspan(1);
            if (r.index == EEPROM_INDEX) {
                r.type = RecordType::eeprom_page;
                if (r.length != EEPROM_LENGTH) return bad("expected 0x41");
            }
            return;
        case KIND_CONFIG_0D:
        case KIND_CONFIG_0E:
            r.type = RecordType::config_page;
            r.payload = std::span(r.data.data(), r.length);
            return;
        default:
            r.type = RecordType::unknown;
            r.payload = std::span(r.data.data(), r.length);
            warning(format("record at offset %" PRIu64 ": unknown record kind 0x%02X (length %u)",
                           r.offset, r.kind, r.length));
        }
    }

    void sample(const Record& r, int32_t timestamp) { sample(r.payload, r.offset, timestamp); }
    void sample(std::span<const uint8_t> payload, uint64_t offset, int32_t timestamp) {
        const std::size_t size = payload.size();
        if (summary_.samples == 0) {
            summary_.sample_min = summary_.sample_max = size;
            summary_.first_ms = timestamp;
        }
        summary_.sample_min = std::min(summary_.sample_min, size);
        summary_.sample_max = std::max(summary_.sample_max, size);
        summary_.last_ms = timestamp;
        ++summary_.samples;
        if (samples_wanted_) visitor_.on_sample(Sample{timestamp, payload, block_, offset});
    }

    Visitor& visitor_;
    Summary& summary_;
    bool records_wanted_;
    bool samples_wanted_;
    uint64_t block_ = 0;
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// 256 blocks a read: few enough system calls that the walk, not the
// reading, sets the pace on a warm cache.
constexpr std::size_t READ_SIZE = 256 * BLOCK_SIZE;

// Page-aligned: the kernel's copy into a misaligned buffer is several times
// slower than cat's.
struct alignas(4096) ReadBuffer {
    std::array<uint8_t, READ_SIZE> bytes;
};

// Walks the blocks from `first` on, up to block `last` when given, else to
// the end of the file and through a last block cut short. Reads with read()
// from the current position, or with pread() when `positional`, so that
// several walks can share one descriptor. Returns the bytes read, or
// nothing when the walk stopped: the file is not a log, or a read failed
// (summary.io_error).
std::optional<uint64_t> walk_blocks(int fd, bool positional, uint64_t first,
                                    std::optional<uint64_t> last, BlockWalker& walker,
                                    Summary& summary) {
    const auto storage = std::make_unique_for_overwrite<ReadBuffer>();
    uint8_t* const buf = storage->bytes.data();
    uint64_t offset = first * BLOCK_SIZE;
    uint64_t block = first;
    std::size_t have = 0;
    for (;;) {
        std::size_t want = READ_SIZE - have;
        if (last) want = std::min<uint64_t>(want, *last * BLOCK_SIZE - offset);
        if (want == 0) break;
        const ssize_t n = positional ? ::pread(fd, buf + have, want, static_cast<off_t>(offset))
                                     : ::read(fd, buf + have, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            summary.io_error =
                format("read error at offset %" PRIu64 ": %s", offset, std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        offset += static_cast<uint64_t>(n);
        have += static_cast<std::size_t>(n);
        std::size_t pos = 0;
        for (; have - pos >= BLOCK_SIZE; pos += BLOCK_SIZE, ++block)
            if (!walker.block(buf + pos, block, BLOCK_SIZE)) return std::nullopt;
        have -= pos;
        if (have > 0 && pos > 0) std::memmove(buf, buf + pos, have);
    }
    if (have > 0 && !walker.block(buf, block, have)) return std::nullopt;
    return offset - first * BLOCK_SIZE;
}

// The same walk over bytes in memory (see read_log_bytes).
std::optional<uint64_t> walk_memory(std::span<const uint8_t> bytes, uint64_t first,
                                    std::optional<uint64_t> last, BlockWalker& walker) {
    const uint64_t size = bytes.size();
    const uint64_t begin = std::min<uint64_t>(first * BLOCK_SIZE, size);
    const uint64_t end = last ? std::min<uint64_t>(*last * BLOCK_SIZE, size) : size;
    uint64_t offset = begin;
    uint64_t block = first;
    for (; end >= offset + BLOCK_SIZE; offset += BLOCK_SIZE, ++block)
        if (!walker.block(bytes.data() + offset, block, BLOCK_SIZE)) return std::nullopt;
    if (offset < end && !walker.block(bytes.data() + offset, block, end - offset))
        return std::nullopt;
    return end - begin;
}

// Where a walk reads its blocks: a descriptor (with pread() when
// `positional`, so that several walks can share it), or bytes in memory.
struct Source {
    int fd = -1;
    std::span<const uint8_t> bytes;
};

std::optional<uint64_t> walk_source(const Source& source, bool positional, uint64_t first,
                                    std::optional<uint64_t> last, BlockWalker& walker,
                                    Summary& summary) {
    if (source.fd < 0) return walk_memory(source.bytes, first, last, walker);
    return walk_blocks(source.fd, positional, first, last, walker, summary);
}

// A visitor for one part of a file walked on its own thread: keeps the
// findings to hand on in order once every part is done.
class KeptFindings : public Visitor {
  public:
    [[nodiscard]] bool wants_records() const override { return false; }
    [[nodiscard]] bool wants_samples() const override { return false; }
    void on_finding(const Finding& f) override {
        if (kept.size() < FINDINGS_KEPT) kept.push_back(f);
    }
    std::vector<Finding> kept;
};

// Adds a later part of the file to the summary of the parts before it.
void merge(Summary& into, const Summary& part) {
    if (into.io_error.empty()) into.io_error = part.io_error;
    for (std::size_t t = 0; t < RECORD_TYPES; ++t) into.records[t] += part.records[t];
    if (part.samples > 0) {
        if (into.samples == 0) {
            into.sample_min = part.sample_min;
            into.sample_max = part.sample_max;
            into.first_ms = part.first_ms;
        }
        into.sample_min = std::min(into.sample_min, part.sample_min);
        into.sample_max = std::max(into.sample_max, part.sample_max);
        into.last_ms = part.last_ms;
    }
    into.samples += part.samples;
    into.samples_lost += part.samples_lost;
    into.blocks_cut += part.blocks_cut;
    into.defects += part.defects;
    into.warnings += part.warnings;
}

// Blocks are independent of each other past the header, so a large file is
// cut into one run of blocks per thread. The parts' findings reach the
// visitor in file order once all are walked. Without `on_threads` the parts
// are walked one after another, the same way.
void walk_parts(const Source& source, uint64_t size, unsigned threads, Visitor& visitor,
                Summary& summary, bool on_threads) {
    BlockWalker header(visitor, summary);
    summary.file_size = size;
    if (!walk_source(source, true, 0, 1, header, summary)) return;
    const uint64_t whole = size / BLOCK_SIZE;
    struct Part {
        Summary summary;
        KeptFindings findings;
        uint64_t bytes = 0;
    };
    std::vector<Part> parts(threads);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        const uint64_t first = 1 + (whole - 1) * i / threads;
        const std::optional<uint64_t> last =
            i + 1 < threads ? std::optional(1 + (whole - 1) * (i + 1) / threads) : std::nullopt;
        auto walk = [&source, first, last, &part = parts[i]] {
            BlockWalker walker(part.findings, part.summary);
            part.bytes = walk_source(source, true, first, last, walker, part.summary).value_or(0);
        };
        if (on_threads)
            workers.emplace_back(walk);
        else
            walk();
    }
    for (auto& w : workers) w.join();
    summary.file_size = BLOCK_SIZE;
    for (const Part& part : parts) {
        merge(summary, part.summary);
        summary.file_size += part.bytes;
        for (const Finding& f : part.findings.kept) visitor.on_finding(f);
    }
    summary.blocks = summary.file_size / BLOCK_SIZE;
}

// The cores this process may run on (taskset, a cgroup's cpuset), which
// may be fewer than the machine has.
unsigned cores_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// A walk on several threads pays off for files of many megabytes whose
// records nobody wants one by one.
unsigned threads_for(const Visitor& visitor, uint64_t size, bool regular, unsigned asked) {
    static constexpr uint64_t bytes_per_thread = 8U << 20;
    static constexpr unsigned max_threads = 8;
    if (visitor.wants_records() || visitor.wants_samples() || !regular) return 1;
    if (size < 2 * BLOCK_SIZE) return 1;
    if (asked > 0) return asked;
    const unsigned cores = std::clamp(cores_allowed(), 1U, max_threads);
    return static_cast<unsigned>(std::clamp<uint64_t>(size / bytes_per_thread, 1, cores));
}

} // namespace

namespace {

// The single walk's summary, from the bytes it went through.
void sum_up_walk(BlockWalker& walker, Summary& summary, uint64_t bytes) {
    summary.file_size = bytes;
    summary.blocks = bytes / BLOCK_SIZE;
    if (summary.file_size == 0) {
        summary.not_a_log = true;
        walker.file_defect("empty file (0 bytes): not a yurnlog file");
    }
}

} // namespace

Summary read_log(const std::string& path, Visitor& visitor, unsigned threads) {
    Summary summary;
    const Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        summary.io_error = format("cannot open: %s", std::strerror(errno));
        return summary;
    }
    struct stat st {};
    if (::fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        summary.io_error = "cannot read: is a directory";
        return summary;
    }
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    const auto size = static_cast<uint64_t>(st.st_size);
    const unsigned n = threads_for(visitor, size, S_ISREG(st.st_mode), threads);
    if (n > 1) {
        walk_parts(Source{.fd = in.fd, .bytes = {}}, size, n, visitor, summary, true);
        return summary;
    }
    BlockWalker walker(visitor, summary);
    const auto bytes = walk_blocks(in.fd, false, 0, std::nullopt, walker, summary);
    if (!bytes) {
        if (S_ISREG(st.st_mode)) summary.file_size = size;
        return summary;
    }
    sum_up_walk(walker, summary, *bytes);
    return summary;
}

Summary read_log_bytes(std::span<const uint8_t> bytes, Visitor& visitor, unsigned parts) {
    Summary summary;
    const Source source{.fd = -1, .bytes = bytes};
    const unsigned n = threads_for(visitor, bytes.size(), true, parts);
    if (n > 1) {
        walk_parts(source, bytes.size(), n, visitor, summary, false);
        return summary;
    }
    BlockWalker walker(visitor, summary);
    const auto walked = walk_memory(bytes, 0, std::nullopt, walker);
    if (!walked) {
        summary.file_size = bytes.size();
        return summary;
    }
    sum_up_walk(walker, summary, *walked);
    return summary;
}

} // namespace yurnlog
