#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yurnlog::output {

namespace {

constexpr int EXIT_TROUBLE = 2;

// The checked stream's only way out: every flush lands here, and the first
// failure ends the program, so that a reader gone from a pipe stops a
// gigabyte's dump at once even where SIGPIPE is ignored.
ssize_t write_standard_output(void* /*cookie*/, const char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(STDOUT_FILENO, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) standard_output_failed(w < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(w);
    }
    return static_cast<ssize_t>(n);
}

} // namespace

void guard_standard_output() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    const cookie_io_functions_t io{nullptr, write_standard_output, nullptr, nullptr};
    FILE* const checked = ::fopencookie(nullptr, "w", io);
    if (!checked) return;
    // A terminal sees each line as it comes, as with stdio's own stream.
    std::setvbuf(checked, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, 1 << 16);
    stdout = checked;
}

void standard_output_failed(int error) {
    std::fprintf(stderr, "yurnlog: write error: %s\n", std::strerror(error));
    ::_exit(EXIT_TROUBLE);
}

int finish_standard_output(int status) {
    if (std::fflush(stdout) != 0) standard_output_failed(errno);
    // A file system may tell the last failure only when the file is closed.
    if (::close(STDOUT_FILENO) != 0 && errno != EINTR) standard_output_failed(errno);
    return status;
}

std::string refusal(const std::string& target, const std::vector<std::string>& inputs,
                    bool replace) {
    struct stat t {};
    // A name that cannot be looked at is left to the open, which says why.
    if (::lstat(target.c_str(), &t) != 0) return {};
    for (const std::string& input : inputs) {
        struct stat s {};
        if (::stat(input.c_str(), &s) == 0 && s.st_dev == t.st_dev && s.st_ino == t.st_ino)
            return inputs.size() == 1 ? "is the log itself; not overwriting it"
                                      : "is a log given; not overwriting it";
    }
    if (S_ISLNK(t.st_mode)) return "is a symbolic link; not replacing it";
    if (S_ISDIR(t.st_mode)) return "is a folder";
    if (!replace) return "exists; not replacing it (--force replaces it)";
    return {};
}

AsideFile::~AsideFile() {
    discard();
}

bool AsideFile::open(const std::string& target, std::string& error) {
    target_ = target;
    // A device or a FIFO (/dev/null, a named pipe) is written where it is:
    // it cannot be renamed over, and holds no file to cut.
    struct stat t {};
    if (::lstat(target.c_str(), &t) == 0 && !S_ISREG(t.st_mode)) {
        fd_ = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) error = target + ": cannot open: " + std::strerror(errno);
        return fd_ >= 0;
    }
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    for (unsigned n = 0; fd_ < 0; ++n) {
        aside_ = folder + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(n);
        fd_ = ::open(aside_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && (errno != EEXIST || n == 100)) {
            error = target + ": cannot create: " + std::strerror(errno);
            aside_.clear();
            return false;
        }
    }
    return true;
}

bool AsideFile::commit(const std::vector<std::string>& inputs, bool replace, std::string& error) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        error = target_ + ": write error: " + std::strerror(errno);
        discard();
        return false;
    }
    if (aside_.empty()) return true;
    // What stood at the target may have changed while the file was written.
    if (const std::string why = refusal(target_, inputs, replace); !why.empty()) {
        error = target_ + ": " + why;
        discard();
        return false;
    }
    int renamed = replace ? std::rename(aside_.c_str(), target_.c_str())
                          : ::renameat2(AT_FDCWD, aside_.c_str(), AT_FDCWD, target_.c_str(),
                                        RENAME_NOREPLACE);
    // A file system that cannot refuse to replace (NFS) has been asked just above.
    if (renamed != 0 && errno == EINVAL && !replace)
        renamed = std::rename(aside_.c_str(), target_.c_str());
    if (renamed != 0) {
        error = target_ + ": " +
                (errno == EEXIST ? refusal(target_, inputs, false)
                                 : "cannot create: " + std::string(std::strerror(errno)));
        discard();
        return false;
    }
    aside_.clear();
    return true;
}

void AsideFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!aside_.empty()) ::unlink(aside_.c_str());
    aside_.clear();
}

void AsideFile::fail(std::string_view command, int error) {
    discard();
    std::fprintf(stderr, "yurnlog %.*s: %s: write error: %s\n", static_cast<int>(command.size()),
                 command.data(), target_.c_str(), std::strerror(error));
    ::_exit(EXIT_TROUBLE);
}

} // namespace yurnlog::output
