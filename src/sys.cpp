// sys: the system-call seam and the monotonic clock.
#include "sys.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

volatile std::sig_atomic_t STOP = 0;

static int real_bytes_waiting(int fd, int* count) {
    return ioctl(fd, FIONREAD, count);
}

static constexpr sys_calls_t real_sys_calls = {.write = ::write,
                                               .read = ::read,
                                               .bytes_waiting = real_bytes_waiting,
                                               .tcflush = ::tcflush,
                                               .pwrite = ::pwrite,
                                               .fdatasync = ::fdatasync,
                                               .fsync = ::fsync,
                                               .close = ::close,
                                               .clock_gettime = ::clock_gettime,
                                               .poll = ::poll,
                                               .clock_nanosleep = ::clock_nanosleep,
                                               .getdents64 = ::getdents64,
                                               .fstatvfs = ::fstatvfs};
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
