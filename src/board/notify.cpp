// notify: readiness, status and watchdog datagrams to a service manager.
//
// The few lines of the notification protocol are written here rather than
// taken from libsystemd: the logger then depends on nothing but the C
// library, builds the same for every board, and the path that runs in the
// loop is visibly one snprintf into a static buffer and one non-blocking
// sendto, with no allocation and no wait.
#include "board/notify.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sys.h"

// ------------------------------------------------ state (all of the module's)
notify_state_t notify_state;

void notify_state_reset() {
    if (notify_state.notify_fd >= 0) close(notify_state.notify_fd);
    notify_state = {};
}
// ---------------------------------------------------------------------------

// A watchdog shorter than two intervals needs the keep-alive more often:
// half the watchdog, as the protocol recommends. Only when it is meant for
// this process (WATCHDOG_PID, when set, names it).
static void notify_read_watchdog() {
    const char* usec = getenv("WATCHDOG_USEC");
    if (!usec) return;
    const char* pid = getenv("WATCHDOG_PID");
    if (pid && strtol(pid, nullptr, 10) != static_cast<long>(getpid())) return;
    const long long us = strtoll(usec, nullptr, 10);
    if (us > 0 && us / 2000 < notify_state.notify_interval_ms)
        notify_state.notify_interval_ms = static_cast<int>(us / 2000 > 0 ? us / 2000 : 1);
}

bool notify_init() {
    notify_state_reset();
    const char* name = getenv("NOTIFY_SOCKET");
    if (!name || !*name) return false;
    const size_t len = std::strlen(name);
    // A path must be absolute; '@' stands for the leading zero byte of an
    // abstract name.
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof notify_state.notify_addr.sun_path) {
        fprintf(stderr, "NOTIFY_SOCKET %s: not a usable socket name; no status reports\n", name);
        return false;
    }
    notify_state.notify_addr.sun_family = AF_UNIX;
    std::memcpy(notify_state.notify_addr.sun_path, name, len);
    if (name[0] == '@') notify_state.notify_addr.sun_path[0] = '\0';
    notify_state.notify_addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    notify_state.notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notify_state.notify_fd < 0) {
        fprintf(stderr, "NOTIFY_SOCKET %s: %s; no status reports\n", name, strerror(errno));
        return false;
    }
    notify_read_watchdog();
    return true;
}

static void notify_send(size_t len) {
    if (notify_state.notify_fd < 0) return;
    const ssize_t r = sendto(
        notify_state.notify_fd, notify_state.notify_message, len, MSG_DONTWAIT | MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&notify_state.notify_addr), notify_state.notify_addr_len);
    if (r != static_cast<ssize_t>(len)) ++notify_state.notify_dropped;
}

// Appends printf-style text to the message at `at`; returns the new length,
// cut at the buffer's end.
[[gnu::format(printf, 2, 3)]] static size_t notify_append(size_t at, const char* format, ...) {
    if (at + 1 >= sizeof notify_state.notify_message) return at;
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(notify_state.notify_message + at,
                            sizeof notify_state.notify_message - at, format, ap);
    va_end(ap);
    if (n < 0) return at;
    const size_t end = at + static_cast<size_t>(n);
    return end < sizeof notify_state.notify_message ? end : sizeof notify_state.notify_message - 1;
}

// "STATUS=..." for the activity; the rate is over the time since the last
// status, in tenths of a sample a second.
static size_t notify_status(size_t at, notify_activity activity, int32_t since_last_ms) {
    switch (activity) {
    case NOTIFY_DEVICE_LOST:
        return notify_append(at, "STATUS=device %s lost, waiting for it to come back",
                             notify_state.notify_device);
    case NOTIFY_DEVICE_IN_USE:
        return notify_append(at,
                             "STATUS=device %s in use by another program, waiting until it is free",
                             notify_state.notify_device);
    case NOTIFY_READING_CONFIG:
        return notify_append(at, "STATUS=reading the ECU's configuration into %s",
                             notify_state.notify_file);
    case NOTIFY_RECORDING: {
        const uint32_t delta = notify_state.notify_samples - notify_state.notify_samples_at_last;
        const uint64_t tenths =
            since_last_ms > 0 ? uint64_t{delta} * 10000 / static_cast<uint64_t>(since_last_ms) : 0;
        return notify_append(
            at, "STATUS=recording %s: %lu samples, %lu.%lu samples/s", notify_state.notify_file,
            static_cast<unsigned long>(notify_state.notify_samples),
            static_cast<unsigned long>(tenths / 10), static_cast<unsigned long>(tenths % 10));
    }
    case NOTIFY_WAITING:
    default:
        at = notify_append(at, "STATUS=waiting for the ECU on %s", notify_state.notify_device);
        if (notify_state.notify_had_recording)
            at = notify_append(at, "; last recording %s: %lu samples", notify_state.notify_file,
                               static_cast<unsigned long>(notify_state.notify_samples));
        return at;
    }
}

void notify_ready(const char* device) {
    notify_state.notify_device = device ? device : "";
    if (notify_state.notify_fd < 0) return;
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &notify_state.notify_last);
    const size_t len = notify_status(notify_append(0, "READY=1\n"), NOTIFY_WAITING, 0);
    notify_send(len);
}

void notify_recording_started(const char* file) {
    std::strncpy(notify_state.notify_file, file ? file : "", sizeof notify_state.notify_file - 1);
    notify_state.notify_file[sizeof notify_state.notify_file - 1] = '\0';
    notify_state.notify_had_recording = true;
    notify_state.notify_samples = 0;
    notify_state.notify_samples_at_last = 0;
}

void notify_sample_stored() {
    ++notify_state.notify_samples;
}

void notify_tick_at(notify_activity activity, const timespec& now) {
    if (notify_state.notify_fd < 0) return;
    const int32_t since_last_ms =
        static_cast<int32_t>((now.tv_sec - notify_state.notify_last.tv_sec) * 1000 +
                             (now.tv_nsec - notify_state.notify_last.tv_nsec) / 1000000);
    if (since_last_ms < notify_state.notify_interval_ms) return;
    const size_t len = notify_status(notify_append(0, "WATCHDOG=1\n"), activity, since_last_ms);
    notify_send(len);
    notify_state.notify_last = now;
    notify_state.notify_samples_at_last = notify_state.notify_samples;
}

void notify_tick(notify_activity activity) {
    if (notify_state.notify_fd < 0) return;
    timespec now{};
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &now);
    notify_tick_at(activity, now);
}

void notify_stopping() {
    if (notify_state.notify_fd < 0) return;
    notify_send(notify_append(0, "STOPPING=1\nSTATUS=stopping: completing and closing the file"));
}
