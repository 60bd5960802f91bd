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
#include "logger_main.h"
#include "pty_pair.h"

extern char** environ;

namespace {

constexpr int kDeadlineMs = 10000;

const std::string kUsageHead = "usage: ./Pellomar /dev/serialdevice\n"
                               "continuing with wired in devicename (and 19200,8n1)\n"
                               "Redirect stderr and stdout (must be included in any report).\n";

std::string attempt_line(const std::string& path) {
    return "Pellomar_v0.3 attempt open serial " + path + "\n";
}

struct Outcome {
    int status = -1; // exit status, or -1 when it did not exit by itself
    std::string out;
    std::string err;
};

class Logger {
  public:
    explicit Logger(const std::vector<std::string>& args, int stdin_fd = -1) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (stdin_fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
        else
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char*> argv{const_cast<char*>(PELLOMAR_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int r = posix_spawn(&pid_, PELLOMAR_BIN, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (r != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(r)));
    }

    ~Logger() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    void terminate() const { kill(pid_, SIGTERM); }

    // Reads standard error until it holds text (or the deadline passes);
    // what was read is kept for finish().
    bool wait_err(const std::string& text) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (early_err_.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(err_, buf, sizeof buf);
            if (n <= 0) break;
            early_err_.append(buf, static_cast<size_t>(n));
        }
        return early_err_.find(text) != std::string::npos;
    }

    // Collects the output until both streams end and waits for the exit;
    // past the deadline the process is killed and the status stays -1.
    Outcome finish() {
        Outcome o;
        o.err = early_err_;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        bool out_open = true, err_open = true;
        while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
            pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    (i == 0 ? out_open : err_open) = false;
                }
            }
        }
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
                return o;
            }
            poll(nullptr, 0, 10); // the streams have ended; the exit follows at once
        }
        ADD_FAILURE() << "Pellomar did not finish within " << kDeadlineMs << " ms";
        return o;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string early_err_;
};

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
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
        // A board with its adapter plugged in would open it: nothing to see then.
        if (c.args.empty() && exists("/dev/ttyUSB0")) continue;
        Logger logger(c.args);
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
        {"--version", std::string("Pellomar ") + PELLOMAR_EXPECTED_VERSION + "\n"},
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

// A device that takes no terminal settings runs at whatever speed it has:
// said, not ignored.
TEST(CommandLine, DeviceThatRefusesTerminalSettingsIsNamed) {
    Logger logger({"/dev/null"});
    EXPECT_TRUE(logger.wait_err("ECU device /dev/null: cannot set 19200 baud 8N1 raw: " +
                                std::string(std::strerror(ENOTTY)) + "\n"));
    logger.terminate();
    const Outcome o = logger.finish();
    EXPECT_EQ(o.status, 0);
}

} // namespace
