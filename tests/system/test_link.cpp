// The built logger when the other end of the line lets it down: nobody
// answering at all, an ECU that stops during the pages or falls silent for
// a while and comes back, and a device that is unplugged and plugged in
// again under the same name.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pellomar_version.h"
#include "system_support.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

constexpr char MODE_STRING[] = "orbfdtLmi~";

// A pseudo-terminal with nobody at the far end: the test holds both sides,
// the slave only so that it stays usable while the logger comes and goes.
class SilentPeer {
  public:
    SilentPeer() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        path_ = ptsname(master_);
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~SilentPeer() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    bool ok() const { return slave_ >= 0; }
    const std::string& path() const { return path_; }
    // Everything the logger has sent so far.
    const std::string& heard() {
        char buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0) heard_.append(buf, static_cast<size_t>(n));
        return heard_;
    }

  private:
    int master_ = -1, slave_ = -1;
    std::string path_, heard_;
};

using Link = SystemTest;

TEST_F(Link, NoEcuMeansIdleMessagesAndTheModeStringAndNoFile) {
    SilentPeer peer;
    ASSERT_TRUE(peer.ok()) << std::strerror(errno);
    start_logger(peer.path());
    ASSERT_TRUE(wait_until([&] { return count(peer.heard(), MODE_STRING) >= 6; }))
        << "the logger sent: " << peer.heard();
    stop_logger();

    // Every pass asks for the identity, waits, says so and sends the mode
    // string; a pass the signal cut short says and sends nothing.
    const std::string heard = peer.heard();
    std::vector<std::string> asked;
    for (size_t from = 0, at; (at = heard.find(MODE_STRING, from)) != std::string::npos;
         from = at + sizeof MODE_STRING - 1)
        asked.push_back(heard.substr(from, at - from));
    ASSERT_GE(asked.size(), 6U);
    for (const std::string& query : asked) {
        ASSERT_GE(query.size(), 3U);
        EXPECT_EQ(query.substr(0, 2), "\x03\xF2") << "not the first identity query";
        EXPECT_EQ(query.back(), '\x7E');
        EXPECT_EQ(query, asked[0]);
    }

    const std::string out = logger_out();
    const std::string attempt = PELLOMAR_START_TAG " attempt open serial " + peer.path() + "\n";
    ASSERT_EQ(out.substr(0, attempt.size()), attempt);
    const std::regex idle(R"(\((\d+)\) IDLE: ecu not responding, likely OFFLINE\n\r)");
    std::vector<long> stamps;
    std::string rest = out.substr(attempt.size());
    for (std::smatch m; std::regex_search(rest, m, idle); rest = m.suffix()) {
        EXPECT_EQ(m.position(0), 0) << "unexpected output: " << rest;
        stamps.push_back(std::stol(m[1]));
    }
    EXPECT_EQ(rest, "");
    EXPECT_EQ(stamps.size(), asked.size()) << out;
    // A 200 ms wait for the reply and a 50 ms pause each time; the upper
    // bound only keeps a hang from passing.
    std::vector<long> gaps;
    for (size_t i = 1; i < stamps.size(); ++i) gaps.push_back(stamps[i] - stamps[i - 1]);
    for (const long gap : gaps) EXPECT_GE(gap, 245) << out;
    EXPECT_LE(std::accumulate(gaps.begin(), gaps.end(), 0L) / static_cast<long>(gaps.size()), 600)
        << out;
    EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(Link, EcuSilentOnAPageEndsEveryRecordingThere) {
    start_ecusim({"--baud", "0", "--ready", "--silent", "page14"});
    start_logger(link());
    ASSERT_TRUE(wait_until([&] { return logs().size() >= 3; }));
    stop_logger();

    // Each recording stops at page 14 after pages 1, 10 and 8; the last may
    // also have been cut short by the signal before its first page.
    const std::vector<std::string> names = recordings();
    const std::string out = logger_out();
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const LogFile log = inspect(names[i]);
        const bool last = i + 1 == names.size();
        if (!last || !log.pages.empty()) expect_ecusim_pages(log.pages, 3);
        EXPECT_TRUE(log.samples.empty());
        if (!last) {
            EXPECT_NE(out.find(") GET_CONFIG: ecu stopped responding, closing yurnlog " + names[i] +
                               "\n\r"),
                      std::string::npos)
                << out;
        }
    }
    const std::string stats = stop_ecusim();
    EXPECT_EQ(stat_number(stats, "rt"), 0);
    EXPECT_GE(stat_number(stats, "14"), static_cast<long long>(names.size()) - 1);
}

TEST_F(Link, EcuBackAfterASilenceGetsASecondFile) {
    start_ecusim({"--baud", "0", "--ready", "--trace", "--silence", "40:1500", "--silence", "100"});
    start_logger(link());
    ASSERT_TRUE(wait_until([&] { return logs().size() == 1; }));
    const std::string first = logs()[0];
    ASSERT_TRUE(wait_until([&] { return logs().size() == 2; }));
    // Closed before the second recording began.
    const std::string closed = read_file(work() + "/" + first);
    ASSERT_TRUE(wait_idle_after_silence(100));
    stop_logger();

    const std::vector<std::string> names = recordings();
    ASSERT_EQ(names.size(), 2U);
    EXPECT_EQ(names[0], first);
    EXPECT_NE(names[0], names[1]);
    const LogFile a = inspect(names[0]);
    const LogFile b = inspect(names[1]);
    EXPECT_EQ(a.bytes, closed) << "the first file changed during the second recording";
    EXPECT_EQ(a.samples.size(), 40U);
    expect_ecusim_samples(a.samples, 0);
    expect_ecusim_pages(b.pages, 15);
    EXPECT_EQ(b.samples.size(), 60U);
    expect_ecusim_samples(b.samples, 40);
    const std::string out = logger_out();
    for (const std::string& name : names)
        EXPECT_NE(out.find(") GET_RT: ecu stopped responding, closing yurnlog " + name + "\n\r"),
                  std::string::npos)
            << out;
}

// SIGTERM, SIGINT or SIGHUP at a moment of the opening or of the pages: the
// logger ends within about a second, whatever exchange it was in, and
// leaves only sound files.
TEST_F(Link, SignalDuringTheOpeningOrThePagesEndsTheLoggerSoon) {
    // Slow answers: the opening and the pages take some three seconds.
    start_ecusim({"--baud", "0", "--ready", "--trace", "--turnaround", "150"});
    std::mt19937 moments(35);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int round = 0; round < 6; ++round) {
        const int sig = signals[round % 3];
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig));
        const size_t answered = count(ecusim_trace(), ", reply ");
        // After the k-th request of this opening: an identity query or one
        // of the first five pages, and then some way into the next exchange.
        const size_t k = 1 + moments() % 9;
        pt::Process logger({PELLOMAR_BIN, link()}, pt::ProcessOptions().in(work()).output_to(
                                                       root() + "/out", root() + "/err"));
        ASSERT_TRUE(wait_until([&] { return count(ecusim_trace(), ", reply ") >= answered + k; }));
        // The moment is the point of the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(moments() % 180));
        const auto sent = std::chrono::steady_clock::now();
        logger.send(sig);
        EXPECT_EQ(logger.wait_exit(), 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        EXPECT_LT(took.count(), 1500) << "after request " << k;
    }
    for (const std::string& name : logs()) (void)inspect(name);
}

TEST_F(Link, DeviceUnpluggedAndBackUnderItsNameResumesInASecondFile) {
    start_ecusim({"--baud", "0", "--ready", "--trace", "--hangup", "40:500", "--silence", "100"});
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(100));
    stop_logger();

    const std::string err = logger_err();
    EXPECT_EQ(count(err, "\n"), 2U) << err;
    const size_t lost = err.find("ECU device " + link() + " lost: ");
    const size_t back = err.find("ECU device " + link() + " is back\n");
    EXPECT_NE(lost, std::string::npos) << err;
    EXPECT_NE(back, std::string::npos) << err;
    EXPECT_LT(lost, back) << err;
    EXPECT_EQ(count(ecusim_devices(), "\n"), 2U) << "ecusim did not come back";

    const std::vector<std::string> names = recordings();
    ASSERT_EQ(names.size(), 2U);
    expect_ecusim_recording(inspect(names[0]), 40, 0);
    expect_ecusim_recording(inspect(names[1]), 60, 40);
    const std::string stats = stop_ecusim();
    EXPECT_EQ(stat_number(stats, "hangups"), 1);
    EXPECT_EQ(stat_number(stats, "samples_sent"), 100);
}

} // namespace
} // namespace systest
