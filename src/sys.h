// sys: the system-call seam and the monotonic clock, below every feature.
//
// The link, the block writer, the log directory, card care and the loop
// reach the line, the card and the clock through here, so that tests and
// fuzzers can make one call fail, or run a clock of their own, without any
// feature knowing.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <termios.h>

// Set when the program is to end (a device could not be opened at start-up,
// or SIGTERM, SIGINT or SIGHUP arrived). The loop runs while it is 0; an
// exchange does not retry, nor card care go on deleting, once it is set.
extern volatile std::sig_atomic_t STOP;

// Every system call that touches the card or the line, and every reading of
// the clock, as one seam: tests replace one to make it fail the way a full
// card or a dying adapter does (a short write, ENOSPC, EINTR, a directory
// that cannot be read), or run the clock ahead of the real one instead of
// waiting for it; a fuzzer whose peer has answered before the wait begins
// runs the waits (the reply wait's poll, the sleep until a reply is due) on
// a clock of its own, and answers the link's reads of the device from
// memory, with no descriptor behind it. Only the console and the service
// manager's socket call the system directly.
struct sys_calls_t {
    ssize_t (*write)(int fd, const void* buf, size_t len);
    ssize_t (*read)(int fd, void* buf, size_t len);
    // ioctl(FIONREAD): the bytes that a read would get now, in *count.
    int (*bytes_waiting)(int fd, int* count);
    // tcflush: input the line has received and nobody read is dropped.
    int (*tcflush)(int fd, int queue);
    // The line's set-up: its modes, its driver's flags (TIOCGSERIAL,
    // TIOCSSERIAL), holding it for this logger alone (TIOCEXCL, TIOCNXCL).
    int (*tcgetattr)(int fd, termios* out);
    int (*tcsetattr)(int fd, int when, const termios* in);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*isatty)(int fd);
    ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t offset);
    ssize_t (*pread)(int fd, void* buf, size_t len, off_t offset);
    int (*fdatasync)(int fd);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t size);
    // A path is opened or looked at from AT_FDCWD where no directory is
    // open: the log directory itself, the device.
    int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
    // A fuzzer that keeps each recording in memory needs no descriptor of
    // its own for every one.
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* out);
    int (*fstatat)(int dirfd, const char* path, struct stat* out, int flags);
    int (*flock)(int fd, int operation);
    // Naming a recording, and rewriting or deleting files in the directory.
    int (*linkat)(int fromdir, const char* from, int todir, const char* to, int flags);
    int (*renameat)(int fromdir, const char* from, int todir, const char* to);
    int (*unlinkat)(int dirfd, const char* path, int flags);
    // Card care's looks at the log directory: its entries and its free space.
    ssize_t (*getdents64)(int fd, void* buf, size_t len);
    int (*fstatvfs)(int fd, struct statvfs* out);
    // The wall clock's second, which names and stamps a recording.
    time_t (*time)(time_t* out);
    // The monotonic clock for every timer, and the waits on it.
    int (*clock_gettime)(clockid_t clock, timespec* now);
    int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
    int (*clock_nanosleep)(clockid_t clock, int flags, const timespec* until, timespec* left);
};
// A setting: replaced by tests and fuzzers only, put back by
// sys_settings_reset.
extern sys_calls_t sys_calls;
// The real system calls in sys_calls again.
void sys_settings_reset();
// STOP as at start-up, for tests that run many cases in one process.
void sys_state_reset();

// Nanoseconds and milliseconds on the monotonic clock (sys_calls's) since
// `from`, signed.
[[nodiscard]] int64_t sys_elapsed_ns(const timespec& from);
[[nodiscard]] int32_t sys_elapsed_ms(const timespec& from);
