// Child processes (see process.h).
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pellomar_test_launcher.h"

extern char** environ;

namespace pt {

using Clock = std::chrono::steady_clock;

void sleep_for_poll_step() {
    std::this_thread::sleep_for(POLL_STEP);
}

static int ms_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// fork and exec rather than posix_spawn, for the one thing spawn cannot do:
// a child that dies with the test. Between fork and exec only
// async-signal-safe calls; everything else is made ready before.
// A program built for another instruction set starts through the cross
// build's emulator (pellomar_test_launcher.h). LD_PRELOAD is then meant for
// the program, not for the emulator: it reaches the program through the
// emulator's -E, and the emulator itself starts without it.
Process::Process(const std::vector<std::string>& argv, const ProcessOptions& o) {
    std::vector<std::string> words = pellomar_launch_argv(argv);
    const size_t launcher_words = words.size() - argv.size();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        if (launcher_words > 0 && std::strncmp(*e, "LD_PRELOAD=", 11) == 0) {
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(launcher_words), {"-E", *e});
            continue;
        }
        env.push_back(*e);
    }
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : words) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (o.out_file.empty() && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (o.err_file.empty() && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        const int in_fd = o.stdin_fd >= 0 ? o.stdin_fd : open("/dev/null", O_RDONLY);
        const int out_fd = o.out_file.empty()
                               ? out[1]
                               : open(o.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = o.err_file.empty()
                               ? err[1]
                               : open(o.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(127);
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
        if (o.fsize_limit != RLIM_INFINITY) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim{};
            if (getrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
            lim.rlim_cur = o.fsize_limit;
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
        }
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    if (out[1] >= 0) close(out[1]);
    if (err[1] >= 0) close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

std::vector<std::string> through(const std::vector<std::string>& wrapper,
                                 const std::vector<std::string>& argv) {
    std::vector<std::string> words = wrapper;
    for (std::string& w : pellomar_launch_argv(argv)) words.push_back(std::move(w));
    return words;
}

std::vector<std::string> without_permission_override() {
    if (geteuid() != 0) return {};
    return {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
            "--bounding-set=-dac_override,-dac_read_search", "--"};
}

Process::~Process() {
    if (running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

bool Process::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

void Process::send(int sig) const {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    wait_until([this] { return !running(); }, limit);
    return status_;
}

std::string Process::line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto nl = out_buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string l = out_buffered_.substr(0, nl);
            out_buffered_.erase(0, nl + 1);
            return l;
        }
        if (out_ < 0) return "";
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms_until(deadline)) <= 0) return "";
        char buf[256];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        out_buffered_.append(buf, static_cast<size_t>(n));
    }
}

RunResult Process::finish(std::chrono::milliseconds limit) {
    RunResult r;
    r.out.swap(out_buffered_);
    const auto deadline = Clock::now() + limit;
    int fds[2] = {out_, err_};
    std::string* dest[2] = {&r.out, &r.err};
    while ((fds[0] >= 0 || fds[1] >= 0) && Clock::now() < deadline) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, ms_until(deadline)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i] = -1; // ended; closed with the process
            }
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    r.status = wait_exit(left > std::chrono::milliseconds(0) ? left : std::chrono::milliseconds(0))
                   .value_or(-1);
    if (r.status == -1 && running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    return r;
}

RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              std::chrono::milliseconds limit) {
    Process p(argv, ProcessOptions().in(cwd));
    return p.finish(limit);
}

} // namespace pt
