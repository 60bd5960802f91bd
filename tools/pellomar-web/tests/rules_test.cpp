// The decisions on outside input, case by case: ranges, addresses, names
// and keys, each expectation written out from HTTP's and the logger's rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http_rules.h"

namespace pellomar_web {
namespace {

// Feeds written-out inputs to parse_range, parse_listen, is_recording_name and same_key and
// compares each answer with the one expected. Ranges and addresses go through tables whose rows
// hold input and expectation together; names and keys go through lists of good and bad strings.
// The cases share no state, so they can run in any order. Each check prints its input on failure,
// which tells the row.
struct RangeCase {
    const char* header;
    uint64_t size;
    std::optional<ByteRange> expected; // none: served whole
};

// Both ends of a range are counted, so 0-9 is ten bytes, and an end past the file is clipped:
// 90-500 of 100 bytes gives 10 from 90.
TEST(Rules, RangeHeaders) {
    const RangeCase cases[] = {
        {"bytes=0-9", 100, ByteRange{0, 10, false}},
        {"bytes=90-", 100, ByteRange{90, 10, false}},
        {"bytes=90-500", 100, ByteRange{90, 10, false}},
        {"bytes=-10", 100, ByteRange{90, 10, false}},
        {"bytes=-500", 100, ByteRange{0, 100, false}},
        {"bytes=100-", 100, ByteRange{0, 0, true}},
        {"bytes=-0", 100, ByteRange{0, 0, true}},
        {"bytes=0-", 0, ByteRange{0, 0, true}},
        {"bytes=5-4", 100, std::nullopt},
        {"bytes=0-1,5-6", 100, std::nullopt},
        {"bytes=a-", 100, std::nullopt},
        {"bytes=-", 100, std::nullopt},
        {"bytes=+1-2", 100, std::nullopt},
        {"bytes=99999999999999999999-", 100, std::nullopt},
        {"items=0-1", 100, std::nullopt},
    };
    for (const RangeCase& c : cases) {
        const auto r = parse_range(c.header, c.size);
        // Must stop the test on a mismatch: the lines below dereference c.expected whenever r
        // holds a value.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.header;
        if (!r) continue;
        EXPECT_EQ(r->unsatisfiable, c.expected->unsatisfiable) << c.header;
        // The zeros in the unsatisfiable rows are fillers, so first and length are not compared
        // for them.
        if (r->unsatisfiable) continue;
        EXPECT_EQ(r->first, c.expected->first) << c.header;
        EXPECT_EQ(r->length, c.expected->length) << c.header;
    }
}

TEST(Rules, ListenAddressesAndLoopback) {
    const struct {
        const char* text;
        bool valid;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8080", true, true},
        {"127.1.2.3:80", true, true},
        {"0.0.0.0:8080", true, false},
        {"192.168.4.1:8080", true, false},
        {"[::1]:8080", true, true},
        {"[::]:8080", true, false},
        {"[::ffff:127.0.0.1]:80", true, false},
        {"localhost:8080", false, false},
        {"127.0.0.1", false, false},
        {"127.0.0.1:65536", false, false},
        {"127.0.0.1:-1", false, false},
        {"[::1:8080", false, false},
    };
    for (const auto& c : cases) {
        // Fresh for each row, so a text found in it after a refusal comes from that very call.
        std::string error;
        const auto l = parse_listen(c.text, error);
        ASSERT_EQ(l.has_value(), c.valid) << c.text;
        if (l)
            EXPECT_EQ(l->loopback, c.loopback) << c.text;
        else
            EXPECT_FALSE(error.empty()) << c.text;
    }
}

TEST(Rules, RecordingNames) {
    for (const char* good : {"ECUSIM-0001-2027.01.04-10.00.00.yurnlog",
                             "NOSERIAL-2014.03.05-14.07.09-2.yurnlog", "a.yurnlog", "A_b.yurnlog"})
        EXPECT_TRUE(is_recording_name(good)) << good;
    // Longer than MAX_NAME by the eight characters of the suffix, with nothing else wrong in it.
    const std::string long_name = std::string(MAX_NAME, 'a') + ".yurnlog";
    // The name with a zero byte is built with its length, 11, as a plain literal would end at that
    // byte and test "a" instead.
    for (const std::string& bad :
         {std::string(".yurnlog"), std::string(".Pellomar-order"), std::string(".x.yurnlog"),
          std::string("../x.yurnlog"), std::string("a/b.yurnlog"), std::string("a..b.yurnlog"),
          std::string("-a.yurnlog"), std::string("a b.yurnlog"), std::string("a%2e.yurnlog"),
          std::string("a.yurnlog.csv"), std::string("a\0b.yurnlog", 11),
          std::string("\xc3\xa9.yurnlog"), long_name})
        EXPECT_FALSE(is_recording_name(bad)) << bad;
}

TEST(Rules, KeysMatchWholeAndOnlyWhole) {
    // The wrong keys are empty, one character short, one too long, and different in the first or
    // the last character alone.
    const std::string key = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(same_key(key, key));
    // Each wrong key written out: GCC 12 at -O3 takes "1" + key.substr(1)
    // for an overlapping copy (-Wrestrict), wrongly.
    for (const std::string& wrong : {std::string(), std::string("0123456789abcdef0123456789abcde"),
                                     std::string("0123456789abcdef0123456789abcdef0"),
                                     std::string("1123456789abcdef0123456789abcdef"),
                                     std::string("0123456789abcdef0123456789abcde0")})
        EXPECT_FALSE(same_key(wrong, key)) << wrong;
    EXPECT_FALSE(same_key("", "")); // no key is never the key
}

} // namespace
} // namespace pellomar_web
