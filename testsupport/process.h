// Child processes for the tests that run the built programs: the logger,
// the simulated ECU and the log inspector.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace pt {

// Generous: sanitized binaries on a busy two-core machine are slow.
inline constexpr std::chrono::milliseconds DEADLINE{20000};

struct RunResult {
    // The exit status; 128 + the signal when killed; -1 when it did not end
    // in time (or could not be started).
    int status = -1;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string cwd;      // empty: the test's own
    int stdin_fd = -1;    // -1: /dev/null
    std::string out_file; // empty: a pipe that the test reads
    std::string err_file; // empty: a pipe that the test reads
    // The child's RLIMIT_FSIZE (soft limit; SIGXFSZ ignored): a card that
    // lets no file grow past it.
    rlim_t fsize_limit = RLIM_INFINITY;

    ProcessOptions& in(std::string dir) { return cwd = std::move(dir), *this; }
    ProcessOptions& input(int fd) { return stdin_fd = fd, *this; }
    // Standard output and error to these files.
    ProcessOptions& output_to(std::string out, std::string err) {
        out_file = std::move(out);
        err_file = std::move(err);
        return *this;
    }
    ProcessOptions& file_size_limit(rlim_t bytes) { return fsize_limit = bytes, *this; }
};

// A child process. It dies with the test, should the test itself be killed
// (a timeout), and is killed and reaped when it goes out of scope while
// still running.
class Process {
  public:
    explicit Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void send(int sig) const;
    // The status (as in RunResult), or nothing while it still runs at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = DEADLINE);
    // The next line of standard output (a pipe), without its line feed; ""
    // at the end of the output or at the deadline.
    std::string line(std::chrono::milliseconds limit = DEADLINE);
    // Reads the pipes to their end and waits for the exit; past the deadline
    // the child is killed and the status is -1.
    RunResult finish(std::chrono::milliseconds limit = DEADLINE);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffered_;
};

// wrapper, a command of this machine that runs the rest of its arguments,
// then argv (its first word a built program, through the cross build's
// emulator if any).
std::vector<std::string> through(const std::vector<std::string>& wrapper,
                                 const std::vector<std::string>& argv);

// A wrapper that runs its command without root's power to ignore file
// modes (setpriv drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH), so that a
// mode refuses root as it refuses anyone, also where no private mount can
// be made (a chroot); empty when not root.
std::vector<std::string> without_permission_override();

// Runs a command to its end, its output through pipes.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
              std::chrono::milliseconds limit = DEADLINE);

// Polls cond until it holds or the time is up; true when it held.
template <class Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds limit = DEADLINE);

// How often wait_until looks: short against every deadline, long enough not
// to steal the children's CPU.
inline constexpr std::chrono::milliseconds POLL_STEP{5};
void sleep_for_poll_step();

template <class Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        sleep_for_poll_step();
    }
}

} // namespace pt
