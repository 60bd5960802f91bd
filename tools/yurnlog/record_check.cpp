// record_check: the CRC-16/MODBUS of a record body, the hot loop of the
// inspector (a day's log is hundreds of megabytes of records): carry-less
// multiply folding where the processor has it (PCLMULQDQ, PMULL), chosen at
// run time, else sixteen bytes a step over tables; both derived, at compile
// time, from the CRC step the logger uses.
#include "record_check.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// The register of an 8-byte lane w (the last stage of the folding):
// Barrett's reduction to 16 bits.
FOLD_TARGET inline unsigned crc_reduce_64(__m128i w) {
    const __m128i mu = _mm_set_epi64x(0, static_cast<long long>(BARRETT_MU));
    const __m128i q = _mm_xor_si128(w, _mm_slli_epi64(_mm_clmulepi64_si128(w, mu, 0x00), 1));
    const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(BARRETT_POLY));
    const __m128i r = _mm_clmulepi64_si128(q, poly, 0x00);
    return static_cast<unsigned>((static_cast<uint64_t>(_mm_extract_epi64(r, 1)) >> 47) & 0xFFFFU);
}

// N bodies of the same length n at once, in lockstep: N independent chains
// of multiplies keep the multiplier busy where one chain would leave it
// waiting on each product.
template <std::size_t N>
FOLD_TARGET inline void crc_fold_n(const uint8_t* const* p, std::size_t n, unsigned* out) {
    const __m128i k =
        _mm_set_epi64x(static_cast<long long>(FOLD_HI), static_cast<long long>(FOLD_LO));
    __m128i acc[N]; // std::array would drop the vector type's attributes
    std::size_t i = n % SLICE;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) {
        const Head head = head_of(p[j], n);
        if (head.h >= 2) {
            const __m128i shift =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(HEAD_SHIFT.data() + head.h));
            const __m128i first =
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[j])),
                              _mm_cvtsi32_si128(head.start));
            acc[j] = _mm_shuffle_epi8(first, shift);
        } else {
            acc[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[j] + i)),
                                   _mm_cvtsi32_si128(head.start));
        }
    }
    if (i < 2) i += SLICE;
    for (; i < n; i += SLICE) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < N; ++j) {
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[j] + i));
            acc[j] = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc[j], k, 0x00),
                                                 _mm_clmulepi64_si128(acc[j], k, 0x11)),
                                   next);
        }
    }
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(FOLD_64));
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) {
        const __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(acc[j], k64, 0x00),
                                        _mm_and_si128(acc[j], _mm_set_epi64x(-1, 0)));
        const __m128i w = _mm_xor_si128(_mm_srli_si128(y, 8),
                                        _mm_srli_si128(_mm_clmulepi64_si128(y, k64, 0x00), 8));
        out[j] = crc_reduce_64(w);
    }
}

FOLD_TARGET unsigned crc_fold(const uint8_t* p, std::size_t n) {
    unsigned crc = 0;
    crc_fold_n<1>(&p, n, &crc);
    return crc;
}

// wrong_checks' way with the folding: four bodies in lockstep, then one at
// a time. Bit i of the result is set when body i's check is wrong.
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

FOLD_TARGET uint64_t wrong_checks_folding(const RecordsAt& records, std::size_t body) {
    static constexpr std::size_t GROUP = 4;
    const std::size_t count = records.count();
    Bodies next(records);
    uint64_t wrong = 0;
    std::size_t i = 0;
    for (; i + GROUP <= count; i += GROUP) wrong |= wrong_in_group<GROUP>(next, body, i);
    for (; i < count; ++i) wrong |= wrong_in_group<1>(next, body, i);
    return wrong;
}

// GCC 12's AVX-512 intrinsics start many results from a register they
// leave undefined on purpose, and then warn of it where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Where the processor multiplies four lanes at once (VPCLMULQDQ on 512
// bits, as cheap as one lane), a body's lanes are taken four at a time,
// each multiplied straight away by x^(128 d) mod P for its distance d from
// the last lane, and the four summed into the last; then the 128-bit sums of
// four bodies are reduced together. A body of 16k + 1 bytes (a realtime
// record's, with 75 sample bytes) puts its first byte through the step,
// so that it does not take a lane of its own.
#define WIDE_TARGET                                                                                \
    __attribute__((target("pclmul,ssse3,sse4.1,avx512f,avx512bw,avx512vl,vpclmulqdq")))
constexpr std::size_t WIDE = 4;

// The longest body: a length byte of 255 and three more bytes, in lanes.
constexpr std::size_t MAX_LANES = (255 + 3 + SLICE - 1) / SLICE;

// For each distance, from the farthest down to 0 and WIDE - 1 past it (the
// lanes of a last group that the body does not fill, loaded as zeros): the
// constants that multiply a lane's two halves, x^(128 d + 63) and
// x^(128 d - 1) mod P.
constexpr std::size_t DISTANCES = MAX_LANES + WIDE;
constexpr std::array<uint64_t, 2 * DISTANCES> LANE_FOLD = [] {
    std::array<uint64_t, 2 * DISTANCES> t{};
    for (std::size_t i = 0; i + 1 < MAX_LANES; ++i) {
        const auto d = static_cast<unsigned>(MAX_LANES - 1 - i);
        t[2 * i] = x_pow_mod(128 * d + 63);
        t[2 * i + 1] = x_pow_mod(128 * d - 1);
    }
    return t;
}();
static_assert(LANE_FOLD[2 * (MAX_LANES - 2)] == FOLD_LO &&
                  LANE_FOLD[2 * (MAX_LANES - 2) + 1] == FOLD_HI,
              "a lane one from the last folds as in crc_fold_n");

// What the length alone decides, worked out once for all the bodies of
// one length: where the bytes begin in the first lane, and for each group of
// four lanes before the last, which of its bytes are theirs and the
// constants that carry each lane to the last.
constexpr std::size_t MAX_GROUPS = (MAX_LANES - 1 + WIDE - 1) / WIDE;
struct WidePlan {
    std::size_t n = 0;    // bytes in lanes, 16 or more
    std::size_t lead = 0; // where they begin in the first lane
    std::size_t groups = 0;
    std::array<__mmask64, MAX_GROUPS> take{};
    std::array<const uint64_t*, MAX_GROUPS> fold{};
};

WIDE_TARGET inline WidePlan wide_plan(std::size_t n) {
    WidePlan plan;
    plan.n = n;
    plan.lead = (SLICE - n % SLICE) % SLICE;
    const std::size_t lanes = (n + plan.lead) / SLICE;
    const std::size_t end = plan.lead + n - SLICE; // where the last lane begins
    for (std::size_t at = 0; at < end; at += WIDE * SLICE, ++plan.groups) {
        __mmask64 take = ~__mmask64{0};
        if (at == 0) take <<= plan.lead;
        if (end - at < WIDE * SLICE) take &= (__mmask64{1} << (end - at)) - 1;
        plan.take[plan.groups] = take;
        const std::size_t distance = lanes - 1 - at / SLICE;
        plan.fold[plan.groups] = LANE_FOLD.data() + 2 * (MAX_LANES - 1 - distance);
    }
    return plan;
}

// The n bytes at p, from a zero register, but for the last lane: each lane
// of the result is to be added to the others and to the last lane, which
// then hold a lane congruent to the n bytes. The groups of four lanes begin
// `lead` bytes before p; bytes before p, or of the last lane, are masked off
// (and not read).
WIDE_TARGET inline __m512i wide_lanes(const WidePlan& plan, const uint8_t* p) {
    const auto from = reinterpret_cast<uintptr_t>(p) - plan.lead;
    __m512i acc = _mm512_setzero_si512();
    for (std::size_t g = 0; g < plan.groups; ++g) {
        const __m512i group = _mm512_maskz_loadu_epi8(
            plan.take[g], reinterpret_cast<const void*>(from + g * WIDE * SLICE));
        const __m512i k = _mm512_loadu_si512(plan.fold[g]);
        acc = _mm512_ternarylogic_epi64(acc, _mm512_clmulepi64_epi128(group, k, 0x00),
                                        _mm512_clmulepi64_epi128(group, k, 0x11), 0x96);
    }
    return acc;
}

// Four records' lanes, a, b, c and d, summed into one register a lane each
// with their last lanes: a transposition of their lanes, in halves.
WIDE_TARGET inline __m512i wide_sums(const WidePlan& plan, const uint8_t* const* p) {
    const __m512i a = wide_lanes(plan, p[0]);
    const __m512i b = wide_lanes(plan, p[1]);
    const __m512i c = wide_lanes(plan, p[2]);
    const __m512i d = wide_lanes(plan, p[3]);
    // Lanes 0 and 1 of a and b beside lanes 2 and 3: a0+a2, a1+a3, b0+b2, b1+b3.
    const __m512i ab =
        _mm512_xor_si512(_mm512_shuffle_i64x2(a, b, 0x44), _mm512_shuffle_i64x2(a, b, 0xEE));
    const __m512i cd =
        _mm512_xor_si512(_mm512_shuffle_i64x2(c, d, 0x44), _mm512_shuffle_i64x2(c, d, 0xEE));
    const auto last = [&](std::size_t j) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[j] + plan.n - SLICE));
    };
    __m512i lasts = _mm512_zextsi128_si512(last(0));
    lasts = _mm512_inserti32x4(lasts, last(1), 1);
    lasts = _mm512_inserti32x4(lasts, last(2), 2);
    lasts = _mm512_inserti32x4(lasts, last(3), 3);
    return _mm512_ternarylogic_epi64(_mm512_shuffle_i64x2(ab, cd, 0x88),
                                     _mm512_shuffle_i64x2(ab, cd, 0xDD), lasts, 0x96);
}

// The registers of four 8-byte values at once, each in the low half of its
// lane (crc_reduce_64).
WIDE_TARGET inline __m512i wide_reduce_64(__m512i w) {
    const __m512i mu = _mm512_set1_epi64(static_cast<long long>(BARRETT_MU));
    const __m512i q =
        _mm512_xor_si512(w, _mm512_slli_epi64(_mm512_clmulepi64_epi128(w, mu, 0x00), 1));
    const __m512i poly = _mm512_set1_epi64(static_cast<long long>(BARRETT_POLY));
    return _mm512_srli_epi64(_mm512_clmulepi64_epi128(q, poly, 0x00), 47);
}

// The registers of four lanes at once (crc_fold_n's last steps).
WIDE_TARGET inline __m512i wide_reduce(__m512i acc) {
    const __m512i k64 = _mm512_set1_epi64(static_cast<long long>(FOLD_64));
    const __m512i high = _mm512_set_epi64(-1, 0, -1, 0, -1, 0, -1, 0);
    const __m512i y =
        _mm512_xor_si512(_mm512_clmulepi64_epi128(acc, k64, 0x00), _mm512_and_si512(acc, high));
    return wide_reduce_64(_mm512_xor_si512(
        _mm512_bsrli_epi128(y, 8), _mm512_bsrli_epi128(_mm512_clmulepi64_epi128(y, k64, 0x00), 8)));
}

// wrong_checks' way with four lanes at once, for bodies of 16 bytes or more.
// A record whose check is right has a register of zero after its body and
// check (CRC-16/MODBUS appends its register low byte first). The CRC is
// linear: that register is the one of the body's head (the same in all)
// followed by zeros, plus the one of the rest and the check from a zero
// register, which must then equal the first.
//
// A walk calls this every few blocks with the records of one layout, so
// what the length and the common head decide is kept from the last call, a
// thread's own (the parts of a file are walked on threads of their own).
struct WideSetUp {
    std::size_t body = 0;
    std::size_t head = 0;
    std::array<uint8_t, SLICE> head_bytes{};
    unsigned expected = 0;
    WidePlan plan;
};

WIDE_TARGET const WideSetUp& wide_set_up(const uint8_t* first, std::size_t body,
                                         std::size_t same_head) {
    static constexpr std::size_t CHECK_BYTES = 2;
    thread_local WideSetUp kept;
    std::size_t head = std::min({same_head, body, SLICE});
    if (body + CHECK_BYTES - head < SLICE) head = 0;
    if (kept.body == body && kept.head == head &&
        std::memcmp(kept.head_bytes.data(), first, head) == 0)
        return kept;
    const std::size_t rest = body + CHECK_BYTES - head;
    static constexpr std::array<uint8_t, MAX_LANES * SLICE> zeros{};
    kept.body = body;
    kept.head = head;
    std::memcpy(kept.head_bytes.data(), first, head);
    kept.expected = crc_tables_run(crc_tables_run(CRC16_INIT, first, head), zeros.data(), rest);
    kept.plan = wide_plan(rest);
    return kept;
}

WIDE_TARGET uint64_t wrong_checks_wide(const RecordsAt& records, std::size_t body) {
    const std::size_t count = records.count();
    Bodies next(records);
    const uint8_t* const first = next();
    const WideSetUp& set_up = wide_set_up(first, body, records.same_head);
    const WidePlan& plan = set_up.plan;
    // Scratch filled before it is read (not zeroed: this is the hot loop).
    std::array<const uint8_t*, MAX_CHECKED + WIDE> p;
    p[0] = first + set_up.head;
    for (std::size_t i = 1; i < count; ++i) p[i] = next() + set_up.head;
    for (std::size_t i = count; i < count + WIDE; ++i) p[i] = p[0]; // a last group's spare lanes
    const __m512i want = _mm512_set1_epi64(static_cast<long long>(set_up.expected));
    const __m512i low16 = _mm512_set1_epi64(0xFFFF);
    uint64_t right = 0;
    for (std::size_t i = 0; i < count; i += WIDE) {
        const __m512i lanes = wide_sums(plan, p.data() + i);
        // Each register in the upper qword of its lane: every other bit.
        const unsigned same =
            _mm512_cmpeq_epi64_mask(_mm512_and_si512(wide_reduce(lanes), low16), want);
        const unsigned four =
            ((same >> 1) & 1U) | ((same >> 2) & 2U) | ((same >> 3) & 4U) | ((same >> 4) & 8U);
        right |= uint64_t{four} << i;
    }
    const uint64_t all = count == MAX_CHECKED ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    return ~right & all;
}

// A layout's timestamp records: bodies of 7 bytes whose first 3 (zero,
// kind, length) the caller has found the same in all. The CRC is linear, so
// a body's is that of its head followed by zeros, the same for all, and that
// of its 4 bytes of time from a zero register: a linear map of 32 bits to
// 16, which GF2P8AFFINEQB applies to 8 records at once, an 8-by-8 bit matrix
// for each byte of time and half of the register.
#define GFNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,gfni")))
constexpr std::size_t TIME_HEAD = 3;
constexpr std::size_t TIME_BYTES = TIMESTAMP_LENGTH;
constexpr std::size_t TIME_GROUP = 8;
static_assert(TIME_BYTES == 4, "four bytes of time, a qword of matrices for each and half");

// Qword q (0 to 3) the low byte of time byte q's share of the register, qword
// 4 + q its high byte. Byte 7 - i of a matrix holds the input bits that make
// output bit i.
constexpr std::array<uint64_t, 2 * TIME_BYTES> TIME_MATRICES = [] {
    std::array<uint64_t, 2 * TIME_BYTES> m{};
    for (std::size_t q = 0; q < m.size(); ++q) {
        const auto& table = crc_tables[TIME_BYTES - 1 - q % TIME_BYTES];
        const unsigned half = q < TIME_BYTES ? 0 : 8;
        for (unsigned i = 0; i < 8; ++i) {
            uint64_t row = 0;
            for (unsigned k = 0; k < 8; ++k)
                if (((table[1U << k] >> (half + i)) & 1U) != 0) row |= uint64_t{1} << k;
            m[q] |= row << (8 * (7 - i));
        }
    }
    return m;
}();

// Each record gives the 8 bytes from its kind on: kind, length, the time,
// the check. Byte 8 q + r of the matrices' input is time byte q % 4 of
// record r; word r of the checks is record r's check.
constexpr std::array<uint8_t, 64> TIME_SPREAD = [] {
    std::array<uint8_t, 64> t{};
    for (std::size_t d = 0; d < t.size(); ++d)
        t[d] = static_cast<uint8_t>(8 * (d % 8) + 2 + (d / 8) % TIME_BYTES);
    return t;
}();
constexpr std::array<uint8_t, 64> TIME_CHECKS = [] {
    std::array<uint8_t, 64> t{};
    for (std::size_t r = 0; r < TIME_GROUP; ++r) {
        t[2 * r] = static_cast<uint8_t>(8 * r + 6);
        t[2 * r + 1] = static_cast<uint8_t>(8 * r + 7);
    }
    return t;
}();

GFNI_TARGET uint64_t wrong_checks_times(const RecordsAt& records) {
    const std::size_t count = records.count();
    std::array<const uint8_t*, MAX_CHECKED + TIME_GROUP> p;
    Bodies next(records);
    for (std::size_t i = 0; i < count; ++i) p[i] = next();
    for (std::size_t i = count; i < count + TIME_GROUP; ++i) p[i] = p[0];
    static constexpr std::array<uint8_t, TIME_BYTES> zeros{};
    const unsigned common =
        crc_tables_run(crc_tables_run(CRC16_INIT, p[0], TIME_HEAD), zeros.data(), TIME_BYTES);
    const __m128i head_share = _mm_set1_epi16(static_cast<short>(common));
    const __m512i matrices = _mm512_loadu_si512(TIME_MATRICES.data());
    const __m512i spread = _mm512_loadu_si512(TIME_SPREAD.data());
    const __m512i checks_at = _mm512_loadu_si512(TIME_CHECKS.data());
    const auto from_kind = [&](std::size_t i) {
        uint64_t v = 0;
        std::memcpy(&v, p[i] + 1, sizeof v);
        return static_cast<long long>(v);
    };
    uint64_t wrong = 0;
    for (std::size_t i = 0; i < count; i += TIME_GROUP) {
        const __m512i source =
            _mm512_set_epi64(from_kind(i + 7), from_kind(i + 6), from_kind(i + 5), from_kind(i + 4),
                             from_kind(i + 3), from_kind(i + 2), from_kind(i + 1), from_kind(i));
        const __m512i y =
            _mm512_gf2p8affine_epi64_epi8(_mm512_permutexvar_epi8(spread, source), matrices, 0);
        // The four qwords of each half summed: lanes swapped within the
        // halves, then qwords within the lanes.
        __m512i z = _mm512_xor_si512(y, _mm512_shuffle_i64x2(y, y, 0xB1));
        z = _mm512_xor_si512(z, _mm512_shuffle_epi32(z, _MM_PERM_BADC));
        const __m128i share = _mm_xor_si128(
            _mm_unpacklo_epi8(_mm512_castsi512_si128(z), _mm512_extracti32x4_epi32(z, 2)),
            head_share);
        const __m128i checks = _mm512_castsi512_si128(_mm512_permutexvar_epi8(checks_at, source));
        const auto right = static_cast<uint64_t>(_mm_cmpeq_epi16_mask(share, checks));
        wrong |= (~right & 0xFFU) << i;
    }
    return count == MAX_CHECKED ? wrong : wrong & ((uint64_t{1} << count) - 1);
}

bool times_available() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("gfni");
}
const bool times_in_use = times_available();

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool wide_available() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
           __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("vpclmulqdq");
}
const bool wide_in_use = wide_available();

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

#if !defined(__x86_64__)
uint64_t wrong_checks_folding(const RecordsAt& records, std::size_t body) {
    return wrong_checks_each(records, body, crc_fold);
}
const bool wide_in_use = false;
constexpr std::size_t TIME_HEAD = 3;
const bool times_in_use = false;
uint64_t wrong_checks_tables(const RecordsAt& records, std::size_t body);
uint64_t wrong_checks_times(const RecordsAt& records) {
    return wrong_checks_tables(records, TIMESTAMP_LENGTH + 3);
}
uint64_t wrong_checks_wide(const RecordsAt& records, std::size_t body) {
    return wrong_checks_folding(records, body);
}

#endif

const bool fold_in_use = crc_fold_available();

// wrong_checks' way with the tables (bodies shorter than a lane, or no
// carry-less multiply).
uint64_t wrong_checks_tables(const RecordsAt& records, std::size_t body) {
    return wrong_checks_each(records, body, [](const uint8_t* p, std::size_t n) {
        return crc_tables_run(CRC16_INIT, p, n);
    });
}

} // namespace

uint16_t check_of(const uint8_t* p, std::size_t n) {
    if (fold_in_use && n >= FOLD_MIN) return static_cast<uint16_t>(crc_fold(p, n));
    return static_cast<uint16_t>(crc_tables_run(CRC16_INIT, p, n));
}

uint64_t wrong_checks(const RecordsAt& records, std::size_t body) {
    if (wide_in_use && body >= FOLD_MIN) return wrong_checks_wide(records, body);
    if (fold_in_use && body >= FOLD_MIN) return wrong_checks_folding(records, body);
    static constexpr std::size_t TIMESTAMP_BODY = TIMESTAMP_LENGTH + 3;
    if (times_in_use && body == TIMESTAMP_BODY && records.same_head >= TIME_HEAD)
        return wrong_checks_times(records);
    // A timestamp record's body, with its length known here: the table
    // loads unrolled.
    if (body == TIMESTAMP_BODY) return wrong_checks_tables(records, TIMESTAMP_BODY);
    return wrong_checks_tables(records, body);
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
