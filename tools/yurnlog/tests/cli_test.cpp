// Tests of the three commands through the built binary: what a user sees
// on standard output and standard error, and the exit status, on good,
// damaged and unreadable files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace yurnlog::testing {
namespace {

std::string csv_rows(const std::vector<KeptSample>& samples, std::size_t width) {
    std::string s = "timestamp_ms";
    for (std::size_t i = 0; i < width; ++i) s += ",b" + std::to_string(i);
    s += "\n";
    for (const KeptSample& k : samples) {
        s += std::to_string(k.timestamp_ms);
        for (std::size_t i = 0; i < width; ++i) {
            s += ',';
            if (i < k.bytes.size()) s += std::to_string(k.bytes[i]);
        }
        s += "\n";
    }
    return s;
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(good, good_log());
        auto b = good_log();
        b[at(4, 10 + 7)] ^= 0x01; // wrong check in block 4: samples 4 to 8 are lost
        write_file(bad, b);
    }
    RunResult run(const std::vector<std::string>& args) { return run_yurnlog(args); }

    TempDir dir;
    std::string good = dir.file("good.yurnlog");
    std::string bad = dir.file("bad.yurnlog");
    const std::string good_summary =
        good + ": OK: 8 blocks; records: 14 config page, 1 EEPROM page, 20 timestamp, 20 "
               "realtime; 20 samples of 75 bytes, 0 to 950 ms";
};

TEST_F(Cli, VerifyPrintsOneLinePerSoundFileAndExitsZero) {
    const auto r = run({"verify", good, good});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, good_summary + "\n" + good_summary + "\n");
    EXPECT_EQ(r.err, "");
}

// A name that begins with '-' is a file after "--", as `yurnlog verify --
// *.yurnlog` needs it to be.
TEST_F(Cli, FileNamesAfterDoubleDashAreFiles) {
    write_file(dir.file("-dash.yurnlog"), good_log());
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.file(""));
    const auto with = run({"verify", "--", "-dash.yurnlog"});
    const auto without = run({"verify", "-dash.yurnlog"});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(with.status, 0) << with.out << with.err;
    EXPECT_EQ(with.out.rfind("-dash.yurnlog: OK: 8 blocks", 0), 0U) << with.out;
    EXPECT_EQ(without.status, 2);
}

TEST_F(Cli, VerifyPrintsEachDefectThenTheFileLineAndExitsOne) {
    const auto r = run({"verify", good, bad});
    EXPECT_EQ(r.status, 1);
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3U) << r.out;
    EXPECT_EQ(out[0], good_summary);
    EXPECT_TRUE(
        out[1].starts_with(bad + ": block 4 (offset 2048): record at offset 2058: check 0x"))
        << out[1];
    EXPECT_EQ(out[2], bad +
                          ": 1 defect: 8 blocks; records: 14 config page, 1 EEPROM page, 16 "
                          "timestamp, 15 realtime; 15 samples of 75 bytes, 0 to 950 ms; left out: "
                          "1 damaged sample, the rest of 1 block after damage");
}

TEST_F(Cli, VerifyGoesOnPastAnUnreadableFileAndExitsTwo) {
    const std::string missing = dir.file("missing.yurnlog");
    const auto r = run({"verify", missing, bad, good});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "yurnlog verify: " + missing + ": cannot open: No such file or directory\n");
    ASSERT_EQ(lines(r.out).size(), 3U) << r.out;
    EXPECT_EQ(lines(r.out).back(), good_summary);
}

TEST_F(Cli, VerifyOfAFileThatIsNotALog) {
    const std::string empty = dir.file("empty.yurnlog");
    write_file(empty, {});
    const auto r = run({"verify", empty});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, empty + ": empty file (0 bytes): not a yurnlog file\n" + empty +
                         ": 1 defect: not a yurnlog file\n");
}

TEST_F(Cli, UsageErrorsExitTwoWithAHint) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"verify"}, "yurnlog verify: no file given\nTry 'yurnlog verify --help'.\n"},
        {{"verify", "--fast", "x"},
         "yurnlog verify: unknown option '--fast'\nTry 'yurnlog verify --help'.\n"},
        {{"dump", "a", "b"}, "yurnlog dump: expected one file\nTry 'yurnlog dump --help'.\n"},
        {{"csv", "x", "--out"},
         "yurnlog csv: option '--out' needs a file name\nTry 'yurnlog csv --help'.\n"},
        {{"csv", "--brief", "x"},
         "yurnlog csv: unknown option '--brief'\nTry 'yurnlog csv --help'.\n"},
        {{"check", "x"}, "yurnlog: unknown command 'check'\nTry 'yurnlog --help'.\n"},
    };
    for (const Case& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    const auto bare = run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.err.starts_with("Usage: yurnlog COMMAND"));
}

TEST_F(Cli, HelpForEachCommandAndVersion) {
    for (const std::string command : {"verify", "dump", "csv"}) {
        const auto r = run({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("Usage: yurnlog " + command + " ")) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    }
    const auto main_help = run({"--help"});
    EXPECT_EQ(main_help.status, 0);
    EXPECT_TRUE(main_help.out.starts_with("Usage: yurnlog COMMAND"));
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("yurnlog ")) << version.out;
}

TEST_F(Cli, DumpShowsTheHeaderThenEveryRecord) {
    const auto r = run({"dump", good});
    EXPECT_EQ(r.status, 0);
    const auto out = lines(r.out);
    // Header title, nine fields, column names, 55 records, summary.
    ASSERT_EQ(out.size(), 1U + 9 + 1 + 55 + 1) << r.out;
    EXPECT_EQ(out[0], "header (block 0, offset 0):");
    EXPECT_EQ(out[3], "  CurrentTime      2014-02-03 04:05:06");
    EXPECT_EQ(out[9], "  CompileOptions   0000003F");
    EXPECT_TRUE(out[11].starts_with(
        "     1        512  config page 5, index 1           61  ok     01 00 00"))
        << out[11];
    EXPECT_TRUE(out[25].starts_with(
        "     3       1536  EEPROM page (5, index 30)        65  ok     1e ee ee"))
        << out[25];
    EXPECT_EQ(out[26],
              "     3       1607  timestamp 0 ms                    4  ok     00 00 00 00");
    EXPECT_TRUE(out[27].starts_with(
        "     3       1617  realtime, 75 sample bytes        78  ok     00 00 01 00 07 0e"));
    EXPECT_EQ(out.back(), good_summary);
}

TEST_F(Cli, DumpBriefLeavesOutTheBytesAndShowsDefectsWhereTheyAre) {
    const auto r = run({"dump", "--brief", bad});
    EXPECT_EQ(r.status, 1);
    const auto out = lines(r.out);
    const auto damaged = std::find_if(out.begin(), out.end(), [](const std::string& l) {
        return l.find("damaged") != std::string::npos;
    });
    ASSERT_NE(damaged, out.end()) << r.out;
    EXPECT_EQ(*damaged, "     4       2058  kind 0x07, damaged               78  BAD");
    EXPECT_TRUE((damaged + 1)->starts_with(bad + ": block 4 (offset 2048): record at offset 2058"));
    EXPECT_EQ(*(damaged + 2), "     5       2560  timestamp 450 ms                  4  ok");
}

TEST_F(Cli, CsvGivesOneRowPerSample) {
    const auto r = run({"csv", good});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, csv_rows(good_samples(), SAMPLE_SIZE));
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, CsvLeavesOutDamagedSamplesAndCountsThemOnStderr) {
    const std::string out = dir.file("bad.csv");
    const auto r = run({"csv", "--out", out, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto expected = good_samples();
    expected.erase(expected.begin() + 4, expected.begin() + 9);
    EXPECT_EQ(read_file(out), csv_rows(expected, SAMPLE_SIZE));
    const auto err = lines(r.err);
    ASSERT_EQ(err.size(), 2U) << r.err;
    EXPECT_TRUE(err[0].starts_with(bad + ": block 4 (offset 2048): record at offset 2058"));
    EXPECT_EQ(err[1], bad + ": 15 samples written; left out: 1 damaged sample, the rest of 1 "
                            "block after damage");
}

TEST_F(Cli, CsvIsAsWideAsTheLongestSample) {
    fixtures::LogBuilder log;
    const std::vector<KeptSample> samples = {
        {0, sample_bytes(0, 3)}, {45, sample_bytes(1, 5)}, {90, sample_bytes(2, 4)}};
    for (const auto& s : samples) log.sample(s.timestamp_ms, s.bytes);
    log.finish();
    const std::string mixed = dir.file("mixed.yurnlog");
    write_file(mixed, log.bytes());
    const auto r = run({"csv", "--out=" + dir.file("mixed.csv"), mixed});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("mixed.csv")), csv_rows(samples, 5));
}

TEST_F(Cli, CsvNeverWritesOverItsLogOrIntoANonLog) {
    const auto same = run({"csv", "--out", good, good});
    EXPECT_EQ(same.status, 2);
    EXPECT_EQ(same.err, "yurnlog csv: " + good + ": is the log itself; not overwriting it\n");
    EXPECT_EQ(read_bytes(good), good_log());

    const std::string text = dir.file("notes.txt");
    write_file(text, {'h', 'i', '\n'});
    const auto r = run({"csv", text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not a yurnlog file"), std::string::npos) << r.err;

    const auto unwritable = run({"csv", "--out", dir.file("no/such/dir.csv"), good});
    EXPECT_EQ(unwritable.status, 2);
    EXPECT_NE(unwritable.err.find("cannot create: No such file or directory"), std::string::npos);
}

} // namespace
} // namespace yurnlog::testing
