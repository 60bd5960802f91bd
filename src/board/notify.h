// notify: health reports to a service manager, for a board without a screen.
//
// Under systemd (Type=notify) the logger says when it is ready, keeps a
// one-line status up to date about once a second (what `systemctl status`
// shows: waiting for the ECU, or the file being recorded with its samples
// and rate), and sends the watchdog keep-alive with it, so that a hung logger
// is restarted. The protocol is one datagram per message to the AF_UNIX
// socket named in $NOTIFY_SOCKET (a path, or an abstract name written with a
// leading '@'). Without $NOTIFY_SOCKET nothing is sent and nothing changes.
//
// The messages are composed in a static buffer and sent without waiting: a
// slow or absent service manager costs a lost message, never a sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>

// What the loop is doing, for the status line.
enum notify_activity : int {
    NOTIFY_WAITING,        // no ECU answers
    NOTIFY_DEVICE_LOST,    // the device went away; waiting for it to come back
    NOTIFY_DEVICE_IN_USE,  // another program holds the device; waiting for it to let go
    NOTIFY_READING_CONFIG, // a recording is open, the pages are being read
    NOTIFY_RECORDING,      // realtime samples are going into the file
};

// The status and the watchdog keep-alive go out about once a second.
inline constexpr int NOTIFY_INTERVAL_MS = 1000;
// The longest message: a status line with a device path or file name in it.
inline constexpr size_t NOTIFY_MESSAGE_MAX = 320;

// Reads $NOTIFY_SOCKET and opens the socket; false when there is none (or it
// cannot be used, which is said on standard error once).
bool notify_init();
// The device is open and the loop about to start: READY=1 with the first status.
void notify_ready(const char* device);
// A recording was opened in the named file (its samples count from 0), and
// one sample stored in it.
void notify_recording_started(const char* file);
void notify_sample_stored();
// Between exchanges: the status and WATCHDOG=1, once the interval has passed
// since the last ones. The _at form takes the monotonic instant, for tests.
void notify_tick(notify_activity activity);
void notify_tick_at(notify_activity activity, const timespec& now);
// Terminating: STOPPING=1.
void notify_stopping();

// All of the module's state, reset in one (notify_state_reset).
struct notify_state_t {
    // The socket's descriptor (-1 without one), and the messages that could
    // not be sent (a full queue, a manager gone), for tests.
    int notify_fd = -1;
    uint32_t notify_dropped;
    // Where the messages go: $NOTIFY_SOCKET's address.
    sockaddr_un notify_addr;
    socklen_t notify_addr_len;
    // NOTIFY_INTERVAL_MS, or less for a short watchdog.
    int notify_interval_ms = NOTIFY_INTERVAL_MS;
    // The last status sent, and what it is about: the device, the file,
    // whether there was a recording, its samples then and now.
    timespec notify_last;
    const char* notify_device = "";
    char notify_file[64];
    bool notify_had_recording;
    uint32_t notify_samples;
    uint32_t notify_samples_at_last;
    // The message being composed.
    char notify_message[NOTIFY_MESSAGE_MAX];
};
extern notify_state_t notify_state;
// Closes the socket and forgets all state, for notify_init, tests and
// fuzzers.
void notify_state_reset();
