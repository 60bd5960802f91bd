// record_check: the CRC-16/MODBUS of a record body, the hot loop of the
// inspector (a day's log is hundreds of megabytes of records): carry-less
// multiply folding where the processor has it (PCLMULQDQ, PMULL), chosen at
// run time, else sixteen bytes a step over tables; both derived, at compile
// time, from the CRC step the logger uses.
#include "record_check.h"

#include <array>

#include "ringbuf.h"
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

} // namespace

uint16_t check_of(const uint8_t* p, std::size_t n) {
    if (fold_in_use && n >= FOLD_MIN) return static_cast<uint16_t>(crc_fold(p, n));
    return static_cast<uint16_t>(crc_tables_run(CRC16_INIT, p, n));
}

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

} // namespace yurnlog
