// The built logger under a service manager: what it tells the manager's
// notification socket (here a datagram socket of the test's own, named to it
// in $NOTIFY_SOCKET as systemd does) while it waits for the simulated ECU,
// records from it and is stopped; and what it prints when its output is the
// journal.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "system_support.h"

namespace systest {
namespace {

class Service : public SystemTest {
  protected:
    void SetUp() override {
        SystemTest::SetUp();
        path_ = root() + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof a.sun_path);
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    void TearDown() override {
        SystemTest::TearDown();
        close(fd_);
        if (HasFailure()) {
            std::cerr << "--- notifications:\n";
            for (const std::string& m : seen_) std::cerr << "[" << m << "]\n";
        }
    }

    // The logger sees the socket in its environment, as under systemd.
    void start_logger_notifying(const std::string& device) {
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        start_logger(device);
        unsetenv("NOTIFY_SOCKET");
    }

    // Messages until one matches, or the deadline; the matching one, or "".
    std::string await(const std::regex& pattern) {
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[1024];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0) continue;
            seen_.emplace_back(buf, static_cast<size_t>(n));
            if (std::regex_search(seen_.back(), pattern)) return seen_.back();
        }
        return "";
    }
    const std::vector<std::string>& seen() const { return seen_; }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> seen_;
};

TEST_F(Service, ReportsReadinessThenStatusAndKeepAliveWhileRecordingThenStopping) {
    start_ecusim({"--baud", "0", "--ready", "--serial", "SVC-7"});
    start_logger_notifying(link());

    ASSERT_NE(await(std::regex("READY=1")), "");
    EXPECT_EQ(seen().front(), "READY=1\nSTATUS=waiting for the ECU on " + link());
    const std::string recording =
        await(std::regex(R"(^WATCHDOG=1\nSTATUS=recording SVC-7-\S+\.yurnlog: [1-9]\d* samples, )"
                         R"(\d+\.\d samples/s$)"));
    ASSERT_NE(recording, "");

    stop_logger();
    ASSERT_NE(await(std::regex("^STOPPING=1\n")), "");
    // The status named the file being written, and counted no more samples
    // than it holds.
    const std::vector<std::string> names = logs();
    ASSERT_EQ(names.size(), 1U);
    EXPECT_NE(recording.find("recording " + names[0] + ": "), std::string::npos) << recording;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(recording, m, std::regex(R"(: (\d+) samples)")));
    EXPECT_LE(std::stoul(m[1].str()), inspect(names[0]).samples.size());
    for (size_t i = 1; i < seen().size(); ++i)
        EXPECT_EQ(seen()[i].find("READY=1"), std::string::npos) << "ready only once";
}

// A second logger on a device the first holds: its status says it waits for
// a device in use, not that the device is lost.
TEST_F(Service, ASecondLoggerOnABusyDeviceSaysItWaitsForADeviceInUse) {
    start_ecusim({"--baud", "0", "--ready"});
    const std::string first_dir = root() + "/first";
    mkdir(first_dir.c_str(), 0755);
    pt::Process first({PELLOMAR_BIN, link()}, pt::ProcessOptions().in(first_dir).output_to(
                                                  first_dir + "/out", first_dir + "/err"));
    ASSERT_TRUE(wait_until([&] {
        return read_file(first_dir + "/out").find("creating yurnlog") != std::string::npos;
    })) << read_file(first_dir + "/err");
    start_logger_notifying(link());
    const std::string status = await(std::regex("^WATCHDOG=1\nSTATUS="));
    first.send(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(status, "WATCHDOG=1\nSTATUS=device " + link() +
                          " in use by another program, waiting until it is free");
}

// Under systemd, standard output and error are one stream to the journal,
// which $JOURNAL_STREAM names by its device and inode. There every line
// arrives as it is printed and ends in a line feed alone (the journal keeps
// a line with a carriage return as binary); on any other stream the
// messages end as they always have.
class JournalOutput : public SystemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalOutput, LinesArriveAsPrintedAndEndInALineFeedOnlyThere) {
    const bool journal = GetParam();
    start_ecusim({"--baud", "0", "--ready", "--serial", "JRN-1", "--bad-check", "rt:3"});
    // The stream exists before the logger starts, as the journal's socket
    // does; "another" is some other file.
    const std::string other = root() + "/another";
    for (const std::string& f : {logger_out_path(), other}) std::ofstream{f};
    struct stat st {};
    ASSERT_EQ(stat((journal ? logger_out_path() : other).c_str(), &st), 0);
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
           1);
    start_logger_through({"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"}, link());
    unsetenv("JOURNAL_STREAM");

    // Both lines are there while the logger runs.
    ASSERT_TRUE(wait_until([&] {
        const std::string out = logger_out();
        return out.find("TF1 CRC ERROR, retrying; cnt 1\n") != std::string::npos &&
               out.find("creating yurnlog JRN-1-") != std::string::npos;
    })) << logger_out();
    stop_logger();
    const std::vector<std::string> names = logs();
    ASSERT_EQ(names.size(), 1U);
    const std::string out = logger_out();
    EXPECT_NE(out.find("creating yurnlog " + names[0] + "\n"), std::string::npos) << out;
    if (journal) {
        EXPECT_EQ(count(out, "\r"), 0U) << out;
    } else {
        // The creation line's, the retry's; standard output's own "\r" may
        // come after a line of standard error, which is not buffered.
        EXPECT_GE(count(out, "\r"), 2U) << out;
        EXPECT_NE(out.find("TF1 CRC ERROR, retrying; cnt 1\n\r"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Stream, JournalOutput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Journal" : "AnotherStream";
                         });

} // namespace
} // namespace systest
