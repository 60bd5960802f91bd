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
#include <iterator>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/logger_main.h"
#include "files.h"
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
        std::vector<std::string> argv{PELLOMAR_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return wrapper.empty() ? argv : pt::through(wrapper, argv);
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
        // After the fixed text, every option and argument on a line of its own.
        if (c.out_head == kUsageHead) {
            for (const char* item :
                 {"\n  DEVICE ", "; - reads standard input\n", "\n  SECOND-DEVICE ",
                  "\n  --keep-free SIZE ", "\n  -- ", "\n  --version ", "\n  -h, --help "}) {
                EXPECT_NE(o.out.find(item, kUsageHead.size() - 1), std::string::npos)
                    << item << "\n"
                    << o.out;
            }
        }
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

// Options come before the device; anything wrong with them is a usage
// error (status 2) that opens nothing.
TEST(CommandLine, OptionsComeFirstAndBadOnesAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--keep-free"}, "Pellomar: --keep-free needs a SIZE\n"},
        {{"--keep-free", "lots", "/dev/ttyUSB0"},
         "Pellomar: --keep-free takes bytes with K, M or G, not lots\n"},
        {{"--keep-free=10X", "/dev/ttyUSB0"},
         "Pellomar: --keep-free takes bytes with K, M or G, not 10X\n"},
        {{"--frobnicate", "/dev/ttyUSB0"}, "Pellomar: unknown option --frobnicate\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Logger logger(c.args);
        const Outcome o = logger.finish();
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out.rfind(kUsageHead, 0), 0U) << o.out;
        EXPECT_EQ(o.out.find("attempt open serial"), std::string::npos) << o.out;
    }
    // After the options (or "--"), the device as before.
    pt::PtyPair pty;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--keep-free", "64M", pty.slave_path()},
          std::vector<std::string>{"--keep-free=1G", "--", pty.slave_path()}}) {
        SCOPED_TRACE(args[1]);
        const Outcome o = run_until_it_talks(args, pty, -1);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out.find(attempt_line(pty.slave_path())), 0U) << o.out;
        EXPECT_EQ(o.err, "");
    }
}

TEST(CommandLine, KeepFreeSizes) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"16K", true, 16384},
        {"16k", true, 16384},
        {"64M", true, 64ULL << 20},
        {"2G", true, 2ULL << 30},
        {"", false, 0},
        {"M", false, 0},
        {"-1M", false, 0},
        {"10MB", false, 0},
        {"1.5G", false, 0},
        {"10T", false, 0},
        {"99999999999999999999", false, 0},
        {"17179869184G", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t bytes = 12345;
        EXPECT_EQ(parse_size(c.text, &bytes), c.ok);
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

// A path that leads to no serial line is said once, with what it is, and
// looked at again every few seconds, not on every pass (no flood of lines);
// once it leads to a serial line the logger talks on it.
TEST(CommandLine, DeviceThatIsNoSerialLineIsSaidOnceAndLookedAtAgain) {
    pt::TempDir dir;
    pt::write_file(dir.file("plain"), {'x'});
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string target;
        const char* what;
    } cases[] = {
        {"regular file", dir.file("plain"), "a regular file"},
        {"null device", "/dev/null", "a character device that takes no terminal settings"},
        {"directory", dir.file("folder"), "a directory"},
    };
    constexpr size_t N = std::size(cases);
    // Side by side, since each one takes a few seconds.
    std::vector<std::unique_ptr<pt::PtyPair>> ptys;
    std::vector<std::unique_ptr<pt::Process>> loggers;
    for (size_t i = 0; i < N; ++i) {
        const std::string link = dir.file("ecu" + std::to_string(i));
        ASSERT_EQ(symlink(cases[i].target.c_str(), link.c_str()), 0);
        ptys.push_back(std::make_unique<pt::PtyPair>());
        loggers.push_back(std::make_unique<pt::Process>(
            std::vector<std::string>{PELLOMAR_BIN, link},
            pt::ProcessOptions().output_to(dir.file(std::to_string(i) + ".out"),
                                           dir.file(std::to_string(i) + ".err"))));
    }
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string link = dir.file("ecu" + std::to_string(i));
        const std::string out = dir.file(std::to_string(i) + ".out");
        const std::string err = dir.file(std::to_string(i) + ".err");
        // A second pass, some seconds on: still the one line.
        ASSERT_TRUE(pt::wait_until([&] {
            const std::string o = pt::read_file(out);
            return o.find("IDLE", o.find("IDLE") + 1) != std::string::npos;
        })) << pt::read_file(out);
        EXPECT_EQ(pt::read_file(err), "ECU device " + link + " is no serial line: " +
                                          cases[i].what + "; looking at it again every 3 s\n");
        const std::string moved = link + ".new";
        ASSERT_EQ(symlink(ptys[i]->slave_path().c_str(), moved.c_str()), 0);
        ASSERT_EQ(rename(moved.c_str(), link.c_str()), 0);
        const std::string sent = pt::read_until(ptys[i]->master(), "orbfdtLmi~", kDeadlineMs);
        EXPECT_NE(sent.find("orbfdtLmi~"), std::string::npos) << pt::hex(pt::bytes_of(sent));
        loggers[i]->send(SIGTERM);
        EXPECT_EQ(loggers[i]->wait_exit(), 0);
        EXPECT_EQ(pt::read_file(err).find("ECU device " + link + " is back\n"),
                  pt::read_file(err).find('\n') + 1)
            << pt::read_file(err);
    }
}

// Serial devices belong to the group dialout: a user who may not open one is
// told so.
TEST(CommandLine, DeviceWithoutPermissionNamesTheDialoutGroup) {
    pt::TempDir dir;
    const std::string device = dir.file("ttyLOCKED");
    pt::write_file(device, {});
    ASSERT_EQ(chmod(device.c_str(), 0), 0);
    Logger logger({device}, -1, pt::without_permission_override());
    const Outcome o = logger.finish();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(device + ": " + std::strerror(EACCES) + ": ", 0), 0U) << o.err;
    EXPECT_NE(o.err.find(" dialout"), std::string::npos) << o.err;
}

} // namespace
