// record_check: the CRC-16/MODBUS of a record body, the hot loop of the
// inspector (a day's log is hundreds of megabytes of records): sixteen bytes
// a step over tables, the reference, or carry-less multiply folding where
// the processor has it (PCLMULQDQ on x86-64, PMULL on arm64: one algorithm,
// two spellings of its multiply); both derived, at compile time, from the
// CRC step the logger uses. The path is chosen in one place, once.
#include "record_check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "line/ringbuf.h"
#include "yurnlog_reader.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace yurnlog {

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
inline unsigned crc_slice(unsigned crc, const uint8_t* p, std::size_t m) {
    const CrcTables& t = crc_tables;
    if (m == 1) return (crc >> 8) ^ t[0][(crc ^ p[0]) & 0xFFU];
    const unsigned x = crc ^ (p[0] | (static_cast<unsigned>(p[1]) << 8));
    crc = t[m - 1][x & 0xFFU] ^ t[m - 2][x >> 8];
    for (std::size_t k = 2; k < m; ++k) crc ^= t[m - 1 - k][p[k]];
    return crc;
}

inline unsigned crc_tables_run(unsigned crc, const uint8_t* p, std::size_t n) {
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

// A record's check as stored after its body, low byte first.
inline unsigned stored_check(const uint8_t* c) {
    return static_cast<unsigned>(c[0] | (c[1] << 8));
}

// The bodies of RecordsAt in order, block after block.
class Bodies {
  public:
    explicit Bodies(const RecordsAt& r)
        : block_(r.first_block), at_(r.at), per_block_(r.per_block) {}
    const uint8_t* operator()() {
        const uint8_t* p = block_ + at_[i_] + 1;
        if (++i_ == per_block_) {
            i_ = 0;
            block_ += BLOCK_SIZE;
        }
        return p;
    }

  private:
    const uint8_t* block_;
    const uint16_t* at_;
    std::size_t per_block_;
    std::size_t i_ = 0;
};

// wrong_checks one record at a time, each body's register from `check`.
template <class Check>
uint64_t wrong_checks_each(const RecordsAt& records, std::size_t body, Check check) {
    const std::size_t count = records.count();
    Bodies next(records);
    uint64_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* p = next();
        if (check(p, body) != stored_check(p + body)) wrong |= uint64_t{1} << i;
    }
    return wrong;
}

#if defined(__x86_64__)
#define FOLD_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))
using Lane = __m128i;

FOLD_TARGET inline Lane load_lane(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
FOLD_TARGET inline Lane lane_xor(Lane a, Lane b) {
    return _mm_xor_si128(a, b);
}
// The register's start value in the lane's first two bytes.
FOLD_TARGET inline Lane start_lane(uint16_t start) {
    return _mm_cvtsi32_si128(start);
}
// The lane's first h bytes moved to its end, zeros before them.
FOLD_TARGET inline Lane shift_head(Lane a, std::size_t h) {
    return _mm_shuffle_epi8(a, load_lane(HEAD_SHIFT.data() + h));
}
FOLD_TARGET inline uint64_t lo(Lane a) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(a));
}
FOLD_TARGET inline uint64_t hi(Lane a) {
    return static_cast<uint64_t>(_mm_extract_epi64(a, 1));
}
FOLD_TARGET inline Lane lane_of(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
// The 128-bit carry-less products of the low halves of a and k, and of
// their high halves, taken where they lie: moving a half out of its lane
// and back costs more than the product.
FOLD_TARGET inline Lane clmul_low(Lane a, Lane k) {
    return _mm_clmulepi64_si128(a, k, 0x00);
}
FOLD_TARGET inline Lane clmul_high(Lane a, Lane k) {
    return _mm_clmulepi64_si128(a, k, 0x11);
}
bool fold_available() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
           __builtin_cpu_supports("sse4.1");
}
#elif defined(__aarch64__)
#define FOLD_TARGET __attribute__((target("+crypto")))
using Lane = uint8x16_t;

FOLD_TARGET inline Lane load_lane(const uint8_t* p) {
    return vld1q_u8(p);
}
FOLD_TARGET inline Lane lane_xor(Lane a, Lane b) {
    return veorq_u8(a, b);
}
FOLD_TARGET inline Lane start_lane(uint16_t start) {
    return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(start), vcreate_u64(0)));
}
FOLD_TARGET inline Lane shift_head(Lane a, std::size_t h) {
    return vqtbl1q_u8(a, vld1q_u8(HEAD_SHIFT.data() + h));
}
FOLD_TARGET inline uint64_t lo(Lane a) {
    return vgetq_lane_u64(vreinterpretq_u64_u8(a), 0);
}
FOLD_TARGET inline uint64_t hi(Lane a) {
    return vgetq_lane_u64(vreinterpretq_u64_u8(a), 1);
}
FOLD_TARGET inline Lane lane_of(uint64_t low, uint64_t high) {
    return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(low), vcreate_u64(high)));
}
FOLD_TARGET inline Lane clmul_low(Lane a, Lane k) {
    return vreinterpretq_u8_p128(
        vmull_p64(static_cast<poly64_t>(lo(a)), static_cast<poly64_t>(lo(k))));
}
FOLD_TARGET inline Lane clmul_high(Lane a, Lane k) {
    return vreinterpretq_u8_p128(vmull_high_p64(vreinterpretq_p64_u8(a), vreinterpretq_p64_u8(k)));
}
bool fold_available() {
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
}
#endif

#if defined(__x86_64__) || defined(__aarch64__)
// The registers of N bodies of the same length n (at least a lane) at once,
// in lockstep: the head, every lane folded into the next, the last folded
// to 64 bits and reduced. N independent chains keep the multiplier busy
// where one chain would leave it waiting on each product.
template <std::size_t N>
FOLD_TARGET inline void crc_fold_n(const uint8_t* const* p, std::size_t n, unsigned* out) {
    Lane acc[N]; // std::array would drop the vector type's attributes
    const std::size_t h = n % SLICE;
    for (std::size_t j = 0; j < N; ++j) {
        const Head head = head_of(p[j], n);
        acc[j] = head.h >= 2 ? shift_head(lane_xor(load_lane(p[j]), start_lane(head.start)), h)
                             : lane_xor(load_lane(p[j] + h), start_lane(head.start));
    }
    const Lane fold = lane_of(FOLD_LO, FOLD_HI);
    for (std::size_t i = h < 2 ? h + SLICE : h; i < n; i += SLICE)
        for (std::size_t j = 0; j < N; ++j)
            acc[j] = lane_xor(lane_xor(clmul_low(acc[j], fold), clmul_high(acc[j], fold)),
                              load_lane(p[j] + i));
    const Lane fold_64 = lane_of(FOLD_64, 0);
    const Lane mu = lane_of(BARRETT_MU, 0);
    const Lane poly = lane_of(BARRETT_POLY, 0);
    for (std::size_t j = 0; j < N; ++j) {
        const Lane y = lane_xor(clmul_low(acc[j], fold_64), lane_of(0, hi(acc[j])));
        const uint64_t w = hi(lane_xor(y, clmul_low(y, fold_64)));
        const uint64_t q = w ^ (lo(clmul_low(lane_of(w, 0), mu)) << 1);
        out[j] = static_cast<unsigned>((hi(clmul_low(lane_of(q, 0), poly)) >> 47) & 0xFFFFU);
    }
}

FOLD_TARGET unsigned crc_fold(const uint8_t* p, std::size_t n) {
    unsigned crc = 0;
    crc_fold_n<1>(&p, n, &crc);
    return crc;
}

// N records' checks by the fold; bit first + j of the result set when
// record j's is wrong.
template <std::size_t N>
FOLD_TARGET inline uint64_t wrong_in_group(Bodies& next, std::size_t body, std::size_t first) {
    std::array<const uint8_t*, N> p{};
    for (std::size_t j = 0; j < N; ++j) p[j] = next();
    std::array<unsigned, N> crc{};
    crc_fold_n<N>(p.data(), body, crc.data());
    uint64_t wrong = 0;
    for (std::size_t j = 0; j < N; ++j)
        if (crc[j] != stored_check(p[j] + body)) wrong |= uint64_t{1} << (first + j);
    return wrong;
}

// A layout's records four at a time, then one at a time.
FOLD_TARGET uint64_t wrong_checks_fold(const RecordsAt& records, std::size_t body) {
    static constexpr std::size_t GROUP = 4;
    const std::size_t count = records.count();
    Bodies next(records);
    uint64_t wrong = 0;
    std::size_t i = 0;
    for (; i + GROUP <= count; i += GROUP) wrong |= wrong_in_group<GROUP>(next, body, i);
    for (; i < count; ++i) wrong |= wrong_in_group<1>(next, body, i);
    return wrong;
}
#else
unsigned crc_fold(const uint8_t* p, std::size_t n) {
    return crc_tables_run(CRC16_INIT, p, n);
}
uint64_t wrong_checks_fold(const RecordsAt& records, std::size_t body) {
    return wrong_checks_each(records, body, crc_fold);
}
bool fold_available() {
    return false;
}
#endif

constexpr std::array<std::string_view, 2> PATH_NAMES{"tables", "fold"};

// The fold where the processor has it; YURNLOG_CHECK=tables|fold forces a
// path, for a test or a bug report.
CheckPath first_path() {
    const CheckPath best = fold_available() ? CheckPath::fold : CheckPath::tables;
    const char* forced = std::getenv("YURNLOG_CHECK");
    if (forced == nullptr || *forced == '\0') return best;
    if (forced == PATH_NAMES[0]) return CheckPath::tables;
    if (forced == PATH_NAMES[1] && best == CheckPath::fold) return CheckPath::fold;
    std::fprintf(stderr, "yurnlog: YURNLOG_CHECK=%s: %s; checking with the %s\n", forced,
                 forced == PATH_NAMES[1] ? "this processor has no carry-less multiply"
                                         : "expected tables or fold",
                 best == CheckPath::fold ? "fold" : "tables");
    return best;
}

// Read on every walker thread; changed only by a test between walks.
std::atomic<CheckPath> path_in_use{first_path()};

} // namespace

bool check_path_available(CheckPath path) {
    return path == CheckPath::tables || fold_available();
}

CheckPath check_path() {
    return path_in_use.load(std::memory_order_relaxed);
}

bool use_check_path(CheckPath path) {
    if (!check_path_available(path)) return false;
    path_in_use.store(path, std::memory_order_relaxed);
    return true;
}

const char* check_path_name(CheckPath path) {
    return PATH_NAMES[static_cast<std::size_t>(path)].data();
}

uint16_t check_of(const uint8_t* p, std::size_t n) {
    if (n >= FOLD_MIN && check_path() == CheckPath::fold)
        return static_cast<uint16_t>(crc_fold(p, n));
    return static_cast<uint16_t>(crc_tables_run(CRC16_INIT, p, n));
}

uint64_t wrong_checks(const RecordsAt& records, std::size_t body) {
    if (body >= FOLD_MIN && check_path() == CheckPath::fold)
        return wrong_checks_fold(records, body);
    // A timestamp record's body, half of a layout's records, with its length
    // known here: the table loads unrolled.
    static constexpr std::size_t TIMESTAMP_BODY = 3 + TIMESTAMP_LENGTH;
    if (body == TIMESTAMP_BODY)
        return wrong_checks_each(records, body, [](const uint8_t* p, std::size_t /*n*/) {
            return crc_tables_run(CRC16_INIT, p, TIMESTAMP_BODY);
        });
    return wrong_checks_each(records, body, [](const uint8_t* p, std::size_t n) {
        return crc_tables_run(CRC16_INIT, p, n);
    });
}

uint16_t record_check(std::span<const uint8_t> body) {
    return check_of(body.data(), body.size());
}

} // namespace yurnlog
