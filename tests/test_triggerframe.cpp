// The frame receiver as a table: each row is a byte sequence fed from a
// fresh receiver, and the status and ring contents it must leave.
#include <gtest/gtest.h>

#include "capture.h"
#include "frames.h"
#include "header.h"
#include "link.h"
#include "logfile.h"
#include "logger_fixture.h"
#include "triggerframe.h"

namespace {

using pt::Bytes;
using pt::cat;
using pt::encode_frame;

struct RxCase {
    const char* name;
    uint16_t crc_before; // triggerframe_init leaves the register alone
    Bytes wire;
    uint8_t status;
    Bytes ring;
};

Bytes check_of(const Bytes& body) {
    const uint16_t c = pt::crc16_modbus(body);
    return {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
}

Bytes long_body() {
    Bytes b;
    for (int i = 0; i < 263; ++i) b.push_back(static_cast<uint8_t>(i * 37 + 11));
    return b;
}

std::vector<RxCase> rx_cases() {
    const Bytes ab = {0x41, 0x42};
    const Bytes ab_check = check_of(ab);
    const Bytes big = long_body();
    return {
        {"good frame keeps all but the body's last byte", 0, encode_frame(ab), RX_OK, {0x41}},
        {"FF FF 7E is good and empty", 0x1234, {0xFF, 0xFF, 0x7E}, RX_OK, {}},
        {"lone end flag with register 0", 0, {0x7E}, RX_OK, {}},
        {"lone end flag with a stale register", 0x1234, {0x7E}, RX_BAD, {}},
        {"three-byte frame", 0, encode_frame({0x41}), RX_OK, {}},
        {"escapes are undone before the check",
         0,
         cat({{0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x31, 0x33},
              check_of({0x7E, 0x7D, 0x11, 0x33}),
              {0x7E}}),
         RX_OK,
         {0x7E, 0x7D, 0x11}},
        {"7D 7D 5D stores one 7D",
         0,
         cat({{0x7D, 0x7D, 0x5D, 0x41}, check_of({0x7D, 0x41}), {0x7E}}),
         RX_OK,
         {0x7D}},
        {"escaped check bytes", 0, encode_frame({0x54, 0x07}), RX_OK, {0x54}},
        {"escape right before the end flag", 0, cat({ab, ab_check, {0x7D, 0x7E}}), RX_OK, {0x41}},
        {"high check byte wrong: one byte off",
         0,
         cat({ab, {ab_check[0], static_cast<uint8_t>(ab_check[1] ^ 1)}, {0x7E}}),
         RX_BAD,
         {0x41, 0x42, ab_check[0]}},
        {"low check byte wrong: both off",
         0,
         cat({ab, {static_cast<uint8_t>(ab_check[0] ^ 1), ab_check[1]}, {0x7E}}),
         RX_BAD,
         {0x41, 0x42}},
        {"265 bytes fill the ring exactly", 0, encode_frame(big), RX_OK,
         Bytes(big.begin(), big.end() - 1)},
        {"two end flags in one read", 0, cat({encode_frame(ab), {0x7E}}), RX_BAD, {}},
        {"escape after the end flag goes back to receiving",
         0,
         cat({encode_frame(ab), {0x7D, 0x41}}),
         0x00,
         {0x41, 0x61}},
        {"escape waiting", 0, {0x41, 0x7D}, RX_ESC, {0x41}},
    };
}

TEST(Receiver, StatusAndRingForEachByteSequence) {
    for (const RxCase& c : rx_cases()) {
        SCOPED_TRACE(c.name);
        pt::reset_logger_state(-1);
        triggerframe.crc = c.crc_before;
        pt::feed_receiver(c.wire);
        EXPECT_EQ(com.rx_status, c.status);
        EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(c.ring));
    }
}

// A reply taken out of the ring leaves the storage holding it from index 0,
// which is where the capture steps read it.
TEST(Receiver, ReplyStartsAtTheStorageFrontAfterInit) {
    pt::reset_logger_state(-1);
    pt::feed_receiver(encode_frame({9, 9, 9, 9}));
    triggerframe_init();
    pt::feed_receiver(encode_frame({1, 2, 3}));
    ASSERT_EQ(com.rx_status, RX_OK);
    EXPECT_EQ(triggerframe.ring.read_idx, 0);
    EXPECT_EQ(pt::hex(Bytes(triggerframe.store, triggerframe.store + 2)), "01 02");
}

} // namespace
