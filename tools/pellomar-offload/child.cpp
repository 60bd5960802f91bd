// child: posix_spawnp with pipes; the input is written while the output is
// read, so that neither side can fill a pipe and wait for the other.
#include "child.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs one program to its end and returns its exit status and both output streams as strings. The
// child is spawned with the far ends of three pipes as its descriptors 0, 1 and 2. A single poll
// loop then feeds the input and gathers both outputs until each has reached its end, and after
// that the child is waited for.
extern char** environ;

namespace offload {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    // Setting the end to -1 makes a second call do nothing, which the destructor relies on for
    // ends closed earlier.
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
};

} // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input) {
    ChildResult result;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.err = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so the message below uses that and not errno.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = argv[0] + ": cannot start: " + std::strerror(spawned);
        return result;
    }
    // The child has its own copies. If the parent kept a write end of out or err open, the reads
    // below would not come to end of file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    // A child that ends without reading all of its input must not end us.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) in.close_end(1);
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        // An end already closed is -1 here; poll skips it and leaves its revents at 0.
        pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out : err).close_end(0);
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(in.fd[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EINTR) || written == input.size()) in.close_end(1);
        }
    }
    in.close_end(1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 128 + 9 = 137, as a shell would report it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace offload
