// Request decoding, reply encoding and the command set of the simulated ECU,
// checked against the tests' bit-by-bit CRC-16/MODBUS (testsupport).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame.h"
#include "frames.h"

namespace ecusim {
namespace {

// A frame built by hand: body and check escaped, end flag.
Bytes hand_frame(const Bytes& body) {
    Bytes raw = body;
    const uint16_t c = pt::crc16_modbus(body);
    // The check goes low byte first, and it is added before the escaping loop so that its bytes
    // are escaped like those of the body.
    raw.push_back(static_cast<uint8_t>(c & 0xFF));
    raw.push_back(static_cast<uint8_t>(c >> 8));
    Bytes out;
    for (uint8_t b : raw) {
        if (b == 0x7D || b == 0x7E) {
            out.push_back(0x7D);
            // Flipping bit 5 turns 7E into 7D 5E and 7D into 7D 5D, so neither value appears raw
            // after an escape.
            out.push_back(b ^ 0x20);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

// Joins noise, the mode string and frames into one input stream, in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The mode string as Bytes, so that it can be a part for cat().
const Bytes MODE(MODE_STRING.begin(), MODE_STRING.end());

struct DecodeCase {
    std::string name;
    // Only the mode the receiver starts in: the mode string in the input can switch it to frames
    // part way through.
    bool frame_mode;
    Bytes input;
    std::vector<RxEvent> events; // every event other than None, in order
    std::vector<Bytes> bodies;   // the bodies of the Good events
};

// GoogleTest finds this overload by argument type and shows the case name in place of a dump of
// its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Feeds the input one byte at a time, as a serial line would deliver it, so no case depends on how
// the bytes are grouped.
TEST_P(Decode, EventsAndBodies) {
    const auto& c = GetParam();
    Receiver rx(c.frame_mode);
    std::vector<RxEvent> events;
    std::vector<Bytes> bodies;
    for (uint8_t b : c.input) {
        const RxEvent e = rx.feed(b);
        if (e == RxEvent::None) continue;
        events.push_back(e);
        // The body is copied at the Good event, before the next byte goes in, so a later frame
        // cannot change what was collected.
        if (e == RxEvent::Good) bodies.emplace_back(rx.body().begin(), rx.body().end());
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(bodies, c.bodies);
}

using E = RxEvent;
Bytes bad_check(Bytes f) {
    // The end flag is last, so the high byte sits just before it. The frame for A0 is A0 BF 38 7E,
    // and flipping the lowest bit turns the 38 into 39.
    f[f.size() - 2] ^= 0x01; // the check's high byte (never an escape here)
    return f;
}

// A frame needs at least its two check bytes: FF 7E is Bad, while FF FF 7E is a Good frame with an
// empty body. A second escape in a row leaves the first one pending, so 7D 7D 5D decodes to a
// single 7D. An end flag closes the frame even right after an escape, which makes that frame Bad
// but leaves the next one intact. An overlong frame gives one Bad event, not one for each excess
// byte. The last argument names each test after its case, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, Decode,
    ::testing::Values(
        DecodeCase{"realtime", true, hand_frame({0xA0}), {E::Good}, {{0xA0}}},
        DecodeCase{"config_page", true, hand_frame({0xFF, 3, 0xF4}), {E::Good}, {{0xFF, 3, 0xF4}}},
        DecodeCase{
            "escaped_body", true, hand_frame({0x7E, 0x7D, 0x11}), {E::Good}, {{0x7E, 0x7D, 0x11}}},
        DecodeCase{"bad_check", true, bad_check(hand_frame({0xA0})), {E::Bad}, {}},
        // No opening flag: garbage becomes part of the frame, which fails;
        // the next frame starts after its end flag.
        DecodeCase{"garbage_before", true, cat({{0x13, 0x37}, hand_frame({0xA0})}), {E::Bad}, {}},
        DecodeCase{"garbage_then_flag_then_frame",
                   true,
                   cat({{0x13, 0x37, 0x7E}, hand_frame({0xA0})}),
                   {E::Bad, E::Good},
                   {{0xA0}}},
        DecodeCase{"two_frames_in_one_chunk",
                   true,
                   cat({hand_frame({3, 0xF2}), hand_frame({0xA0})}),
                   {E::Good, E::Good},
                   {{3, 0xF2}, {0xA0}}},
        DecodeCase{"lone_end_flag", true, {0x7E}, {E::Bad}, {}},
        DecodeCase{"one_byte_frame", true, {0xFF, 0x7E}, {E::Bad}, {}},
        DecodeCase{"empty_body", true, {0xFF, 0xFF, 0x7E}, {E::Good}, {{}}},
        DecodeCase{
            "double_escape_is_one", true, cat({{0x7D}, hand_frame({0x7D})}), {E::Good}, {{0x7D}}},
        DecodeCase{"escape_before_end_flag",
                   true,
                   cat({{0xA0, 0x7D}, {0x7E}, hand_frame({0xA0})}),
                   {E::Bad, E::Good},
                   {{0xA0}}},
        DecodeCase{"overflow",
                   true,
                   cat({Bytes(300, 0x11), {0x7E}, hand_frame({0xA0})}),
                   {E::Bad, E::Good},
                   {{0xA0}}},
        DecodeCase{"text_mode_ignores_frames",
                   false,
                   cat({hand_frame({0xA0}), MODE, hand_frame({0xA0})}),
                   {E::ModeString, E::Good},
                   {{0xA0}}},
        DecodeCase{
            "mode_string_after_noise", false, cat({{'o', 'r', 0x7E}, MODE}), {E::ModeString}, {}},
        // The logger still sends the mode string when it thinks the ECU is away.
        DecodeCase{"mode_string_in_frame_mode",
                   true,
                   cat({{0xA0, 0x12}, MODE, hand_frame({0xA0})}),
                   {E::ModeString, E::Good},
                   {{0xA0}}}),
    [](const auto& info) { return info.param.name; });

TEST(Frame, CrcMatchesTheStandardCheckValue) {
    const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The published check value ties crc16 to something other than the tests' own CRC, which the
    // other tests compare it with.
    EXPECT_EQ(crc16(digits), 0x4B37);
}

TEST(Frame, EncodeEscapesBodyAndCheck) {
    EXPECT_EQ(encode_frame(Bytes{0xA0}), hand_frame({0xA0}));
    EXPECT_EQ(encode_frame(Bytes{0x7E, 0x7D, 0x20}), hand_frame({0x7E, 0x7D, 0x20}));
    // A body whose check has a byte that must be escaped.
    Bytes body{0, 0};
    // Searches the two-byte bodies for one whose check has a 7E as low byte or a 7D as high byte.
    // The CRC maps the 65536 such bodies one to one onto the 16-bit values, so the search must
    // find one.
    for (unsigned v = 0; v < 0x10000; ++v) {
        body = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        const uint16_t c = pt::crc16_modbus(body);
        if ((c & 0xFF) == 0x7E || (c >> 8) == 0x7D) break;
    }
    const Bytes wire = encode_frame(body);
    EXPECT_EQ(wire, hand_frame(body));
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x7E), 1) << "only the end flag is raw 7E";
}

TEST(Frame, EncodeMatchesTheHandBuiltFrameAtEveryLength) {
    // Random bodies, one in four bytes a flag or an escape, so that the
    // check and the escapes are both tried on long replies too.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245U + 12345U;
        // The seed is fixed, so a failing length fails again on the next run. The result comes
        // from bits 16 to 23 because the low bits of such a generator repeat after short periods.
        return static_cast<uint8_t>(seed >> 16);
    };
    for (unsigned len = 0; len <= 600; ++len) {
        Bytes body(len);
        for (auto& b : body) {
            const uint8_t r = next();
            // The low two bits of `r` make the one-in-four choice and its top bit picks the value:
            // 0x04 gives 7D and 0x84 gives 7E. Otherwise a second draw supplies the byte.
            b = (r & 3) == 0 ? static_cast<uint8_t>(0x7D + (r >> 7)) : next();
        }
        ASSERT_EQ(encode_frame(body), hand_frame(body)) << "a body of " << len << " bytes";
        ASSERT_EQ(crc16(body), pt::crc16_modbus(body)) << "a body of " << len << " bytes";
        // Starting with a byte already in the buffer shows that append_frame adds to the end and
        // does not overwrite; the comparison begins after that byte.
        Bytes appended{0x55};
        append_frame(appended, body);
        ASSERT_EQ(Bytes(appended.begin() + 1, appended.end()), hand_frame(body))
            << "appended after a byte, a body of " << len << " bytes";
    }
}

TEST(Frame, EncodedFramesDecodeToTheirBody) {
    // One receiver takes all 40 frames, so it must start afresh after each Good without being
    // reset by the test.
    Receiver rx(true);
    for (unsigned len = 0; len < 40; ++len) {
        Bytes body(len);
        // The start value puts special bytes into short bodies: length 1 gives 7D, and length 2
        // begins with 7E.
        for (unsigned i = 0; i < len; ++i) body[i] = static_cast<uint8_t>(0x7C + i * 37 + len);
        for (uint8_t b : encode_frame(body)) {
            const RxEvent e = rx.feed(b);
            // A 7E in the body or check travels escaped, so a raw one can only be the end flag,
            // and Good must come there and not earlier.
            ASSERT_EQ(e, b == 0x7E ? RxEvent::Good : RxEvent::None) << "length " << len;
        }
        EXPECT_EQ(Bytes(rx.body().begin(), rx.body().end()), body);
    }
    Receiver bad(true);
    RxEvent last{};
    // The second argument spoils the check. Only the event of the last byte, the end flag, is
    // kept, since the verdict falls there.
    for (uint8_t b : encode_frame(Bytes{0xA0}, 0xFFFF)) last = bad.feed(b);
    EXPECT_EQ(last, RxEvent::Bad);
}

TEST(Frame, ClassifiesTheCommandSet) {
    struct Case {
        Bytes body;
        Command command;
        uint8_t page;
    };
    const std::vector<Case> cases = {
        {{0xA0}, Command::Realtime, 0},
        {{3, 0xF2}, Command::Serial, 0},
        {{2, 0xF2}, Command::CompTime, 0},
        {{5, 0xF2}, Command::Signature, 0},
        {{4, 0xF2}, Command::Details, 0},
        {{0x0C, 0xF5}, Command::Eeprom, 12},
        {{0xFF, 17, 0xF4}, Command::ConfigPage, 17},
        {{0xFF, 0, 0xF4}, Command::ConfigPage, 0},
        {{0xFF, 5, 0xF4}, Command::Unknown, 0}, // not one of the fourteen pages
        {{3, 0xF4}, Command::Unknown, 0},       // a page request without its prefix
        {{6, 0xF2}, Command::Unknown, 0},
        {{0xA0, 0xA0}, Command::Unknown, 0},
        {{}, Command::Unknown, 0},
    };
    for (const auto& c : cases) {
        const Request r = classify(c.body);
        EXPECT_EQ(r.command, c.command) << ::testing::PrintToString(c.body);
        // The page is 0 for a command without one and also for a rejected request: FF 05 F4 must
        // not report page 5.
        EXPECT_EQ(r.page, c.page) << ::testing::PrintToString(c.body);
    }
    // The bound leaves out the last command value; each of the others must survive the trip to its
    // name and back.
    for (size_t i = 0; i + 1 < COMMAND_COUNT; ++i) {
        Command back{};
        ASSERT_TRUE(command_from_name(command_name(static_cast<Command>(i)), back));
        EXPECT_EQ(back, static_cast<Command>(i));
    }
}

} // namespace
} // namespace ecusim
