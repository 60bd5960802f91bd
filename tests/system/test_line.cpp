// Lines and ECUs that differ from ours, and the files the built logger makes
// of them: bytes after a reply's end flag, a line that hears itself, replies
// that are empty or of the wrong size, frames sent twice, identity texts of
// every length, an ECU that hangs and then answers every request it queued
// meanwhile, one whose replies are always refused, two loggers on one
// device, and a logger started with its standard descriptors closed. Every
// record must be the ECU's answer to its own request, so each file is read
// back and held against what ecusim sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "system_support.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

constexpr char NOT_FIT[] = "TF1 REPLY DOES NOT FIT, retrying; cnt 1\n\r";

// The times (ms, ecusim's clock) of the trace's lines that hold `what`.
std::vector<double> request_times(const std::string& trace, const std::string& what) {
    std::vector<double> times;
    for (const std::string& line : pt::split(trace, '\n'))
        if (line.find(what) != std::string::npos)
            times.push_back(std::strtod(line.c_str() + std::strlen("ecusim:"), nullptr));
    return times;
}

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
    // The copy of a page, byte for byte, is the line's echo of it, drained in
    // the quiet window after it; the copy of a sample is skipped while the
    // wait goes on for the answer.
    {"PageAndSampleSentTwice",
     {"--double", "page8:1", "--double", "rt:5", "--double", "rt:every:11"},
     "",
     1},
    // An adapter that sends every frame twice, a few milliseconds apart.
    {"EveryFrameSentTwice", {"--double", "every:1"}, "", 1},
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
    const std::string stats = stop_ecusim();
    EXPECT_EQ(stat_number(stats, "samples_sent"), SAMPLES);
    // None of these lines gives a reason to doubt a page: each is asked once.
    for (const char* page :
         {"1", "10", "8", "14", "0", "2", "4", "15", "3", "12", "13", "17", "6", "7", "eeprom"})
        EXPECT_EQ(stat_number(stats, page), 1) << "page " << page;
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
};

INSTANTIATE_TEST_SUITE_P(, NotAnEcu, ::testing::ValuesIn(NO_ECU_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Identity texts of every length: the header holds each text's first bytes,
// up to its field (13, 17 and 27 bytes; the details block 26, its version
// at 18 to 24 and the compile options at 25), and the name the serial's
// first 12 characters. A longer text is never a reason to refuse the ECU.
struct IdentityCase {
    std::string name;
    std::vector<std::string> ecusim;
    std::string serial, comptime, signature, version, options; // header values
    std::string name_prefix;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.name;
}

// n characters, none that a file name would change, from `first` on.
std::string text_of(size_t n, char first) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const size_t from = static_cast<size_t>(std::strchr(letters, first) - letters);
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(letters[(from + i) % (sizeof letters - 1)]);
    return t;
}

std::vector<IdentityCase> identity_cases() {
    const std::string serial = "ECUSIM-0001", comptime = "2024-05-01 12:00",
                      signature = "ecusim simulated ECU v1";
    std::vector<IdentityCase> cases;
    for (const size_t n : {0, 12, 13, 14, 64, 255}) {
        const std::string s = text_of(n, 'A');
        cases.push_back({"Serial" + std::to_string(n),
                         {"--serial", s},
                         s.substr(0, 13),
                         comptime,
                         signature,
                         "1.0.0",
                         "0000003F",
                         n == 0 ? "NOSERIAL-" : s.substr(0, 12) + "-"});
    }
    for (const size_t n : {0, 16, 17, 18, 64, 255}) {
        const std::string c = text_of(n, 'a');
        cases.push_back({"CompilationTime" + std::to_string(n),
                         {"--comptime", c},
                         serial,
                         c.substr(0, 17),
                         signature,
                         "1.0.0",
                         "0000003F",
                         "ECUSIM-0001-"});
    }
    for (const size_t n : {0, 26, 27, 28, 64, 255}) {
        const std::string g = text_of(n, 'K');
        cases.push_back({"Signature" + std::to_string(n),
                         {"--signature", g},
                         serial,
                         comptime,
                         g.substr(0, 27),
                         "1.0.0",
                         "0000003F",
                         "ECUSIM-0001-"});
    }
    // One byte short of the compile options byte; the whole block; and
    // fourteen bytes more, of which nothing is taken.
    cases.push_back({"Details25",
                     {"--details-size", "25"},
                     serial,
                     comptime,
                     signature,
                     "1.0.0",
                     "00000000",
                     "ECUSIM-0001-"});
    cases.push_back({"Details26",
                     {"--details-size", "26"},
                     serial,
                     comptime,
                     signature,
                     "1.0.0",
                     "0000003F",
                     "ECUSIM-0001-"});
    cases.push_back({"Details40",
                     {"--details-size", "40", "--version-text", "7.6.5.4"},
                     serial,
                     comptime,
                     signature,
                     "7.6.5.4",
                     "0000003F",
                     "ECUSIM-0001-"});
    return cases;
}

class IdentityLength : public SystemTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityLength, IsRecordedWithTheFirstBytesOfEachText) {
    const IdentityCase& c = GetParam();
    std::vector<std::string> args{"--baud", "0", "--ready", "--trace", "--silence", "3"};
    args.insert(args.end(), c.ecusim.begin(), c.ecusim.end());
    start_ecusim(args);
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(3));
    stop_logger();
    EXPECT_EQ(logger_err(), "");
    const std::vector<std::string> names = recordings();
    ASSERT_EQ(names.size(), 1U);
    EXPECT_TRUE(names[0].starts_with(c.name_prefix)) << names[0];
    EXPECT_EQ(names[0].size(), c.name_prefix.size() + 27) << names[0]; // time and .yurnlog
    const LogFile log = inspect(names[0]);
    EXPECT_EQ(log.header_lines[5], "Version=" + c.version);
    EXPECT_EQ(log.header_lines[6], "SerialNumber=" + c.serial);
    EXPECT_EQ(log.header_lines[7], "CompilationTime=" + c.comptime);
    EXPECT_EQ(log.header_lines[8], "Signature=" + c.signature);
    EXPECT_EQ(log.header_lines[9], "CompileOptions=" + c.options);
    expect_ecusim_recording(log, 3, 0);
}

INSTANTIATE_TEST_SUITE_P(, IdentityLength, ::testing::ValuesIn(identity_cases()),
                         [](const auto& info) { return info.param.name; });

// A serial with a line feed in it cannot end the header's line, nor the
// file's name; the serial of the issue that found this is recorded whole.
TEST_F(Line, SerialWithALineFeedIsRecordedWithoutIt) {
    start_ecusim(
        {"--baud", "0", "--ready", "--trace", "--silence", "3", "--serial", "AB\\nLogVersion=9"});
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(3));
    stop_logger();
    const std::vector<std::string> names = recordings();
    ASSERT_EQ(names.size(), 1U);
    EXPECT_TRUE(names[0].starts_with("AB_LogVersio-")) << names[0];
    const LogFile log = inspect(names[0]);
    EXPECT_EQ(log.header_lines.at(2), "LogVersion=2");
    EXPECT_EQ(log.header_lines.at(6), "SerialNumber=AB_LogVersion");
    expect_ecusim_recording(log, 3, 0);
}

// The one recording of an ECU (ecusim with `args` and --trace --ready) that
// falls silent for good after `samples` samples, read back once the logger
// has gone back to waiting and been stopped; ecusim still runs.
class OneRecording : public SystemTest {
  protected:
    LogFile record_until_silence(std::vector<std::string> args, int samples) {
        args.insert(args.end(), {"--trace", "--ready", "--silence", std::to_string(samples)});
        start_ecusim(args);
        start_logger(link());
        EXPECT_TRUE(wait_idle_after_silence(samples));
        stop_logger();
        const std::vector<std::string> names = recordings();
        EXPECT_EQ(names.size(), 1U);
        return names.empty() ? LogFile{} : inspect(names[0]);
    }
};

// At the line's own pace, pages and samples sent twice: every record is
// still the answer to its own request, and no sample is missing.
TEST_F(OneRecording, FramesSentTwiceAtTheLinesPaceShiftNothing) {
    const LogFile log = record_until_silence({"--double", "page8:1", "--double", "page14:1",
                                              "--double", "eeprom:1", "--double", "rt:every:9"},
                                             40);
    expect_ecusim_recording(log, 40, 0);
    // The copies of the pages are the line's echo of them: nothing is asked again.
    EXPECT_EQ(logger_err(), "");
    const std::string stats = stop_ecusim();
    EXPECT_EQ(stat_number(stats, "double"), 7);
}

// An ECU that sends the last identity reply again, late: after the quiet
// window that follows it, when the first page has been asked for, and the
// rest of the pages answered slowly, each after the next request has gone
// out. Every page would be the answer to the one before it; the signs the
// line shows make the logger read them all again, each until two replies
// agree, and the file holds every page as the ECU answered its own request.
TEST_F(OneRecording, LateCopyOfAReplyShiftsNoPage) {
    const LogFile log = record_until_silence(
        {"--baud", "0", "--turnaround", "100", "--double", "details:1", "--double-gap", "40"}, 5);
    // Slow answers: the one asked for when the silence began still came.
    const long long sent = stat_number(stop_ecusim(), "samples_sent");
    ASSERT_GE(sent, 5);
    expect_ecusim_recording(log, static_cast<size_t>(sent), 0);
}

// A steady engine sends the same sample again and again: each is taken at
// the line's pace (here, with no pacing, at once), never held back to see
// whether it was a copy of the one before.
TEST_F(OneRecording, IdenticalSamplesAreTakenAtTheLinesPace) {
    constexpr int SAMPLES = 60;
    const LogFile log = record_until_silence({"--baud", "0", "--constant-samples"}, SAMPLES);
    ASSERT_EQ(log.samples.size(), static_cast<size_t>(SAMPLES));
    for (const Sample& s : log.samples) EXPECT_EQ(s.bytes, log.samples[0].bytes);
    // From one request to the next: the logger's own turn, not the quiet
    // window (30 ms) that a sample held back to look for a copy waits out.
    const std::vector<double> asked = request_times(ecusim_trace(), "rx rt (A0), reply");
    ASSERT_EQ(asked.size(), static_cast<size_t>(SAMPLES));
    std::vector<double> gaps;
    for (size_t i = 1; i < asked.size(); ++i) gaps.push_back(asked[i] - asked[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 15.0) << ecusim_trace();
    EXPECT_EQ(logger_err(), "");
}

// Samples each followed back to back by a copy: the next request waits for
// the copy to pass, and its sample's timestamp is when it went out. The
// timestamps step as the requests reached the ECU.
TEST_F(OneRecording, DoubledSampleLeavesTheNextTimestampTrue) {
    constexpr int SAMPLES = 24;
    const LogFile log =
        record_until_silence({"--double", "rt:every:3", "--double-gap", "0"}, SAMPLES);
    // The copies hold the silence back: a request may still be answered.
    const long long sent = stat_number(stop_ecusim(), "samples_sent");
    ASSERT_GE(sent, SAMPLES);
    ASSERT_EQ(log.samples.size(), static_cast<size_t>(sent));
    expect_ecusim_samples(log.samples, 0);
    // The request that each sample answers, by its number.
    const std::vector<double> asked = request_times(ecusim_trace(), "rx rt (A0), reply");
    ASSERT_GE(asked.size(), log.samples.size());
    size_t off = 0;
    for (size_t i = 1; i < log.samples.size(); ++i) {
        const double file_ms =
            static_cast<double>(log.samples[i].timestamp_ms - log.samples[i - 1].timestamp_ms);
        const double line_ms = asked[i] - asked[i - 1];
        if (std::abs(file_ms - line_ms) > 20) ++off;
    }
    // A loaded machine may hold up the odd one; behind every copy, all were.
    EXPECT_LE(off, log.samples.size() / 4) << ecusim_trace();
}

// An ECU that answers every request, with replies that are never taken: the
// console says why, once, and not that the ECU is offline; the retry lines
// are not repeated at every pass either.
struct RefusedCase {
    const char* name;
    std::vector<std::string> ecusim;
    std::string reason, retry;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedReplies : public SystemTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedReplies, AreToldOnceWithTheirReason) {
    const RefusedCase& c = GetParam();
    std::vector<std::string> args{"--baud", "0", "--ready", "--trace"};
    args.insert(args.end(), c.ecusim.begin(), c.ecusim.end());
    start_ecusim(args);
    start_logger(link());
    ASSERT_TRUE(wait_until([&] { return count(ecusim_trace(), "rx serial") >= 16; }))
        << ecusim_trace();
    stop_logger();
    EXPECT_TRUE(logs().empty());
    const std::string out = logger_out();
    EXPECT_EQ(count(out, "IDLE: "), 1U) << out;
    EXPECT_EQ(count(out, ") IDLE: ecu answers, but its reply is not taken: " + c.reason + "\n\r"),
              1U)
        << out;
    EXPECT_EQ(logger_err(), c.retry + "1\n\r" + c.retry + "2\n\r" + c.retry + "3\n\r");
}

const RefusedCase REFUSED_CASES[] = {
    // Each pass starts on a line in doubt, so the frame after it makes a
    // stale reply (a copy alone would be the line's echo: drained).
    {"SerialAlwaysFollowedByAnotherFrame",
     {"--double", "serial", "--trail-junk", "serial"},
     "another frame followed it on the line",
     "TF2 STALE REPLY, retrying; cnt "},
    {"SerialAlwaysWithABadCheck",
     {"--bad-check", "serial"},
     "its check did not match",
     "TF2 CRC ERROR, retrying; cnt "},
};

INSTANTIATE_TEST_SUITE_P(, RefusedReplies, ::testing::ValuesIn(REFUSED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A recording ended by exchanges that got no reply says that the ECU
// stopped responding, though a reply was refused before them.
TEST_F(Line, RecordingEndedBySilenceAfterAnEmptySampleSaysSo) {
    start_ecusim({"--baud", "0", "--ready", "--empty", "rt:10", "--silent", "rt:11"});
    start_logger(link());
    ASSERT_TRUE(wait_until([&] { return logs().size() >= 2; }));
    stop_logger();
    const std::vector<std::string> names = recordings();
    const std::string out = logger_out();
    EXPECT_NE(out.find(") GET_RT: ecu stopped responding, closing yurnlog " + names[0] + "\n\r"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, "reply not taken"), 0U) << out;
    expect_ecusim_recording(inspect(names[0]), 9, 0);
}

// A recording that ends on a refused reply says so, and why, rather than
// that the ECU stopped responding.
TEST_F(Line, RecordingEndedByARefusedReplySaysWhy) {
    start_ecusim({"--baud", "0", "--ready", "--bad-check", "page14"});
    start_logger(link());
    ASSERT_TRUE(wait_until([&] { return logs().size() >= 2; }));
    stop_logger();
    const std::vector<std::string> names = recordings();
    const std::string out = logger_out();
    EXPECT_EQ(count(out, "stopped responding"), 0U) << out;
    EXPECT_NE(out.find(") GET_CONFIG: ecu reply not taken (its check did not match), closing "
                       "yurnlog " +
                       names[0] + "\n\r"),
              std::string::npos)
        << out;
    expect_ecusim_pages(inspect(names[0]).pages, 3);
}

// A second logger started on a device the first is using: it says so once,
// sends nothing while it waits, and takes the device when the first ends.
TEST_F(Line, SecondLoggerOnABusyDeviceWaitsQuietlyUntilItIsFree) {
    start_ecusim({"--baud", "0", "--ready", "--trace"});
    start_logger(link());
    ASSERT_TRUE(wait_until([&] { return logs().size() == 1; }));
    const std::string busy_dir = root() + "/second";
    fs::create_directory(busy_dir);
    pt::Process second({PELLOMAR_BIN, link()}, pt::ProcessOptions().in(busy_dir).output_to(
                                                   busy_dir + "/out", busy_dir + "/err"));
    const std::string in_use = "ECU device " + link() +
                               " is in use by another program (another logger?); waiting until it "
                               "is free\n";
    ASSERT_TRUE(wait_until([&] { return read_file(busy_dir + "/err") == in_use; }))
        << read_file(busy_dir + "/err");
    // The first logger goes on alone for a good while: every request the ECU
    // hears is its own, and none of them an identity query.
    const auto samples_now = [&] { return count(ecusim_trace(), "rx rt"); };
    const size_t before = samples_now();
    ASSERT_TRUE(wait_until([&] { return samples_now() >= before + 500; }));
    EXPECT_EQ(count(ecusim_trace(), "rx serial"), 1U);
    stop_logger();
    const std::vector<std::string> first = recordings();
    ASSERT_EQ(first.size(), 1U);
    const LogFile a = inspect(first[0]);
    expect_ecusim_pages(a.pages, 15);
    expect_ecusim_samples(a.samples, 0);

    // Free now: the second logger takes it and records.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : fs::directory_iterator(busy_dir))
            if (e.path().extension() == ".yurnlog") return true;
        return false;
    }));
    second.send(SIGTERM);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(read_file(busy_dir + "/err"),
              in_use + "ECU device " + link() + " is free now; taken\n");
    EXPECT_EQ(count(read_file(busy_dir + "/out"), "IDLE: ecu not responding"), 0U);
}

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
