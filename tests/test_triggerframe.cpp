// The frame receiver as a table: each row is a byte sequence fed from a
// fresh receiver, and the status and ring contents it must leave.
#include <gtest/gtest.h>

#include <unistd.h>

#include "card/logfile.h"
#include "frames.h"
#include "line/link.h"
#include "line/triggerframe.h"
#include "logger_fixture.h"
#include "record/capture.h"
#include "record/header.h"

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
        // Nothing to judge: no frame, whatever the register holds.
        {"lone end flag with register 0", 0, {0x7E}, 0x00, {}},
        {"lone end flag with a stale register", 0x1234, {0x7E}, 0x00, {}},
        {"end flags before a frame", 0x1234, cat({{0x7E, 0x7E}, encode_frame(ab)}), RX_OK, {0x41}},
        {"escape then a lone end flag",
         0x1234,
         cat({{0x7D, 0x7E}, encode_frame(ab)}),
         RX_OK,
         {0x41}},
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
        // A frame ends at its end flag: nothing after it changes it.
        {"second end flag after a good frame", 0, cat({encode_frame(ab), {0x7E}}), RX_OK, {0x41}},
        {"escape after a good frame", 0, cat({encode_frame(ab), {0x7D, 0x41}}), RX_OK, {0x41}},
        {"junk after a good frame",
         0,
         cat({encode_frame(ab), pt::bytes_of("JUNK")}),
         RX_OK,
         {0x41}},
        {"a good frame after a bad one",
         0,
         cat({encode_frame(ab, 0x0100), encode_frame({0x43, 0x44})}),
         RX_BAD,
         {0x41, 0x42, ab_check[0]}},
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

// A line that hears itself: the request's own frame, byte for byte, is
// dropped however it arrives, and only the frame after it is the reply. A
// frame that merely starts like the request is judged as any other.
TEST(Receiver, EchoOfTheRequestIsNotAReply) {
    const Bytes request = encode_frame({0xFF, 0x7E, 0xF4}); // escapes inside
    const Bytes reply = encode_frame({0x51, 0x52, 0x53});
    struct Case {
        const char* name;
        Bytes wire;
        uint8_t status;
        Bytes ring;
    } cases[] = {
        {"echo alone", request, 0x00, {}},
        {"echo then reply", cat({request, reply}), RX_OK, {0x51, 0x52}},
        {"echo twice then reply", cat({request, request, reply}), RX_OK, {0x51, 0x52}},
        {"reply without echo", reply, RX_OK, {0x51, 0x52}},
        {"longer than the echo",
         cat({Bytes(request.begin(), request.end() - 1), {0x01}, {0x7E}}),
         RX_BAD,
         {0xFF, 0x7E, 0xF4, request[request.size() - 3], request[request.size() - 2]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::reset_logger_state(-1);
        triggerframe_expect_echo_of(request.data(), request.size());
        pt::feed_receiver(c.wire);
        EXPECT_EQ(com.rx_status, c.status);
        EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(c.ring));
    }
}

// The pump stops feeding at the end of a frame; what the same read held
// after it is counted, for the link to judge, and not taken.
TEST(Receiver, PumpStopsAtTheEndFlagAndCountsWhatFollows) {
    const Bytes ab = {0x41, 0x42};
    struct Case {
        const char* name;
        Bytes wire;
        size_t bytes, frames, copies;
        bool open;
    } cases[] = {
        {"nothing after", encode_frame(ab), 0, 0, 0, false},
        {"junk after", cat({encode_frame(ab), pt::bytes_of("JUNK")}), 4, 0, 0, true},
        {"escape after", cat({encode_frame(ab), {0x7D}}), 1, 0, 0, true},
        {"end flags after", cat({encode_frame(ab), {0x7E, 0x7E}}), 2, 0, 0, false},
        {"a whole frame after", cat({encode_frame(ab), encode_frame({0x43, 0x44})}), 5, 1, 0,
         false},
        {"a frame and the start of one",
         cat({encode_frame(ab), encode_frame({0x43, 0x44}), {0x45}}), 6, 1, 0, true},
        // Byte for byte the frame again: its copy; one byte more is not.
        {"its copy", cat({encode_frame(ab), encode_frame(ab)}), 5, 1, 1, false},
        {"its copy and another frame",
         cat({encode_frame(ab), encode_frame(ab), encode_frame({0x41, 0x42, 0x43})}), 11, 2, 1,
         false},
        {"a frame that begins as its copy", cat({encode_frame(ab), {0x41}, encode_frame(ab)}), 6, 1,
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pt::reset_logger_state(-1);
        ASSERT_EQ(write(p[1], c.wire.data(), c.wire.size()), static_cast<ssize_t>(c.wire.size()));
        EXPECT_EQ(handle_input_from_source(p[0]), static_cast<ssize_t>(c.wire.size()));
        EXPECT_EQ(com.rx_status, RX_OK);
        EXPECT_EQ(pt::hex(pt::receiver_ring()), "41");
        EXPECT_EQ(triggerframe_trailing().bytes, c.bytes);
        EXPECT_EQ(triggerframe_trailing().frames, c.frames);
        EXPECT_EQ(triggerframe_trailing().copies, c.copies);
        EXPECT_EQ(triggerframe_trailing().open, c.open);
        triggerframe_init();
        EXPECT_EQ(triggerframe_trailing().bytes, 0U);
        close(p[0]);
        close(p[1]);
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
