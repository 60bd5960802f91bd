// yurnlog follow through the built binary on a recording that grows as the
// test writes it: a block cut short at the end of the file is waited for,
// a damaged block is told as verify tells it, and a reader or a folder that
// goes away ends following at once; and watch away from a terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixtures.h"

namespace yurnlog::testing {
namespace {

void append(const std::string& path, const std::vector<uint8_t>& bytes, std::size_t from,
            std::size_t to) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data() + from),
              static_cast<std::streamsize>(to - from));
}

std::string row(int32_t timestamp_ms, const std::vector<uint8_t>& bytes) {
    std::string s = std::to_string(timestamp_ms);
    for (const uint8_t b : bytes) {
        s += ',';
        s += std::to_string(b);
    }
    return s;
}

TEST(Follow, WaitsForABlockNotYetWholeAndTellsADamagedOneAsVerifyDoes) {
    // 25 samples: four in block 3, five in each of blocks 4 to 7, one in 8.
    fixtures::LogBuilder log;
    fixtures::add_config_pages(log);
    for (std::size_t i = 0; i < 25; ++i) log.sample(static_cast<int32_t>(i * 50), sample_bytes(i));
    log.finish();
    std::vector<uint8_t> bytes = log.bytes();
    ASSERT_EQ(bytes.size(), 9 * BLOCK_SIZE);
    bytes[at(4, 10 + 7)] ^= 0x01; // a wrong check in block 4: samples 4 to 8 are lost

    TempDir dir;
    const std::string file = dir.file("a.yurnlog");
    // Block 7 is cut short, as a block being written is for a moment.
    append(file, bytes, 0, at(7, 300));
    pt::Process follow({YURNLOG_BIN, "follow", "--from-start", file});
    std::vector<std::string> expected{"# recording a.yurnlog", "timestamp_ms"};
    for (std::size_t i = 0; i < SAMPLE_SIZE; ++i) {
        expected[1] += ",b";
        expected[1] += std::to_string(i);
    }
    for (std::size_t i = 0; i < 19; ++i)
        if (i < 4 || i > 8) expected.push_back(row(static_cast<int32_t>(i * 50), sample_bytes(i)));
    std::vector<std::string> got;
    while (got.size() < expected.size()) got.push_back(follow.line());
    EXPECT_EQ(got, expected);

    // The rest lands: its samples follow.
    append(file, bytes, at(7, 300), bytes.size());
    got.clear();
    for (std::size_t i = 19; i < 25; ++i) {
        got.push_back(follow.line());
        EXPECT_EQ(got.back(), row(static_cast<int32_t>(i * 50), sample_bytes(i))) << i;
    }
    // A newer recording beside it: following ends, with the defect's status.
    write_file(dir.file("b.yurnlog"), good_log());
    const RunResult end = follow.finish();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "");

    // Told on standard error as verify tells it, and the cut block never.
    const RunResult verify = run_yurnlog({"verify", file});
    std::string defects;
    for (const std::string& l : lines(verify.out))
        if (l.starts_with(file + ": block ")) defects += l + "\n";
    ASSERT_FALSE(defects.empty()) << verify.out;
    EXPECT_EQ(end.err, defects);
}

TEST(Follow, AReaderThatGoesAwayEndsItWhileItWaits) {
    TempDir dir;
    write_file(dir.file("a.yurnlog"), good_log());
    int fds[2] = {-1, -1};
    // The child takes the write end by its name, and not the read end.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
    pt::Process follow(
        {YURNLOG_BIN, "follow", "--from-start", dir.path()},
        pt::ProcessOptions().output_to("/dev/fd/" + std::to_string(fds[1]), dir.file("err")));
    ::close(fds[1]);
    // The heading arrives; then nothing more is to come.
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, '#');
    ::close(fds[0]);
    EXPECT_EQ(follow.wait_exit(), 128 + SIGPIPE);
    EXPECT_EQ(read_file(dir.file("err")), "");
}

TEST(Follow, AFolderThatGoesAwayEndsItWithWhatHappened) {
    TempDir dir;
    const std::string folder = dir.file("logs");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    write_file(folder + "/a.yurnlog", good_log());
    pt::Process follow({YURNLOG_BIN, "follow", "--from-start", folder});
    ASSERT_EQ(follow.line(), "# recording a.yurnlog");
    ASSERT_EQ(::unlink((folder + "/a.yurnlog").c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    const RunResult end = follow.finish();
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.err, "yurnlog follow: " + folder +
                           ": the folder was removed or moved; nothing more can come\n");
}

TEST(Watch, OnSomethingThatIsNoTerminalSaysSoAndPointsToFollow) {
    TempDir dir;
    const RunResult r = run_yurnlog({"watch", dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "yurnlog watch: standard output is not a terminal; 'yurnlog follow " +
                         dir.path() + "' prints the samples as lines\n");
}

} // namespace
} // namespace yurnlog::testing
