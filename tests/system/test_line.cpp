// Lines that do not behave, and the files the built logger makes of them:
// bytes after a reply's end flag, a line that hears itself, replies that
// are empty or of the wrong size, an ECU that hangs and then answers every
// request it queued meanwhile, and a logger started with its standard
// descriptors closed. Every record must be the ECU's answer to its own
// request, so each file is read back and held against what ecusim sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "system_support.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

constexpr char NOT_FIT[] = "TF1 REPLY DOES NOT FIT, retrying; cnt 1\n\r";

// The ECU sends 30 samples and then falls silent for good; the logger must
// store each of them once, whole and in order.
struct LineCase {
    const char* name;
    std::vector<std::string> ecusim;
    std::string err; // the logger's whole stderr
    size_t recordings;
};

const LineCase LINE_CASES[] = {
    {"JunkAfterEverySample", {"--trail-junk", "rt"}, "", 1},
    {"JunkAfterTheIdentityAndThePages",
     {"--trail-junk", "serial", "--trail-junk", "signature", "--trail-junk", "page", "--trail-junk",
      "eeprom"},
     "",
     1},
    {"StrayEscapeAfterSomeSamples", {"--trail-esc", "rt:every:7"}, "", 1},
    {"SecondEndFlagAfterSomeReplies",
     {"--trail-end", "rt:every:5", "--trail-end", "details", "--trail-end", "page8"},
     "",
     1},
    {"EmptySample", {"--empty", "rt:5"}, NOT_FIT, 1},
    {"SampleOfAnotherSize", {"--oversize", "rt:9", "--oversize-by", "3"}, NOT_FIT, 1},
    {"LineThatEchoes", {"--echo"}, "", 1},
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class Lines : public SystemTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Lines, GiveOnlyTheEcusOwnAnswers) {
    constexpr int SAMPLES = 30;
    const LineCase& c = GetParam();
    std::vector<std::string> args{"--baud",  "0",         "--ready",
                                  "--trace", "--silence", std::to_string(SAMPLES)};
    args.insert(args.end(), c.ecusim.begin(), c.ecusim.end());
    start_ecusim(args);
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(SAMPLES));
    stop_logger();
    EXPECT_EQ(logger_err(), c.err);

    const std::vector<std::string> names = recordings();
    ASSERT_EQ(names.size(), c.recordings);
    const LogFile log = inspect(names[0]);
    EXPECT_EQ(log.header_lines.at(6), "SerialNumber=ECUSIM-0001");
    EXPECT_EQ(log.header_lines.at(7), "CompilationTime=2024-05-01 12:00");
    EXPECT_EQ(log.header_lines.at(8), "Signature=ecusim simulated ECU v1");
    EXPECT_EQ(log.header_lines.at(5), "Version=1.0.0");
    expect_ecusim_pages(log.pages, 15);
    ASSERT_EQ(log.samples.size(), static_cast<size_t>(SAMPLES));
    expect_ecusim_samples(log.samples, 0);
    for (const Sample& s : log.samples) EXPECT_EQ(s.bytes.size(), 75U) << s.seq();
    EXPECT_EQ(stat_number(stop_ecusim(), "samples_sent"), SAMPLES);
}

INSTANTIATE_TEST_SUITE_P(, Lines, ::testing::ValuesIn(LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

using Line = SystemTest;

// At the line's own pace the ECU hangs for 2 s after 20 samples: the
// request then under way and the identity queries of the waiting logger
// queue up in it, and it answers them all, back to back, when it resumes.
// None of those answers may be taken for the next recording's replies.
TEST_F(Line, AnswersQueuedDuringAStallAreNotTakenForLaterRequests) {
    start_ecusim({"--trace", "--ready", "--stall", "20:2000", "--silence", "60"});
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(60));
    stop_logger();

    const std::vector<std::string> names = recordings();
    ASSERT_EQ(names.size(), 2U);
    const LogFile a = inspect(names[0]);
    const LogFile b = inspect(names[1]);
    expect_ecusim_pages(a.pages, 15);
    EXPECT_EQ(a.samples.size(), 20U);
    expect_ecusim_samples(a.samples, 0);
    EXPECT_EQ(b.header_lines.at(6), "SerialNumber=ECUSIM-0001");
    EXPECT_EQ(b.header_lines.at(7), "CompilationTime=2024-05-01 12:00");
    EXPECT_EQ(b.header_lines.at(8), "Signature=ecusim simulated ECU v1");
    EXPECT_EQ(b.header_lines.at(5), "Version=1.0.0");
    EXPECT_EQ(b.header_lines.at(9), "CompileOptions=0000003F");
    expect_ecusim_pages(b.pages, 15);
    // Sample 20 answered the request that timed out when the ECU hung: it
    // came after the recording had ended and is rightly not in either file.
    EXPECT_EQ(b.samples.size(), 39U);
    expect_ecusim_samples(b.samples, 21);
    for (const LogFile* f : {&a, &b})
        for (const Sample& s : f->samples) EXPECT_EQ(s.bytes.size(), 75U) << s.seq();
    const std::string stats = stop_ecusim();
    EXPECT_EQ(stat_number(stats, "samples_sent"), 60);
    EXPECT_EQ(stat_number(stats, "stall"), 1);
}

// A loopback plug with no ECU behind it, and an ECU whose serial does not
// fit its field: neither is an ECU that can be recorded.
struct NoEcuCase {
    const char* name;
    std::vector<std::string> ecusim;
};

void PrintTo(const NoEcuCase& c, std::ostream* os) {
    *os << c.name;
}

class NotAnEcu : public SystemTest, public ::testing::WithParamInterface<NoEcuCase> {};

TEST_P(NotAnEcu, IsNeverRecorded) {
    std::vector<std::string> args{"--baud", "0", "--ready", "--trace"};
    args.insert(args.end(), GetParam().ecusim.begin(), GetParam().ecusim.end());
    start_ecusim(args);
    start_logger(link());
    // Several idle passes, each asking for the serial in vain.
    ASSERT_TRUE(wait_until([&] {
        const std::string t = ecusim_trace();
        size_t n = 0;
        for (size_t at = t.find("rx serial"); at != std::string::npos;
             at = t.find("rx serial", at + 1))
            ++n;
        return n >= 12;
    })) << ecusim_trace();
    stop_logger();
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(ecusim_trace().find("rx comptime"), std::string::npos);
}

const NoEcuCase NO_ECU_CASES[] = {
    {"LoopbackPlug", {"--echo", "--silent", "every:1"}},
    {"SerialLongerThanItsField", {"--serial", "SERIAL-OF-20-CHARS!!"}},
};

INSTANTIATE_TEST_SUITE_P(, NotAnEcu, ::testing::ValuesIn(NO_ECU_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Started with standard input, output and error closed, the device and the
// log files must not take their numbers: nothing printed lands in a log,
// and the device is opened again after it was unplugged.
TEST_F(Line, StandardDescriptorsClosedAtStartChangeNothing) {
    start_ecusim({"--baud", "0", "--ready", "--trace", "--hangup", "10:300", "--silence", "30"});
    start_logger_with_standard_descriptors_closed(link());
    ASSERT_TRUE(wait_idle_after_silence(30));
    stop_logger();
    const std::vector<std::string> names = logs();
    ASSERT_EQ(names.size(), 2U);
    expect_ecusim_recording(inspect(names[0]), 10, 0);
    expect_ecusim_recording(inspect(names[1]), 20, 10);
    EXPECT_EQ(logger_out(), "");
    EXPECT_EQ(logger_err(), "");
    EXPECT_EQ(stat_number(stop_ecusim(), "hangups"), 1);
}

} // namespace
} // namespace systest
