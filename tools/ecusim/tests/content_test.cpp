// What the logger takes out of each reply of the simulated ECU: it never
// passes on a body's last byte, and its callers drop a fixed number more, so
// the bodies are checked here the way the logger cuts them.
#include <gtest/gtest.h>

#include <string>

#include "content.h"
#include "faults.h"
#include "options.h"
#include "sim.h"

namespace ecusim {
namespace {

// The part of a body the logger keeps: all but the last `dropped` bytes.
Bytes kept(const Bytes& body, size_t dropped) {
    // The count differs by command in the tests below: identity bodies lose 2 bytes, config pages
    // 3, EEPROM pages and samples 1.
    EXPECT_GE(body.size(), dropped);
    return Bytes(body.begin(), body.end() - static_cast<std::ptrdiff_t>(dropped));
}

// Builds the expected text field: resize pads a short text with NULs up to `field`, and would cut
// a longer one to that length.
Bytes text_bytes(std::string s, size_t field) {
    s.resize(field, '\0');
    return Bytes(s.begin(), s.end());
}

TEST(Content, IdentityFieldsArriveWhole) {
    Identity id;
    id.serial = "SN/../x\n";
    id.comptime = "2014-01-06 10:00";
    id.signature = "sig";
    id.details = "d";
    id.version = "1234567"; // fills its 7 bytes, no NUL
    id.compile_options = 0xA5;
    EXPECT_EQ(kept(identity_body(Command::Serial, id), 2), text_bytes(id.serial, SERIAL_FIELD));
    EXPECT_EQ(kept(identity_body(Command::CompTime, id), 2),
              text_bytes(id.comptime, COMPTIME_FIELD));
    EXPECT_EQ(kept(identity_body(Command::Signature, id), 2),
              text_bytes(id.signature, SIGNATURE_FIELD));
    // The details reply packs three values into one body: text from offset 0 with a NUL at 17, the
    // version in bytes 18 to 24 and the compile options in byte 25.
    const Bytes details = kept(identity_body(Command::Details, id), 2);
    // An assert, because the lines below index up to byte 25 and must not run on a shorter body.
    ASSERT_EQ(details.size(), DETAILS_FIELD);
    EXPECT_EQ(details[0], 'd');
    EXPECT_EQ(details[17], 0);
    EXPECT_EQ(std::string(details.begin() + 18, details.begin() + 25), "1234567");
    EXPECT_EQ(details[25], 0xA5);
}

TEST(Content, TextThatDoesNotFitGoesOutWholeWithItsNul) {
    Identity id;
    id.serial = std::string(13, 'S'); // 13 characters leave no room for the NUL
    Bytes expected(13, 'S');
    expected.push_back(0);
    // The two dropped bytes come after the NUL, so the body has to be 16 bytes long: 13
    // characters, the NUL and 2 more.
    EXPECT_EQ(kept(identity_body(Command::Serial, id), 2), expected);
}

TEST(Content, PagesHaveTheirSizeAndPattern) {
    for (uint8_t p : CONFIG_PAGES) {
        const size_t size = default_page_size(p);
        // With at least one byte, reading data[0] below is valid for each page.
        ASSERT_GE(size, 1U);
        ASSERT_LE(size, 250U);
        const Bytes data = kept(config_page_body(p, size), 3);
        ASSERT_EQ(data.size(), size) << "page " << unsigned{p};
        EXPECT_EQ(data[0], p);
        if (size > 1) {
            EXPECT_EQ(data[1], size & 0xFF);
        }
        // From offset 2 a byte is the page size plus its own offset, cut to 8 bits: in a page of
        // 250 bytes, offset 6 gives 256 and so 0.
        for (size_t i = 2; i < size; ++i) ASSERT_EQ(data[i], (size + i) & 0xFF);
    }
    // A page of size 0 still has its three trailing bytes, and nothing is left once they are
    // dropped.
    EXPECT_EQ(kept(config_page_body(7, 0), 3), Bytes{});
    const Bytes eeprom = kept(eeprom_page_body(12), 1);
    ASSERT_EQ(eeprom.size(), EEPROM_PAGE_SIZE);
    EXPECT_EQ(eeprom[0], 12);
    EXPECT_EQ(eeprom[1], 0xEE);
    // The pattern wraps at 8 bits: 238 + 63 = 301, which leaves 45.
    EXPECT_EQ(eeprom[63], (0xEE + 63) & 0xFF);
}

TEST(Content, SamplesCarryTheirNumberAndTheSameSeedGivesTheSameBytes) {
    // 255 and 256 straddle a carry into the next byte, and 0x01020304 has a different value in
    // each byte, so a wrong byte order shows up.
    for (uint32_t seq : {0U, 1U, 255U, 256U, 0x01020304U}) {
        const Bytes s = kept(sample_body(7, seq, DEFAULT_RT_SIZE), 1);
        ASSERT_EQ(s.size(), DEFAULT_RT_SIZE);
        // The number is big-endian. The bytes are widened to uint32_t first so that the shift by
        // 24 cannot reach the sign bit of an int.
        EXPECT_EQ((uint32_t{s[0]} << 24) | (uint32_t{s[1]} << 16) | (uint32_t{s[2]} << 8) | s[3],
                  seq);
        EXPECT_EQ(s[11], seq & 0xFF);                           // counter
        // The ramp climbs 64 per sample and wraps after 1024 samples; sample 256 gives 16384.
        EXPECT_EQ(((s[12] << 8) | s[13]), (seq * 64) & 0xFFFF); // ramp
        for (size_t i = 17; i < s.size(); ++i) ASSERT_EQ(s[i], (seq + i) & 0xFF);
        const unsigned rpm = (s[4] << 8) | s[5];
        EXPECT_GE(rpm, 800U);
        EXPECT_LE(rpm, 4900U);
    }
    EXPECT_EQ(sample_data(7, 42, 75), sample_data(7, 42, 75));
    EXPECT_NE(sample_data(7, 42, 75), sample_data(8, 42, 75)) << "the seed moves the noise";
    // Sample 42 is 00 00 00 2A on the wire, so a cut to three bytes loses the only one that is not
    // zero.
    EXPECT_EQ(sample_data(7, 42, 3), Bytes({0, 0, 0})) << "a short sample keeps the leading bytes";
    EXPECT_EQ(sample_data(7, 42, 200).size(), 200U);
}

TEST(Content, RpmMovesSlowlyLikeAnEngine) {
    // `lo` starts at the largest 16-bit value and `hi` at 0, so the first sample replaces both.
    unsigned lo = 65535, hi = 0, prev = 0;
    for (uint32_t seq = 0; seq < 1200; ++seq) {
        const Bytes s = sample_data(1, seq, 6);
        const unsigned rpm = (s[4] << 8) | s[5];
        if (seq) {
            // The casts to int let a falling rpm give a small negative step; unsigned subtraction
            // would wrap to a huge one.
            EXPECT_LT(std::abs(int(rpm) - int(prev)), 60) << "at sample " << seq;
        }
        lo = std::min(lo, rpm);
        hi = std::max(hi, rpm);
        prev = rpm;
    }
    // A constant rpm would pass the step check, so the 1200 samples must also come close to both
    // ends of the 800 to 4900 range.
    EXPECT_LT(lo, 900U);
    EXPECT_GT(hi, 4700U);
}

TEST(Content, FaultsShapeTheWireBytes) {
    const Bytes body = config_page_body(13, 4); // 4 data + 3 trailer
    const size_t t = trailer_size(Command::ConfigPage);
    // Folds fault kinds into the bit set reply_frame takes, where the enum value of a kind is its
    // bit number.
    auto set = [](std::initializer_list<FaultKind> ks) {
        unsigned s = 0;
        for (auto k : ks) s |= 1U << static_cast<unsigned>(k);
        return s;
    };
    EXPECT_EQ(reply_frame(body, t, 0, 9), encode_frame(body));
    // An empty body leaves the CRC at its start value 0xFFFF, so the frame is just those two check
    // bytes and the end flag.
    EXPECT_EQ(reply_frame(body, t, set({FaultKind::Empty}), 9), (Bytes{0xFF, 0xFF, 0x7E}));
    Bytes big = body;
    // The filler goes between the data and the trailer, so the trailer still ends the body: 4 + 9
    // + 3 = 16 bytes.
    big.insert(big.begin() + 4, 9, FILLER);
    EXPECT_EQ(reply_frame(body, t, set({FaultKind::Oversize}), 9), encode_frame(big));
    Bytes trailing = encode_frame(body, 0xFFFF);
    // The stray escape and the second flag follow the frame's own end flag and are sent raw.
    trailing.push_back(0x7D);
    trailing.push_back(0x7E);
    EXPECT_EQ(reply_frame(body, t,
                          set({FaultKind::BadCheck, FaultKind::TrailEsc, FaultKind::TrailEnd}), 9),
              trailing);
}

TEST(Content, RepliesFollowTheOptions) {
    Options o;
    o.page_sizes[3] = 5;
    o.rt_size = 10;
    o.identity.serial = "X";
    EXPECT_EQ(reply_body({Command::ConfigPage, 3}, o, 0).size(), 5U + 3U);
    // Only page 3 was given a size, so page 4 falls back to its default.
    EXPECT_EQ(reply_body({Command::ConfigPage, 4}, o, 0).size(), default_page_size(4) + 3U);
    EXPECT_EQ(reply_body({Command::Realtime, 0}, o, 9), sample_body(o.seed, 9, 10));
    EXPECT_EQ(reply_body({Command::Serial, 0}, o, 0)[0], 'X');
    EXPECT_TRUE(reply_body({Command::Unknown, 0}, o, 0).empty());
    o.constant_samples = true;
    // With constant samples the sequence number 9 is ignored and the reply is that of sample 0.
    EXPECT_EQ(reply_body({Command::Realtime, 0}, o, 9), sample_body(o.seed, 0, 10));
}

} // namespace
} // namespace ecusim

namespace ecusim {
namespace {

// The drive, read at the offsets channels/ecusim.toml gives (big-endian).
struct Drive {
    unsigned rpm, coolant_c, throttle, map_dkpa, battery_dv, afr_d, gear;
    // Signed, unlike the fields above, because its byte is read as an int8_t.
    int advance;
    bool warmup, accel, fuel_cut;
};

// The initialisers follow the declaration order of Drive, so fields and values must be moved
// together. Coolant is sent with an offset of 40: a raw 60 means 20 degrees. Byte 16 packs the
// flags in bits 1 to 3 and the gear in bits 4 to 6: 0x3A reads as gear 3 with warmup and fuel_cut
// set and accel clear.
Drive drive_at(uint32_t seq) {
    const Bytes s = sample_data(1, seq, DEFAULT_RT_SIZE);
    return {unsigned(s[4] << 8 | s[5]),
            unsigned(s[6] - 40),
            s[7],
            unsigned(s[8] << 8 | s[9]),
            s[10],
            s[14],
            unsigned(s[16] >> 4 & 7),
            static_cast<int8_t>(s[15]),
            (s[16] & 2) != 0,
            (s[16] & 4) != 0,
            (s[16] & 8) != 0};
}

TEST(Content, TheSamplesCarryAPlausibleDrive) {
    constexpr uint32_t samples = 23 * 60 * 20; // twenty minutes at the wire's pace
    unsigned last_coolant = 0, gears_seen = 0, cuts = 0, full_throttle = 0;
    for (uint32_t seq = 0; seq < samples; ++seq) {
        const Drive d = drive_at(seq);
        ASSERT_GE(d.rpm, 800U) << seq;
        ASSERT_LE(d.rpm, 4900U) << seq;
        // The coolant only warms (by whole degrees), from a cold start.
        if (seq == 0) {
            EXPECT_EQ(d.coolant_c, 20U);
            EXPECT_TRUE(d.warmup);
        }
        // The + 1 tolerates a reading one degree below the one before it; a larger drop ends the
        // test.
        ASSERT_GE(d.coolant_c + 1, last_coolant) << seq;
        last_coolant = d.coolant_c;
        EXPECT_EQ(d.warmup, d.coolant_c < 70) << seq;
        // One bit per gear. The comparison after the loop is for equality, so a missing gear fails
        // it and so does a 6 or 7, which the three-bit field could hold.
        gears_seen |= 1U << d.gear;
        // Throttle, pressure and mixture move together.
        if (d.throttle >= 85) {
            ++full_throttle;
            EXPECT_GE(d.map_dkpa, 900U) << seq;
            EXPECT_LE(d.afr_d, 130U) << seq;
        }
        if (d.throttle == 0 && d.gear == 0) {
            EXPECT_LE(d.map_dkpa, 360U) << seq;
        }
        if (d.fuel_cut) {
            ++cuts;
            EXPECT_EQ(d.throttle, 0U) << seq;
            EXPECT_GT(d.gear, 0U) << seq;
            EXPECT_GE(d.afr_d, 200U) << seq;
        }
        EXPECT_GE(d.battery_dv, 115U) << seq;
        EXPECT_LE(d.battery_dv, 147U) << seq;
        EXPECT_GE(d.advance, 0) << seq;
        EXPECT_LE(d.advance, 40) << seq;
    }
    EXPECT_GE(last_coolant, 85U) << "warm after twenty minutes";
    EXPECT_EQ(gears_seen, 0b111111U) << "neutral and gears 1 to 5";
    // Without a fuel cut or a wide open throttle in the run, the checks inside those branches
    // would pass without having looked at a sample.
    EXPECT_GT(cuts, 0U);
    EXPECT_GT(full_throttle, 0U);
    EXPECT_FALSE(drive_at(23 * 20).warmup && drive_at(23 * 60 * 15).warmup);
}

} // namespace
} // namespace ecusim
