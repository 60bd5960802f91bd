// sys: the system-call seam and the monotonic clock, below every feature.
//
// The link and the log file both write, sync and read the clock through
// here, so that tests and fuzzers can make one call fail, or run the clock
// of their own, without any feature knowing.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/types.h>

// Set when the program is to end (a device could not be opened at start-up,
// or SIGTERM, SIGINT or SIGHUP arrived). The loop runs while it is 0; an
// exchange does not retry, nor card care go on deleting, once it is set.
extern volatile std::sig_atomic_t STOP;

// The system calls whose failures matter most, as a seam: tests replace one
// to make it fail the way a full card or a dying adapter does (a short
// write, ENOSPC, EINTR, a directory that cannot be read). Everything else calls the system
// directly. The link's clock and its waits on it (the reply wait's poll, the sleep until a reply is
// due) go through it too, so that a fuzzer whose peer has answered before the wait begins can run
// them on a clock of its own and never wait in real time; so does all that the link reads of the
// device, so that such a peer can answer from memory, with no descriptor behind it.
struct sys_calls_t {
    ssize_t (*write)(int fd, const void* buf, size_t len);
    ssize_t (*read)(int fd, void* buf, size_t len);
    // ioctl(FIONREAD): the bytes that a read would get now, in *count.
    int (*bytes_waiting)(int fd, int* count);
    // tcflush: input the line has received and nobody read is dropped.
    int (*tcflush)(int fd, int queue);
    ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t offset);
    int (*fdatasync)(int fd);
    int (*fsync)(int fd);
    // The log file's close: a fuzzer that keeps each recording in memory
    // then needs no descriptor of its own for every one.
    int (*close)(int fd);
    int (*clock_gettime)(clockid_t clock, timespec* now);
    int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
    int (*clock_nanosleep)(clockid_t clock, int flags, const timespec* until, timespec* left);
    // Card care's looks at the log directory: its entries and its free space.
    ssize_t (*getdents64)(int fd, void* buf, size_t len);
    int (*fstatvfs)(int fd, struct statvfs* out);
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
