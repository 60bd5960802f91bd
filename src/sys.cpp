// sys: the system-call seam and the monotonic clock.
#include "sys.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

volatile std::sig_atomic_t STOP = 0;

// ioctl and open are variadic: the seam's entries are not, so that a
// test's stand-in is a plain function.
static int real_bytes_waiting(int fd, int* count) {
    return ::ioctl(fd, FIONREAD, count);
}

static int real_ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

static int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
    return ::openat(dirfd, path, flags, mode);
}

static constexpr sys_calls_t real_sys_calls = {.write = ::write,
                                               .read = ::read,
                                               .bytes_waiting = real_bytes_waiting,
                                               .tcflush = ::tcflush,
                                               .tcgetattr = ::tcgetattr,
                                               .tcsetattr = ::tcsetattr,
                                               .ioctl = real_ioctl,
                                               .isatty = ::isatty,
                                               .pwrite = ::pwrite,
                                               .pread = ::pread,
                                               .fdatasync = ::fdatasync,
                                               .fsync = ::fsync,
                                               .ftruncate = ::ftruncate,
                                               .openat = real_openat,
                                               .close = ::close,
                                               .fstat = ::fstat,
                                               .fstatat = ::fstatat,
                                               .flock = ::flock,
                                               .linkat = ::linkat,
                                               .renameat = ::renameat,
                                               .unlinkat = ::unlinkat,
                                               .getdents64 = ::getdents64,
                                               .fstatvfs = ::fstatvfs,
                                               .time = ::time,
                                               .clock_gettime = ::clock_gettime,
                                               .poll = ::poll,
                                               .clock_nanosleep = ::clock_nanosleep};
sys_calls_t sys_calls = real_sys_calls;

void sys_settings_reset() {
    sys_calls = real_sys_calls;
}

void sys_state_reset() {
    STOP = 0;
}

int64_t sys_elapsed_ns(const timespec& from) {
    timespec now{};
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec - from.tv_sec) * 1000000000 +
           (static_cast<int64_t>(now.tv_nsec) - from.tv_nsec);
}

int32_t sys_elapsed_ms(const timespec& from) {
    return static_cast<int32_t>(sys_elapsed_ns(from) / 1000000);
}
