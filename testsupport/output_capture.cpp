// Output capture through a pipe (see output_capture.h).
#include "output_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace pt {

static FILE* stream_of(int fd) {
    return fd == 1 ? stdout : stderr;
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    std::fflush(stream_of(fd_));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(p[1], fd_) < 0)
        throw std::runtime_error("dup: " + std::string(strerror(errno)));
    close(p[1]);
    read_end_ = p[0];
    drain_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(read_end_, buf, sizeof buf);
            if (n > 0) {
                got_.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                return;
            }
        }
    });
}

std::string OutputCapture::take() {
    if (saved_ >= 0) {
        std::fflush(stream_of(fd_));
        dup2(saved_, fd_); // the pipe's last write end closes: the drain sees its end
        close(saved_);
        saved_ = -1;
        drain_.join();
        close(read_end_);
        read_end_ = -1;
    }
    return got_;
}

OutputCapture::~OutputCapture() {
    take();
}

} // namespace pt
