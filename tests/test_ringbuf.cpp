// The byte ring and the CRC-16 step: wrap-around, the full and empty
// buffer, the two reads from the newest end where the indices wrap, and the
// CRC against the standard check value and a bitwise reference.
#include <gtest/gtest.h>

#include <string>

#include "frames.h"
#include "line/ringbuf.h"

namespace {

struct Ring {
    uint8_t store[16] = {};
    ringbuf rb{};
    explicit Ring(uint16_t size) { ringbuf_init(&rb, store, size); }
};

TEST(Ringbuf, FifoOrderSurvivesWrapAround) {
    Ring r(4);
    for (uint8_t b : {1, 2, 3}) ringbuf_push(&r.rb, b);
    EXPECT_EQ(ringbuf_shift(&r.rb), 1);
    EXPECT_EQ(ringbuf_shift(&r.rb), 2);
    for (uint8_t b : {4, 5, 6}) ringbuf_push(&r.rb, b); // write index wraps past 3
    EXPECT_EQ(r.rb.count, 4);
    EXPECT_EQ(r.rb.write_idx, 2);
    for (int want : {3, 4, 5, 6}) EXPECT_EQ(ringbuf_shift(&r.rb), want);
    EXPECT_EQ(ringbuf_shift(&r.rb), RINGBUF_EMPTY);
    EXPECT_EQ(r.rb.read_idx, r.rb.write_idx);
}

TEST(Ringbuf, FullBufferDropsThePushUnchanged) {
    Ring r(3);
    for (uint8_t b : {7, 8, 9}) ringbuf_push(&r.rb, b);
    EXPECT_EQ(ringbuf_shift(&r.rb), 7);
    ringbuf_push(&r.rb, 10); // fills it again, write index now 1
    const ringbuf before = r.rb;
    ringbuf_push(&r.rb, 11);
    EXPECT_EQ(r.rb.count, 3);
    EXPECT_EQ(r.rb.write_idx, before.write_idx);
    EXPECT_EQ(r.rb.read_idx, before.read_idx);
    for (int want : {8, 9, 10}) EXPECT_EQ(ringbuf_shift(&r.rb), want);
}

TEST(Ringbuf, EmptyResultIsDistinctFromEveryByte) {
    Ring r(4);
    for (int read = 0; read < 3; ++read) {
        const int got = read == 0   ? ringbuf_shift(&r.rb)
                        : read == 1 ? ringbuf_shift_lifo(&r.rb)
                                    : ringbuf_get_lastlastlast(&r.rb);
        EXPECT_EQ(got, RINGBUF_EMPTY);
        EXPECT_NE(got & 0xFF00, 0);
    }
    ringbuf_push(&r.rb, 0x00);
    ringbuf_push(&r.rb, 0xFF);
    EXPECT_EQ(ringbuf_shift(&r.rb), 0x00);
    EXPECT_EQ(ringbuf_shift_lifo(&r.rb), 0xFF);
    EXPECT_EQ(r.rb.count, 0);
}

TEST(Ringbuf, LifoTakesTheNewestAcrossTheWrap) {
    Ring r(5);
    for (uint8_t b = 1; b <= 5; ++b) ringbuf_push(&r.rb, b);
    ASSERT_EQ(r.rb.write_idx, 0);
    EXPECT_EQ(ringbuf_shift_lifo(&r.rb), 5);
    EXPECT_EQ(r.rb.write_idx, 4);
    EXPECT_EQ(ringbuf_shift_lifo(&r.rb), 4);
    EXPECT_EQ(ringbuf_shift(&r.rb), 1); // the old end is untouched
    ringbuf_push(&r.rb, 6);
    for (int want : {2, 3, 6}) EXPECT_EQ(ringbuf_shift(&r.rb), want);
}

// The receiver depends on the third-newest read at every write position,
// the wrapped ones (write index 0, 1, 2) included.
TEST(Ringbuf, ThirdNewestAtEveryWritePosition) {
    Ring r(5);
    for (int v = 0; v < 13; ++v) {
        if (r.rb.count == r.rb.size) (void)ringbuf_shift(&r.rb);
        ringbuf_push(&r.rb, static_cast<uint8_t>(100 + v));
        SCOPED_TRACE("write_idx " + std::to_string(r.rb.write_idx));
        const uint16_t count = r.rb.count;
        EXPECT_EQ(ringbuf_get_lastlastlast(&r.rb), v < 2 ? RINGBUF_EMPTY : 100 + v - 2);
        EXPECT_EQ(r.rb.count, count);
    }
}

TEST(Crc16, MatchesModbusCheckValueAndBitwiseReference) {
    uint16_t c = CRC16_INIT;
    for (char ch : std::string("123456789")) c = _crc16_update(c, static_cast<uint8_t>(ch));
    EXPECT_EQ(c, 0x4B37);
    EXPECT_EQ(crctable[0], 0x0000);
    EXPECT_EQ(crctable[1], 0xCC01);
    EXPECT_EQ(crctable[14], 0x8801);
    EXPECT_EQ(crctable[15], 0x4400);
    for (uint16_t reg : {0xFFFF, 0x0000, 0x1234, 0x8001})
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(_crc16_update(reg, static_cast<uint8_t>(b)),
                      pt::crc16_modbus(pt::Bytes{static_cast<uint8_t>(b)}, reg))
                << "register " << reg << " byte " << b;
}

} // namespace
