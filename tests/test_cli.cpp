// The command line of the built Pellomar binary, run as a user runs it: a
// missing device, help and version, standard input as the ECU device, and
// the second device argument. A pseudo-terminal stands in for the serial
// device where the logger has to get going; every run has a deadline, so a
// hang fails the test instead of blocking it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "frames.h"
#include "pellomar_version.h"
#include "process.h"
#include "pty_pair.h"

namespace {

constexpr int kDeadlineMs = 10000;

const std::string kUsageHead = "usage: ./" PELLOMAR_NAME " /dev/serialdevice\n"
                               "continuing with wired in devicename (and 19200,8n1)\n"
                               "Redirect stderr and stdout (must be included in any report).\n";

std::string attempt_line(const std::string& path) {
    return PELLOMAR_START_TAG " attempt open serial " + path + "\n";
}

using Outcome = pt::RunResult;

// The built logger with these arguments, standard input from stdin_fd
// (/dev/null for -1), its output through pipes.
class Logger {
  public:
    explicit Logger(const std::vector<std::string>& args, int stdin_fd = -1,
                    const std::vector<std::string>& wrapper = {})
        : process_(argv_of(args, wrapper), pt::ProcessOptions().input(stdin_fd)) {}

    void terminate() const { process_.send(SIGTERM); }
    // Collects the output until both streams end and waits for the exit;
    // past the deadline the process is killed and the status stays -1.
    Outcome finish() { return process_.finish(std::chrono::milliseconds(kDeadlineMs)); }

  private:
    static std::vector<std::string> argv_of(const std::vector<std::string>& args,
                                            const std::vector<std::string>& wrapper) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(PELLOMAR_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    pt::Process process_;
};

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// A command that runs the rest of its arguments with an empty /dev of their
// own (a user and mount namespace), so that the wired-in /dev/ttyUSB0 is
// missing even on a machine with an adapter plugged in; empty where there is
// no such device anyway, or where namespaces are not allowed.
std::vector<std::string> without_dev() {
    if (!exists("/dev/ttyUSB0")) return {};
    const std::vector<std::string> wrapper{"/usr/bin/unshare",
                                           "--map-root-user",
                                           "--mount",
                                           "/bin/sh",
                                           "-c",
                                           "mount -t tmpfs none /dev && exec \"$0\" \"$@\""};
    std::vector<std::string> probe = wrapper;
    probe.push_back("/bin/true");
    return pt::run(probe).status == 0 ? wrapper : std::vector<std::string>{};
}

TEST(CommandLine, DeviceThatCannotBeOpenedIsNamedAndExitsOne) {
    pt::PtyPair pty;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool usage;
        std::vector<std::string> tried;
    } cases[] = {
        {"no argument", {}, true, {"/dev/ttyUSB0"}},
        {"missing device", {"/nonexistent/ttyECU"}, false, {"/nonexistent/ttyECU"}},
        {"empty second device", {pty.slave_path(), ""}, false, {pty.slave_path(), ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger logger(c.args, -1, c.args.empty() ? without_dev() : std::vector<std::string>{});
        const Outcome o = logger.finish();
        EXPECT_EQ(o.status, 1);
        std::string attempts;
        for (const std::string& p : c.tried) attempts += attempt_line(p);
        EXPECT_EQ(o.out.rfind(kUsageHead, 0) == 0, c.usage) << o.out;
        ASSERT_GE(o.out.size(), attempts.size());
        EXPECT_EQ(o.out.substr(o.out.size() - attempts.size()), attempts);
        const std::string& failed = c.tried.back();
        const std::string label = failed.empty() ? "" : failed + ": ";
        EXPECT_EQ(o.err, label + std::strerror(ENOENT) + "\n");
    }
}

TEST(CommandLine, HelpAndVersionExitZeroWithoutOpeningAnything) {
    struct Case {
        const char* arg;
        std::string out_head;
    } cases[] = {
        {"-h", kUsageHead},
        {"--help", kUsageHead},
        {"--version", PELLOMAR_NAME " " PELLOMAR_VERSION "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        Logger logger({c.arg});
        const Outcome o = logger.finish();
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out.rfind(c.out_head, 0), 0U) << o.out;
        EXPECT_EQ(o.out.find("attempt open serial"), std::string::npos);
        EXPECT_EQ(o.err, "");
    }
}

// The logger gets going on the device it was given: it asks for the ECU's
// serial number first and, when that goes unanswered, sends the string that
// puts the ECU into frame mode. SIGTERM then ends it with status 0.
Outcome run_until_it_talks(const std::vector<std::string>& args, pt::PtyPair& pty, int stdin_fd) {
    Logger logger(args, stdin_fd);
    const std::string identity = [] {
        const pt::Bytes f = pt::encode_frame({0x03, 0xF2});
        return std::string(f.begin(), f.end());
    }();
    const std::string sent = pt::read_until(pty.master(), "orbfdtLmi~", kDeadlineMs);
    EXPECT_EQ(sent.rfind(identity, 0), 0U) << pt::hex(pt::bytes_of(sent));
    EXPECT_NE(sent.find("orbfdtLmi~"), std::string::npos) << pt::hex(pt::bytes_of(sent));
    logger.terminate();
    return logger.finish();
}

TEST(CommandLine, DashMeansStandardInput) {
    pt::PtyPair pty;
    const Outcome o = run_until_it_talks({"-"}, pty, pty.slave());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err.rfind("using stdin because sdevname is -\n", 0), 0U) << o.err;
    EXPECT_EQ(o.out.find("attempt open serial"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("IDLE: ecu not responding, likely OFFLINE\n\r"), std::string::npos)
        << o.out;
}

TEST(CommandLine, BackslashMeansNoSecondDevice) {
    pt::PtyPair pty;
    const Outcome o = run_until_it_talks({pty.slave_path(), "\\"}, pty, -1);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find(attempt_line(pty.slave_path())), 0U) << o.out;
    EXPECT_EQ(o.out.find("attempt open serial", attempt_line(pty.slave_path()).size()),
              std::string::npos)
        << o.out;
    // A pseudo-terminal has no low-latency mode: skipped without a word.
    EXPECT_EQ(o.err, "");
}

} // namespace
