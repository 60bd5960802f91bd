// The command line of the simulated ECU: fault selectors, option values,
// text escapes and scenario files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "options.h"

namespace ecusim {
namespace {

// Which of the requests, in order, a selector picks.
std::string picks(const std::string& selector, const std::vector<Request>& requests) {
    std::string error;
    const auto s = parse_selector(selector, error);
    if (!s) return "error: " + error;
    FaultPlan plan({{FaultKind::BadCheck, *s}});
    std::string out;
    for (const auto& r : requests) out += plan.next(r) ? 'x' : '.';
    return out;
}

TEST(Options, SelectorsCountAllPerCommandAndPerPage) {
    const Request rt{Command::Realtime, 0}, serial{Command::Serial, 0};
    const Request p1{Command::ConfigPage, 1}, p14{Command::ConfigPage, 14};
    const std::vector<Request> seq = {serial, p1, p14, rt, rt, p14, rt, rt};
    struct Case {
        std::string selector, expected;
    };
    const std::vector<Case> cases = {
        {"3", "..x....."},      {"every:3", "..x..x.."},    {"rt", "...xx.xx"},
        {"rt:2", "....x..."},   {"rt:every:2", "....x..x"}, {"page", ".xx..x.."},
        {"page14", "..x..x.."}, {"page14:2", ".....x.."},   {"serial:1", "x......."},
        {"eeprom", "........"}, {"9", "........"},
    };
    for (const auto& c : cases) EXPECT_EQ(picks(c.selector, seq), c.expected) << c.selector;
    for (const char* bad : {"0", "rt:0", "page5", "pages", "rt:every", "every:x", "rt:1:2", ""})
        EXPECT_TRUE(picks(bad, seq).starts_with("error: ")) << bad;
}

ParseResult parse(std::vector<std::string> args) {
    return parse_options(args);
}

TEST(Options, ValuesAreParsedAndWrongOnesNamed) {
    const auto r = parse({"--ready",
                          "--baud",
                          "0",
                          "--turnaround=2.5",
                          "--rt-size",
                          "10",
                          "--seed",
                          "0x10",
                          "--samples",
                          "3",
                          "--duration",
                          "1.5",
                          "--serial",
                          "a/..\\n\\x7E",
                          "--compile-options",
                          "0xff",
                          "--page-size",
                          "14:0",
                          "--silence",
                          "5:250",
                          "--hangup",
                          "7",
                          "--bad-check",
                          "rt:2",
                          "--constant-samples"});
    ASSERT_EQ(r.error, "");
    const Options& o = r.options;
    EXPECT_TRUE(o.ready);
    EXPECT_EQ(o.baud, 0U);
    EXPECT_EQ(o.turnaround, 2'500'000);
    EXPECT_EQ(o.rt_size, 10U);
    EXPECT_TRUE(o.constant_samples);
    EXPECT_EQ(o.seed, 16U);
    EXPECT_EQ(o.samples, 3U);
    EXPECT_EQ(o.duration, 1'500'000'000);
    EXPECT_EQ(o.identity.serial, "a/..\n~");
    EXPECT_EQ(o.identity.compile_options, 0xFF);
    EXPECT_EQ(o.page_size(14), 0U);
    ASSERT_EQ(o.silences.size(), 1U);
    EXPECT_EQ(o.silences[0].after, 5U);
    EXPECT_EQ(o.silences[0].pause, 250'000'000);
    ASSERT_EQ(o.hangups.size(), 1U);
    EXPECT_FALSE(o.hangups[0].pause.has_value()) << "no :MS: for good";
    EXPECT_EQ(o.reply_faults.size(), 1U);

    struct Bad {
        std::vector<std::string> args;
        std::string message_part;
    };
    const std::vector<Bad> bad = {
        {{"--rt-size", "x"}, "--rt-size: expected a whole number from 0 to 1024, got 'x'"},
        {{"--rt-size"}, "--rt-size: needs a value"},
        {{"--ready=1"}, "--ready: takes no value"},
        {{"--frobnicate"}, "unknown option 'frobnicate'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--page-size", "5:10"}, "P a config page"},
        {{"--version-text", "12345678"}, "at most 7 bytes"},
        {{"--serial", "a\\q"}, "unknown escape \\q"},
        {{"--serial", "a\\x4"}, "\\x needs two hexadecimal digits"},
        {{"--silence", "0:5"}, "N a sample count from 1"},
        {{"--turnaround", "-1"}, "expected milliseconds"},
    };
    for (const auto& b : bad) {
        const auto e = parse(b.args);
        EXPECT_NE(e.error.find(b.message_part), std::string::npos)
            << ::testing::PrintToString(b.args) << " gave: " << e.error;
    }
}

TEST(Options, ScenarioFileReadsLikeTheCommandLine) {
    const pt::TempDir tmp("ecusim-options");
    const std::string& dir = tmp.path();
    const std::string path = tmp.file("scenario");
    std::ofstream(path) << "# an ECU that drops out once\n"
                           "\n"
                           "serial   My ECU \\x31  \n"
                           "--bad-check rt:5\n"
                           "ready\n"
                           "silence 100:1500\n";
    auto r = parse({"--rt-size", "9", "--scenario", path, "--rt-size", "12"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.identity.serial, "My ECU 1");
    EXPECT_TRUE(r.options.ready);
    EXPECT_EQ(r.options.reply_faults.size(), 1U);
    EXPECT_EQ(r.options.silences.size(), 1U);
    EXPECT_EQ(r.options.rt_size, 12U) << "later options win";

    std::ofstream(path) << "ready\nrt-size many\n";
    r = parse({"--scenario", path});
    EXPECT_EQ(r.error, path + ":2: --rt-size: expected a whole number from 0 to 1024, got 'many'");
    r = parse({"--scenario", dir + "/missing"});
    EXPECT_NE(r.error.find("cannot read '" + dir + "/missing'"), std::string::npos);
}

TEST(Options, HelpDocumentsEveryOption) {
    const std::string help(help_text());
    for (auto name : option_names())
        EXPECT_NE(help.find("--" + std::string(name) + " "), std::string::npos) << name;
    EXPECT_TRUE(parse({"--help"}).help);
}

} // namespace
} // namespace ecusim
