// link: the ECU link above the frame receiver.
//
// Sends escaped, checksummed command frames one byte per write and waits for
// the reply in poll(), so that a logger waiting on a silent ECU sleeps
// instead of spinning a core. All state is static and fixed in size.
#include "link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// ------------------------------------------------ state (all of the module's)
volatile std::sig_atomic_t STOP = 0;

ringbuf comm_sndbuf;
uint8_t comm_sndbuf_store[COMM_SNDBUF_SIZE];
int fd1 = -1;
bool comm_device_lost = false;
int comm_device_lost_errno = 0;
static constexpr comm_syscalls comm_real_sys = {
    .write = ::write, .pwrite = ::pwrite, .fdatasync = ::fdatasync, .fsync = ::fsync};
comm_syscalls comm_sys = comm_real_sys;

// The reply timer: when the request went out, and the limit.
static timespec receive_starttime;
static uint16_t v3_serial_timeout;

uint8_t TF_resend_count;

// The reply-time prediction (see comm_sleep_until_reply_is_due).
static uint8_t comm_last_cmd;
static int32_t comm_last_reply_us = -1; // -1: no good reply to predict from

void link_state_reset() {
    STOP = 0;
    comm_sndbuf = ringbuf{};
    for (uint8_t& b : comm_sndbuf_store) b = 0;
    fd1 = -1;
    comm_device_lost = false;
    comm_device_lost_errno = 0;
    comm_sys = comm_real_sys;
    receive_starttime = timespec{};
    v3_serial_timeout = 0;
    TF_resend_count = 0;
    comm_last_cmd = 0;
    comm_last_reply_us = -1;
}
// ---------------------------------------------------------------------------

// Errors after which the device will not come back by itself: the adapter
// was unplugged (EIO, ENXIO, ENODEV) or the peer closed its end (EPIPE).
static bool errno_means_device_gone(int e) {
    return e == EIO || e == ENXIO || e == ENODEV || e == EPIPE || e == EBADF;
}

static void comm_note_device_gone(int e) {
    if (!comm_device_lost) comm_device_lost_errno = e;
    comm_device_lost = true;
}

void ringbuf_push_bytestuff_updatecrc(ringbuf* rb, uint8_t byte) {
    ringbuf_push_bytestuff(rb, byte);
    com.tx_crc = _crc16_update(com.tx_crc, byte);
}

void ringbuf_push_HDLC_END_commcrc_ffff() {
    ringbuf_push(&comm_sndbuf, HDLC_END);
    com.tx_crc = CRC16_INIT;
}

int comm_snd_ringbuf_flush() {
    for (;;) {
        const int b = ringbuf_shift(&comm_sndbuf);
        if (b == RINGBUF_EMPTY) return 1;
        const auto byte = static_cast<uint8_t>(b);
        ssize_t r;
        do {
            r = comm_sys.write(fd1, &byte, 1);
        } while (r < 0 && errno == EINTR);
        if (r != 1) {
            if (r < 0 && errno_means_device_gone(errno)) comm_note_device_gone(errno);
            return 0;
        }
    }
}

// ============================================================ receive timer

static int64_t comm_elapsed_ns(const timespec& from) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec - from.tv_sec) * 1000000000 +
           (static_cast<int64_t>(now.tv_nsec) - from.tv_nsec);
}

int32_t comm_elapsed_ms(const timespec& from) {
    return static_cast<int32_t>(comm_elapsed_ns(from) / 1000000);
}

void comm_set_receive_timeout(uint16_t ms) {
    clock_gettime(CLOCK_MONOTONIC, &receive_starttime);
    v3_serial_timeout = ms;
}

int comm_receive_timeout_passed() {
    const int32_t e = comm_elapsed_ms(receive_starttime);
    return (e > v3_serial_timeout || e < 0) ? 1 : 0;
}

// Blocks until the device has bytes, reports trouble, or the reply deadline
// comes, and feeds what arrived to the receiver. false when the wait must
// end now because the device is gone; a signal only shortens one poll, so
// an exchange under way still gets its reply.
static bool comm_wait_and_pump() {
    if (fd1 < 0 || comm_device_lost) return false;
    // One millisecond past the limit, since exactly the limit is not yet late.
    int wait_ms = v3_serial_timeout - comm_elapsed_ms(receive_starttime) + 1;
    if (wait_ms < 1) wait_ms = 1;
    pollfd p{fd1, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r <= 0) return true; // deadline or signal: the caller looks at the clock
    if (p.revents & POLLIN) {
        const ssize_t got = handle_input_from_source(fd1);
        if (got > 0) return true;
        // Readable with nothing to read is the end of the stream (a closed pipe
        // or a hung-up terminal); asking again would spin.
        int waiting = 0;
        if (got == 0) (void)ioctl(fd1, FIONREAD, &waiting);
        if ((got == 0 && waiting == 0) || (got < 0 && errno_means_device_gone(errno))) {
            comm_note_device_gone(got == 0 ? ENODEV : errno);
            return false;
        }
        return true;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        comm_note_device_gone((p.revents & POLLNVAL) ? EBADF : EIO);
        return false;
    }
    return true;
}

// ================================================================ exchanges

// A USB serial adapter hands a reply over about once a millisecond, a few
// bytes at a time, so waking for every piece of an 80-byte sample costs some
// forty wake-ups (and most of the logger's CPU). The realtime samples come
// back to back with the same size, so the time the last good reply to the
// same command took tells when the next one can be complete: the wait sleeps
// until shortly before then and takes the reply in a few reads. The margin
// keeps the end flag from waiting on us, so the sample rate stays that of the
// wire; on an unpaced line the prediction is near zero and nothing sleeps.
static constexpr int32_t COMM_PREDICT_MARGIN_US = 2000;

static void comm_sleep_until_reply_is_due(uint8_t cmd) {
    if (cmd != comm_last_cmd || comm_last_reply_us < 0) return;
    const int32_t early = comm_last_reply_us - COMM_PREDICT_MARGIN_US;
    if (early < 1000) return;
    timespec until = receive_starttime;
    until.tv_nsec += static_cast<long>(early) * 1000;
    until.tv_sec += until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    // A signal cuts the sleep short; the wait then goes on as usual.
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

uint8_t TF_send_1byte_cmd(uint8_t cmd) {
    ringbuf_push_bytestuff_updatecrc(&comm_sndbuf, cmd);
    const uint16_t crc = com.tx_crc;
    ringbuf_push_bytestuff(&comm_sndbuf, static_cast<uint8_t>(crc & 0xFF));
    ringbuf_push_bytestuff(&comm_sndbuf, static_cast<uint8_t>(crc >> 8));
    ringbuf_push_HDLC_END_commcrc_ffff();
    (void)comm_snd_ringbuf_flush();
    comm_set_receive_timeout(COMM_REPLY_TIMEOUT_MS);
    if (com.rx_status != RX_OK && com.rx_status != RX_BAD) comm_sleep_until_reply_is_due(cmd);
    for (;;) {
        if (com.rx_status == RX_OK || com.rx_status == RX_BAD) break;
        if (comm_receive_timeout_passed()) break;
        if (!comm_wait_and_pump()) break;
    }
    comm_last_cmd = cmd;
    comm_last_reply_us = com.rx_status == RX_OK
                             ? static_cast<int32_t>(comm_elapsed_ns(receive_starttime) / 1000)
                             : -1;
    return com.rx_status;
}

// Every attempt queues the whole body again as a new frame with a fresh
// check, so a retry asks for the same thing as the first try.
int TF_send_cmd_with_retries(std::span<const uint8_t> head, uint8_t last, const char* tag) {
    TF_resend_count = 0;
    for (;;) {
        for (const uint8_t b : head) ringbuf_push_bytestuff_updatecrc(&comm_sndbuf, b);
        const uint8_t s = TF_send_1byte_cmd(last);
        if (s == RX_OK) return 1;
        if (s != RX_BAD || TF_resend_count > 2 || STOP) return 0;
        ++TF_resend_count;
        fprintf(stderr, "%s CRC ERROR, retrying; cnt %d\n\r", tag, TF_resend_count);
        triggerframe_init();
    }
}

int TF_send_2byte_cmd(uint8_t a, uint8_t b) {
    const uint8_t head[] = {a};
    return TF_send_cmd_with_retries(head, b, "TF2");
}

int TF_get_config_page(uint8_t page) {
    const uint8_t head[] = {TF_CMD_CONFIG_PREFIX, page};
    return TF_send_cmd_with_retries(head, TF_CMD_CONFIG_PAGE, "TF2");
}

int TF_get_EEPROM_page(uint8_t page) {
    return TF_send_2byte_cmd(page, TF_CMD_EEPROM_PAGE);
}

int yurnlog_TF_enter_receiver_flush() {
    constexpr size_t len = sizeof TF_RECEIVER_MODE_STRING - 1;
    static_assert(len == 10);
    if (fd1 < 0) return 0;
    ssize_t r;
    do {
        r = comm_sys.write(fd1, TF_RECEIVER_MODE_STRING, len);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno_means_device_gone(errno)) comm_note_device_gone(errno);
    return r == static_cast<ssize_t>(len) ? 1 : 0;
}

void link_reset() {
    ringbuf_init(&comm_sndbuf, comm_sndbuf_store, COMM_SNDBUF_SIZE);
    com.tx_crc = CRC16_INIT;
    triggerframe_init();
    TF_resend_count = 0;
    comm_last_reply_us = -1; // a new link or recording: nothing to predict from
    if (fd1 >= 0) (void)tcflush(fd1, TCIFLUSH);
}
