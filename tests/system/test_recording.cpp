// What ends up in a recording when the built logger talks to the simulated
// ECU: the identity, the pages and every sample the ECU sent; bad checks
// retried and, four in a row, ending the recording; a recording cut short
// by SIGTERM; and hostile serial numbers turned into safe file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "system_support.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

std::string closing_line(const char* state, const std::string& name) {
    return std::string(") ") + state + ": ecu stopped responding, closing yurnlog " + name + "\n\r";
}

std::string creating_line(const std::string& name) {
    return "creating yurnlog " + name + "\n\r";
}

using Recording = SystemTest;

TEST_F(Recording, HoldsTheIdentityThePagesAndEverySampleSent) {
    constexpr int SAMPLES = 300;
    start_ecusim({"--baud", "0", "--ready", "--trace", "--silence", std::to_string(SAMPLES),
                  "--serial", "SYS-42", "--comptime", "2023-11-30 08:15", "--signature",
                  "system test ECU", "--version-text", "2.3.4", "--compile-options", "0xA5"});
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(SAMPLES));

    // The logger is waiting again: the file must be complete without it ending.
    const std::vector<std::string> names = logs();
    ASSERT_EQ(names.size(), 1U);
    const LogFile log = inspect(names[0]);
    ASSERT_GE(log.header_lines.size(), 10U);
    const std::vector<std::string> header(log.header_lines.begin(), log.header_lines.begin() + 10);
    std::smatch t;
    ASSERT_TRUE(std::regex_match(
        header[3], t, std::regex(R"(CurrentTime: (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d))")))
        << header[3];
    EXPECT_EQ(header, (std::vector<std::string>{
                          "# Yurn Log Header, 512 byte", "BlockSize=512", "LogVersion=2", header[3],
                          "Creator=Dravinor 1.5.24 (2014-01-06)", "Version=2.3.4",
                          "SerialNumber=SYS-42", "CompilationTime=2023-11-30 08:15",
                          "Signature=system test ECU", "CompileOptions=000000A5"}));
    EXPECT_EQ(log.name, "SYS-42-" + t[1].str() + "." + t[2].str() + "." + t[3].str() + "-" +
                            t[4].str() + "." + t[5].str() + "." + t[6].str() + ".yurnlog");
    expect_ecusim_pages(log.pages, 15);
    ASSERT_EQ(log.samples.size(), static_cast<size_t>(SAMPLES));
    expect_ecusim_samples(log.samples, 0);
    for (const Sample& s : log.samples) EXPECT_EQ(s.bytes.size(), 75U);
    // The realtime phase has its own time base.
    EXPECT_LT(log.samples.front().timestamp_ms, 1000);

    stop_logger();
    EXPECT_EQ(read_file(work() + "/" + log.name), log.bytes) << "changed after it was closed";
    const std::string stats = stop_ecusim();
    EXPECT_EQ(stat_number(stats, "samples_sent"), SAMPLES);
    EXPECT_EQ(stat_number(stats, "first_sample"), 0);
    EXPECT_EQ(stat_number(stats, "last_sample"), SAMPLES - 1);
    const std::string out = logger_out();
    EXPECT_NE(out.find(creating_line(log.name)), std::string::npos) << out;
    EXPECT_NE(out.find(closing_line("GET_RT", log.name)), std::string::npos) << out;
    EXPECT_EQ(logger_err(), "");
}

// ---------------------------------------------------------- faulty replies

// Faults on chosen replies, and what the logger makes of them: the retry
// messages, and the recordings (pages and samples in each) of the 30 samples
// the ECU sends before it falls silent for good.
struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
    std::string retries; // the logger's whole stderr
    std::vector<size_t> pages;
    std::vector<size_t> samples;
};

std::string retry_lines(const char* which, int count) {
    std::string lines;
    for (int i = 1; i <= count; ++i)
        lines += std::string(which) + " CRC ERROR, retrying; cnt " + std::to_string(i) + "\n\r";
    return lines;
}

std::vector<std::string> bad(const char* cmd, int from, int count) {
    std::vector<std::string> args;
    for (int k = from; k < from + count; ++k) {
        args.push_back("--bad-check");
        args.push_back(std::string(cmd) + ":" + std::to_string(k));
    }
    return args;
}

const FaultCase FAULT_CASES[] = {
    {"OneBadSample", bad("rt", 5, 1), retry_lines("TF1", 1), {15}, {30}},
    {"ThreeBadSamplesInARow", bad("rt", 10, 3), retry_lines("TF1", 3), {15}, {30}},
    {"FourBadSamplesInARowEndTheRecording",
     bad("rt", 10, 4),
     retry_lines("TF1", 3),
     {15, 15},
     {9, 21}},
    {"OneBadPage", bad("page8", 1, 1), retry_lines("TF2", 1), {15}, {30}},
    {"FourBadPagesInARowEndTheRecording",
     bad("page8", 1, 4),
     retry_lines("TF2", 3),
     {2, 15},
     {0, 30}},
    {"OneBadIdentityReply", bad("serial", 1, 1), retry_lines("TF2", 1), {15}, {30}},
    // No recording is opened for an identity that did not come back whole.
    {"FourBadIdentityRepliesInARow", bad("details", 1, 4), retry_lines("TF2", 3), {15}, {30}},
    {"SilentIdentityReply", {"--silent", "signature:1"}, "", {15}, {30}},
    {"SilentPage", {"--silent", "page8:1"}, "", {2, 15}, {0, 30}},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultyReplies : public SystemTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultyReplies, AreRetriedOrEndTheRecording) {
    constexpr int SAMPLES = 30;
    const FaultCase& c = GetParam();
    std::vector<std::string> args{"--baud",  "0",         "--ready",
                                  "--trace", "--silence", std::to_string(SAMPLES)};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    start_ecusim(args);
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(SAMPLES));
    stop_logger();
    EXPECT_EQ(logger_err(), c.retries);

    const std::vector<std::string> names = recordings();
    ASSERT_EQ(names.size(), c.samples.size());
    uint32_t next = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const LogFile log = inspect(names[i]);
        expect_ecusim_pages(log.pages, c.pages[i]);
        EXPECT_EQ(log.samples.size(), c.samples[i]);
        expect_ecusim_samples(log.samples, next);
        next += static_cast<uint32_t>(log.samples.size());
    }
    EXPECT_EQ(stat_number(stop_ecusim(), "samples_sent"), SAMPLES);
}

INSTANTIATE_TEST_SUITE_P(, FaultyReplies, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- termination

TEST_F(Recording, SigtermKeepsEverySampleSent) {
    // At the line's own pace the logger spends nearly all its time waiting
    // for a reply, which is where the signal should find it.
    start_ecusim({"--ready"});
    start_logger(link());
    // Header, pages, and a couple of blocks of samples.
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> names = logs();
        return names.size() == 1 && fs::file_size(work() + "/" + names[0]) >= 8 * 512;
    })) << "no recording under way";
    stop_logger();
    const std::string stats = stop_ecusim();

    const std::vector<std::string> names = logs();
    ASSERT_EQ(names.size(), 1U);
    const LogFile log = inspect(names[0]);
    expect_ecusim_pages(log.pages, 15);
    // The reply awaited when the signal came is still read and stored, and
    // what the block buffer holds is written out: nothing sent is lost.
    ASSERT_EQ(static_cast<long long>(log.samples.size()), stat_number(stats, "samples_sent"));
    expect_ecusim_samples(log.samples, 0);
    EXPECT_EQ(stat_number(stats, "last_sample"), static_cast<long long>(log.samples.size()) - 1);
    EXPECT_EQ(logger_out().find("stopped responding"), std::string::npos) << logger_out();
}

// ----------------------------------------------------------- file names

struct SerialCase {
    const char* name;
    const char* serial; // as ecusim takes it, with its escapes
    const char* prefix; // how the name must begin, where that is fixed
};

const SerialCase SERIAL_CASES[] = {
    {"PathSeparators", "a/../b", ""},
    {"ParentDirectory", "../../x", ""},
    {"OnlyDots", "..", ""},
    {"OneDot", ".", ""},
    {"LeadingDot", ".hidden", ""},
    {"OnlySlashes", "///", ""},
    {"Backslashes", "\\\\..\\\\x", ""},
    {"ControlCharacters", "\\x01\\n\\r\\t\\x1b\\x7f", ""},
    {"HighBytes", "\\xff\\xfe\\xc3\\xa9", ""},
    // The whole field, no room for its NUL; a longer one is no serial at all.
    {"FillsItsField", "AB/DEFGHIJKLM", "AB_DEFGHIJKL-"},
    {"Empty", "", "NOSERIAL-"},
};

void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileSerial : public SystemTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(HostileSerial, GivesASafeNameInTheWorkingDirectory) {
    start_ecusim(
        {"--baud", "0", "--ready", "--trace", "--silence", "5", "--serial", GetParam().serial});
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(5));
    stop_logger();

    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(root())) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"aux", "work"})) << "written outside its folder";
    std::vector<fs::directory_entry> entries(fs::directory_iterator(work()), {});
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(entries[0].is_regular_file());
    const std::string name = entries[0].path().filename();
    EXPECT_LE(name.size(), 40U) << name;
    EXPECT_TRUE(name.ends_with(".yurnlog")) << name;
    EXPECT_NE(name[0], '.') << name;
    EXPECT_TRUE(name.starts_with(GetParam().prefix)) << name;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_TRUE(c >= 0x20 && c < 0x7F && c != '/') << name;
    }
    EXPECT_NE(logger_out().find(creating_line(name)), std::string::npos) << logger_out();
    const LogFile log = inspect(name);
    EXPECT_EQ(log.samples.size(), 5U);
}

INSTANTIATE_TEST_SUITE_P(, HostileSerial, ::testing::ValuesIn(SERIAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A board without a real-time clock boots to the same second on every drive:
// fifty drives (a logger started, recording, stopped each time) give fifty
// files that verify, named in the order of the drives.
TEST_F(Recording, FiftyDrivesAtOneClockSecondGiveFiftyFiles) {
    constexpr int DRIVES = 50;
    start_ecusim({"--baud", "0", "--ready"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(link()); }));
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    std::vector<std::string> order;
    for (int drive = 0; drive < DRIVES; ++drive) {
        SCOPED_TRACE(drive);
        // 1970-01-01 00:00:09, as a board without a clock boots.
        setenv("PELLOMAR_FROZEN_TIME", "9", 1);
        setenv("LD_PRELOAD", FROZEN_CLOCK_SO, 1);
        setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        start_logger(link());
        unsetenv("LD_PRELOAD");
        if (asan) {
            setenv("ASAN_OPTIONS", asan, 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
        // A drive may hold more than one recording on a loaded machine (a
        // reply later than 200 ms ends one); the newest name sorts last.
        const size_t before = logs().size();
        ASSERT_TRUE(wait_until([&] {
            const std::vector<std::string> names = logs();
            return names.size() > before && fs::file_size(work() + "/" + names.back()) >= 8 * 512;
        })) << "drive "
            << drive;
        stop_logger();
        const std::string err = logger_err();
        EXPECT_EQ(err.rfind("clock not set: it says 1970-01-01 00:00:09 UTC, before ", 0), 0U)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        const std::vector<std::string> names = logs();
        EXPECT_NE(logger_out().find(creating_line(names.back())), std::string::npos)
            << logger_out();
        order.push_back(names.back());
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
    const std::vector<std::string> names = logs();
    ASSERT_GE(names.size(), static_cast<size_t>(DRIVES));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_LE(name.size(), 40U);
        EXPECT_NE(name.find("1970.01.01-00.00.09"), std::string::npos);
        const LogFile log = inspect(name);
        EXPECT_EQ(log.header_lines.at(3), "CurrentTime: 1970-01-01 00:00:09");
        if (std::find(order.begin(), order.end(), name) != order.end()) {
            expect_ecusim_pages(log.pages, 15);
        }
    }
}

} // namespace
} // namespace systest
