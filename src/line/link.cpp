// link: the ECU link above the frame receiver.
//
// Sends escaped, checksummed command frames one byte per write and waits for
// the reply in poll(), so that a logger waiting on a silent ECU sleeps
// instead of spinning a core. All state is static and fixed in size.
#include "line/link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// ------------------------------------------------ state (all of the module's)
uint8_t comm_sndbuf_store[COMM_SNDBUF_SIZE];
link_state_t link_state;
link_settings_t link_settings;

void link_state_reset() {
    for (uint8_t& b : comm_sndbuf_store) b = 0;
    link_state = {};
}

void link_settings_reset() {
    link_settings = {};
}
// ---------------------------------------------------------------------------

// Errors after which the device will not come back by itself: the adapter
// was unplugged (EIO, ENXIO, ENODEV) or the peer closed its end (EPIPE).
static bool errno_means_device_gone(int e) {
    return e == EIO || e == ENXIO || e == ENODEV || e == EPIPE || e == EBADF;
}

static void comm_note_device_gone(int e) {
    if (!link_state.comm_device_lost) link_state.comm_device_lost_errno = e;
    link_state.comm_device_lost = true;
}

void comm_device_opened(int fd) {
    link_state.fd1 = fd;
    link_state.comm_device_lost = false;
    // Another adapter, perhaps: what the last one did is not known of it.
    link_state.comm_line_shows_copies = false;
}

void comm_device_absent(int e) {
    link_state.fd1 = -1;
    link_state.comm_device_lost = true;
    link_state.comm_device_lost_errno = e;
}

void comm_device_close() {
    if (link_state.fd1 >= 0) close(link_state.fd1);
    link_state.fd1 = -1;
}

void ringbuf_push_bytestuff_updatecrc(ringbuf* rb, uint8_t byte) {
    ringbuf_push_bytestuff(rb, byte);
    com.tx_crc = _crc16_update(com.tx_crc, byte);
}

void ringbuf_push_HDLC_END_commcrc_ffff() {
    ringbuf_push(&link_state.comm_sndbuf, HDLC_END);
    com.tx_crc = CRC16_INIT;
}

static void comm_note_sent(uint8_t byte) {
    if (link_state.comm_sent_ended) {
        link_state.comm_sent_len = 0;
        link_state.comm_sent_too_long = false;
    }
    if (link_state.comm_sent_len < sizeof link_state.comm_sent_frame)
        link_state.comm_sent_frame[link_state.comm_sent_len++] = byte;
    else
        link_state.comm_sent_too_long = true;
    link_state.comm_sent_ended = byte == HDLC_END;
}

int comm_snd_ringbuf_flush() {
    for (;;) {
        const int b = ringbuf_shift(&link_state.comm_sndbuf);
        if (b == RINGBUF_EMPTY) return 1;
        const auto byte = static_cast<uint8_t>(b);
        ssize_t r;
        do {
            r = sys_calls.write(link_state.fd1, &byte, 1);
        } while (r < 0 && errno == EINTR);
        if (r != 1) {
            if (r < 0 && errno_means_device_gone(errno)) comm_note_device_gone(errno);
            link_state.comm_sent_ended = false; // what went out of this frame is not a whole one
            link_state.comm_sent_too_long = true;
            return 0;
        }
        comm_note_sent(byte);
    }
}

// ============================================================ receive timer

void comm_set_receive_timeout(uint16_t ms) {
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &link_state.receive_starttime);
    link_state.v3_serial_timeout = ms;
}

int comm_receive_timeout_passed() {
    const int32_t e = sys_elapsed_ms(link_state.receive_starttime);
    return (e > link_state.v3_serial_timeout || e < 0) ? 1 : 0;
}

enum class comm_input : uint8_t { none, bytes, gone };

// Waits up to ms for input; a device that reports trouble is noted as gone.
// A signal ends the wait early with none.
static comm_input comm_poll_input(int ms) {
    if (link_state.fd1 < 0 || link_state.comm_device_lost) return comm_input::gone;
    pollfd p{link_state.fd1, POLLIN, 0};
    if (sys_calls.poll(&p, 1, ms) <= 0) return comm_input::none;
    if (p.revents & POLLIN) return comm_input::bytes;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        comm_note_device_gone((p.revents & POLLNVAL) ? EBADF : EIO);
        return comm_input::gone;
    }
    return comm_input::none;
}

// After a read of a device that polled readable: false when that read shows
// the device gone. Readable with nothing to read is the end of the stream (a
// closed pipe or a hung-up terminal); asking again would spin.
static bool comm_read_went_well(ssize_t got) {
    if (got > 0) return true;
    const int err = errno;
    int waiting = 0;
    if (got == 0) (void)sys_calls.bytes_waiting(link_state.fd1, &waiting);
    if ((got == 0 && waiting == 0) || (got < 0 && errno_means_device_gone(err))) {
        comm_note_device_gone(got == 0 ? ENODEV : err);
        return false;
    }
    return true;
}

// Blocks until the device has bytes, reports trouble, or the reply deadline
// comes, and feeds what arrived to the receiver. false when the wait must
// end now because the device is gone; a signal only shortens one poll, so
// an exchange under way still gets its reply.
static bool comm_wait_and_pump() {
    // One millisecond past the limit, since exactly the limit is not yet late.
    int wait_ms = link_state.v3_serial_timeout - sys_elapsed_ms(link_state.receive_starttime) + 1;
    if (wait_ms < 1) wait_ms = 1;
    const comm_input in = comm_poll_input(wait_ms);
    if (in == comm_input::gone) return false;
    if (in == comm_input::none) return true; // deadline or signal: the caller looks at the clock
    return comm_read_went_well(handle_input_from_source(link_state.fd1));
}

// At the deadline: a loaded board can wake from the sleep or the poll after
// the reply is already in, and the clock must not make a timeout of a reply
// that has come. What is waiting now is read; nothing more is waited for.
static void comm_take_what_has_come() {
    while (!triggerframe_ended() && comm_poll_input(0) == comm_input::bytes)
        if (!comm_read_went_well(handle_input_from_source(link_state.fd1))) return;
}

// Reads what the line sends until it has been quiet for comm_quiet_ms, and
// then gives true. false when it does not fall quiet within
// COMM_QUIET_LIMIT_MS, when the device goes away, when a whole frame other
// than a copy of the reply comes and `after` (what followed a reply so far)
// is given to watch for one, or when the program is to end and `stoppable`
// says that counts. Without `after`, the whole frames read are counted
// among the signs of doubt: nobody asked for them.
static bool comm_read_until_quiet(triggerframe_trailing_t* after, bool stoppable) {
    triggerframe_trailing_t unasked{};
    const bool watching = after != nullptr;
    if (!watching) after = &unasked;
    timespec start{};
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &start);
    timespec last_byte = start;
    for (;;) {
        if (stoppable && STOP) return false;
        const int32_t left = COMM_QUIET_LIMIT_MS - sys_elapsed_ms(start);
        if (left <= 0) return false;
        const int32_t quiet = sys_elapsed_ms(last_byte);
        const comm_input in =
            comm_poll_input(std::clamp(link_settings.comm_quiet_ms - quiet, 0, left));
        if (in == comm_input::gone) return false;
        if (in == comm_input::none) {
            // The window is over, or a signal cut the poll short.
            if (sys_elapsed_ms(last_byte) >= link_settings.comm_quiet_ms) return true;
            continue;
        }
        uint8_t seen[RECV_CHUNK_SIZE];
        const ssize_t got = sys_calls.read(link_state.fd1, seen, sizeof seen);
        if (!comm_read_went_well(got)) return false;
        const size_t frames_before = after->frames;
        for (ssize_t i = 0; i < got; ++i) triggerframe_trailing_note(*after, seen[i]);
        if (!watching)
            link_state.comm_doubt_signs += static_cast<uint32_t>(after->frames - frames_before);
        if (watching && after->frames != after->copies) return false;
        sys_calls.clock_gettime(CLOCK_MONOTONIC, &last_byte);
    }
}

// Before a request on a line in doubt: what is still coming is dropped.
static bool comm_wait_for_quiet_line() {
    return comm_read_until_quiet(nullptr, true);
}

// The first good reply on a line in doubt was the answer to this request
// only if no other answer follows it, since the ECU answers queued requests
// in order, the latest last. Bytes that never make a frame (noise after the
// end flag) answer nothing; a frame means the reply was a stale one, and
// what is still coming is left for the next wait for a quiet line. A frame
// that is the reply again byte for byte is the line's echo of it (an
// adapter that sends every frame twice): drained, and the reply stands.
static bool comm_line_stays_quiet() {
    triggerframe_trailing_t after = triggerframe_trailing();
    const bool quiet = after.frames == after.copies && comm_read_until_quiet(&after, true);
    if (after.copies != 0) link_state.comm_line_shows_copies = true;
    link_state.comm_copy_pending = false; // the window is over: whatever copy there was came in it
    return quiet;
}

// On a line that sends every frame twice, the copy of the last reply comes a
// few milliseconds after it: it is let pass (read and dropped) before the
// next request goes out, so that it cannot be taken for that one's answer
// nor, should the ECU fall silent, be its only reply. Waits no longer than
// the quiet window, and not past the first frame.
static void comm_let_copy_pass() {
    triggerframe_trailing_t seen{};
    timespec start{};
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &start);
    while (seen.frames == 0) {
        const int32_t left = link_settings.comm_quiet_ms - sys_elapsed_ms(start);
        if (left <= 0 || comm_poll_input(left) != comm_input::bytes) return;
        uint8_t passing[RECV_CHUNK_SIZE];
        const ssize_t got = sys_calls.read(link_state.fd1, passing, sizeof passing);
        if (!comm_read_went_well(got)) return;
        for (ssize_t i = 0; i < got; ++i) triggerframe_trailing_note(seen, passing[i]);
        // A frame that ends in the middle of a read leaves the rest of it
        // for the drop that follows.
        link_state.comm_frame_under_way = seen.open;
    }
}

// Bytes that came in since the last reply, before the next request goes out,
// cannot be its answer: noise a healthy line let through after a reply, or a
// copy of the reply. false when what was dropped stopped inside a frame (a
// copy still coming): its rest would spoil the answer that follows it.
// A whole frame among them is one nobody asked for, a sign of doubt; and
// a copy, most likely, that came late: the line shows copies.
static bool comm_drop_pending_input() {
    triggerframe_trailing_t dropped_frames{};
    dropped_frames.open = link_state.comm_frame_under_way;
    link_state.comm_frame_under_way = false;
    int waiting = 0;
    if (link_state.fd1 >= 0 && sys_calls.bytes_waiting(link_state.fd1, &waiting) == 0) {
        while (waiting > 0) {
            uint8_t dropped[RECV_CHUNK_SIZE];
            const ssize_t got = sys_calls.read(link_state.fd1, dropped, sizeof dropped);
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; ++i)
                triggerframe_trailing_note(dropped_frames, dropped[i]);
            waiting -= static_cast<int>(got);
        }
    }
    if (dropped_frames.frames != 0) {
        link_state.comm_doubt_signs += static_cast<uint32_t>(dropped_frames.frames);
        link_state.comm_line_shows_copies = true;
    }
    return !dropped_frames.open;
}

// ================================================================ exchanges

bool comm_reply_fits(const comm_reply_shape& shape) {
    const uint16_t count = triggerframe.ring.count;
    if (shape.may_be_empty && count <= 1) return true;
    return count >= shape.min && count <= shape.max;
}

// The retry line's words and the console's reason, by refusal.
struct comm_refusal_words {
    const char* retry;
    const char* reason;
};
static constexpr comm_refusal_words COMM_REFUSAL_WORDS[] = {
    {"", "none"},
    {"CRC ERROR", "its check did not match"},
    {"REPLY DOES NOT FIT", "it does not fit what was asked for"},
    {"STALE REPLY", "another frame followed it on the line"},
    {"DOUBLED REPLY", "another frame followed it on the line"},
    {"REPLY NOT CONFIRMED", "its replies to the same request did not agree"},
};

const char* comm_refusal_text(comm_refusal why) {
    return COMM_REFUSAL_WORDS[static_cast<size_t>(why)].reason;
}

// The reply now held is byte for byte the last good reply.
static bool comm_is_last_reply_again() {
    const uint16_t count = triggerframe.ring.count;
    return link_state.comm_last_reply_known && count == link_state.comm_last_reply_count &&
           std::memcmp(triggerframe.store, link_state.comm_last_reply, count) == 0;
}

static bool comm_is_same_request(uint8_t cmd, uint16_t crc) {
    return cmd == link_state.comm_last_cmd && crc == link_state.comm_last_request_crc;
}

// More bytes came after the reply now held, or come within the quiet
// window: it was not the last thing the line had to say. The window is
// waited out once a recording (each link reset), and then only on a line
// that has shown copies:
// a sample that equals the last one with nothing after it is an engine
// holding still, and the samples of a steady engine are taken at the
// wire's pace.
static bool comm_more_follows() {
    bool more = triggerframe_trailing().bytes != 0;
    if (!more && !link_state.comm_line_shows_copies && link_state.comm_line_holds_still)
        return false;
    if (!more) more = comm_poll_input(link_settings.comm_quiet_ms) == comm_input::bytes;
    if (more)
        link_state.comm_line_shows_copies = true;
    else
        link_state.comm_line_holds_still = true;
    return more;
}

static void comm_take_last_reply_again() {
    ringbuf_init(&triggerframe.ring, triggerframe.store, TRIGGERFRAME_STORE_SIZE);
    for (uint16_t i = 0; i < link_state.comm_last_reply_count; ++i)
        ringbuf_push(&triggerframe.ring, link_state.comm_last_reply[i]);
    com.rx_status = RX_OK;
}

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
    if (cmd != link_state.comm_last_cmd || link_state.comm_last_reply_us < 0) return;
    // Never as far as the deadline, whatever the prediction says.
    const int32_t early =
        std::min(link_state.comm_last_reply_us, int32_t{link_state.v3_serial_timeout} * 1000) -
        COMM_PREDICT_MARGIN_US;
    if (early < 1000) return;
    timespec until = link_state.receive_starttime;
    until.tv_nsec += static_cast<long>(early) * 1000;
    until.tv_sec += until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    // A signal cuts the sleep short; the wait then goes on as usual.
    (void)sys_calls.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

const timespec& comm_request_sent_at() {
    return link_state.receive_starttime;
}

// The request's frame into the send queue: cmd ends the body that is queued
// already, then its check and the end flag. Returns the check, which with
// cmd tells which request a reply answers.
static uint16_t comm_queue_request(uint8_t cmd) {
    ringbuf_push_bytestuff_updatecrc(&link_state.comm_sndbuf, cmd);
    const uint16_t crc = com.tx_crc;
    ringbuf_push_bytestuff(&link_state.comm_sndbuf, static_cast<uint8_t>(crc & 0xFF));
    ringbuf_push_bytestuff(&link_state.comm_sndbuf, static_cast<uint8_t>(crc >> 8));
    ringbuf_push_HDLC_END_commcrc_ffff();
    return crc;
}

// Nothing that came before the request can be its reply: the receiver
// starts afresh, a copy still due is let pass, and the line is made ready.
// false when it is not: the request is dropped unsent, since its answer
// could not be told from the ones still coming.
static bool comm_line_ready_for_request() {
    triggerframe_init();
    if (link_state.comm_copy_pending && !link_state.comm_line_in_doubt) comm_let_copy_pass();
    link_state.comm_copy_pending = false;
    const bool line_ready = link_state.comm_line_in_doubt
                                ? comm_wait_for_quiet_line()
                                : comm_drop_pending_input() || comm_wait_for_quiet_line();
    if (!line_ready) {
        ringbuf_init(&link_state.comm_sndbuf, comm_sndbuf_store, COMM_SNDBUF_SIZE);
        link_state.comm_last_reply_us = -1;
    }
    return line_ready;
}

// Writes the queued request, tells the receiver its echo and starts the
// reply timer. false when it did not go out whole.
static bool comm_send_request(uint8_t cmd, uint16_t crc) {
    if (comm_snd_ringbuf_flush() != 1) {
        // A request that did not go out whole has no answer to wait for;
        // what part of it went out leaves the line in doubt. The rest stays
        // queued: its end flag closes the broken frame before the next one.
        link_state.comm_last_reply_us = -1;
        link_state.comm_last_cmd = cmd;
        link_state.comm_last_request_crc = crc;
        link_state.comm_line_in_doubt = true;
        return false;
    }
    if (link_state.comm_sent_ended && !link_state.comm_sent_too_long)
        triggerframe_expect_echo_of(link_state.comm_sent_frame, link_state.comm_sent_len);
    else
        triggerframe_expect_echo_of(nullptr, 0);
    comm_set_receive_timeout(link_settings.comm_reply_timeout_ms);
    comm_sleep_until_reply_is_due(cmd);
    return true;
}

// What the wait for a reply saw: a copy of the last good reply skipped, and
// when the reply's end flag came (ended_seen), which is the reply's time,
// not when it was taken: the look for what follows it is no part of the
// ECU's pace.
struct comm_reply_wait {
    bool skipped_copy;
    bool ended_seen;
    timespec ended_at;
};

// Until the reply has ended, the deadline has passed or the device is gone.
// A frame sent twice (by an adapter, or an ECU that repeats itself) puts
// the copy on the line a few milliseconds after the first: taken for the
// answer to this request, it would shift every answer after it by one.
// A copy of the last good reply that more bytes follow is skipped, unless
// the reply must be alone; if nothing else comes in time, it was the ECU's
// own answer after all.
static comm_reply_wait comm_wait_for_reply(uint8_t cmd, uint16_t crc, bool alone) {
    comm_reply_wait w{};
    for (;;) {
        if (triggerframe_ended()) {
            sys_calls.clock_gettime(CLOCK_MONOTONIC, &w.ended_at);
            w.ended_seen = true;
            if (com.rx_status != RX_OK || alone || !comm_is_same_request(cmd, crc) ||
                !comm_is_last_reply_again() || !comm_more_follows())
                break;
            w.skipped_copy = true;
            triggerframe_next_frame();
            continue;
        }
        if (comm_receive_timeout_passed()) {
            comm_take_what_has_come();
            break;
        }
        if (!comm_wait_and_pump()) break;
    }
    if (w.skipped_copy && !triggerframe_ended() && !link_state.comm_device_lost)
        comm_take_last_reply_again();
    return w;
}

// The request answered, and a good reply kept as the last one, to tell a
// copy of it and the same reply to another request.
static void comm_note_reply(uint8_t cmd, uint16_t crc, bool alone, bool skipped_copy) {
    link_state.comm_frame_under_way = triggerframe_trailing().open;
    if (com.rx_status == RX_OK) {
        const triggerframe_trailing_t& after = triggerframe_trailing();
        // A copy taken after all (its original skipped) has none to come.
        link_state.comm_copy_pending =
            link_state.comm_line_shows_copies && !skipped_copy && after.copies == 0 && !after.open;
        link_state.comm_reply_repeats =
            !comm_is_same_request(cmd, crc) && comm_is_last_reply_again();
        link_state.comm_reply_repeats_alone =
            link_state.comm_reply_repeats && link_state.comm_last_reply_alone;
        link_state.comm_last_reply_alone = alone;
        link_state.comm_last_reply_count = triggerframe.ring.count;
        std::memcpy(link_state.comm_last_reply, triggerframe.store,
                    link_state.comm_last_reply_count);
        link_state.comm_last_reply_known = true;
    }
    link_state.comm_last_cmd = cmd;
    link_state.comm_last_request_crc = crc;
}

// Only a reply that came within the limit tells when the next one is due:
// one taken late (the logger was held up) would make the next wait sleep
// as long, and every one after it.
static void comm_note_reply_time(comm_reply_wait& w) {
    if (!w.ended_seen) sys_calls.clock_gettime(CLOCK_MONOTONIC, &w.ended_at);
    const auto took_us = static_cast<int32_t>(
        (int64_t{w.ended_at.tv_sec - link_state.receive_starttime.tv_sec} * 1000000000 +
         w.ended_at.tv_nsec - link_state.receive_starttime.tv_nsec) /
        1000);
    link_state.comm_last_reply_us =
        com.rx_status == RX_OK && took_us < int32_t{link_settings.comm_reply_timeout_ms} * 1000
            ? took_us
            : -1;
}

uint8_t TF_send_1byte_cmd(uint8_t cmd, const comm_reply_shape& shape) {
    const uint16_t crc = comm_queue_request(cmd);
    link_state.comm_reply_repeats = false;
    link_state.comm_reply_repeats_alone = false;
    if (!comm_line_ready_for_request() || !comm_send_request(cmd, crc)) return com.rx_status;
    comm_reply_wait w = comm_wait_for_reply(cmd, crc, shape.alone);
    comm_note_reply(cmd, crc, shape.alone, w.skipped_copy);
    comm_note_reply_time(w);
    if (com.rx_status != RX_OK) link_state.comm_line_in_doubt = true;
    return com.rx_status;
}

// Every attempt queues the whole body again as a new frame with a fresh
// check, so a retry asks for the same thing as the first try.
int TF_send_cmd_with_retries(std::span<const uint8_t> head, uint8_t last, const char* tag,
                             const comm_reply_shape& shape) {
    link_state.TF_resend_count = 0;
    // Said already, if the exchange before failed for the same reason.
    const comm_refusal failed_before = link_state.comm_last_refusal;
    comm_refusal seen = comm_refusal::none;
    for (;;) {
        for (const uint8_t b : head) ringbuf_push_bytestuff_updatecrc(&link_state.comm_sndbuf, b);
        const bool was_in_doubt = link_state.comm_line_in_doubt;
        const uint8_t s = TF_send_1byte_cmd(last, shape);
        comm_refusal why = comm_refusal::none;
        if (s == RX_BAD) {
            why = comm_refusal::bad_check;
        } else if (s != RX_OK) {
            // Silence ended it, whatever the tries before it met.
            link_state.comm_last_refusal = comm_refusal::none;
            return 0;
        } else if (!comm_reply_fits(shape)) {
            why = comm_refusal::does_not_fit;
        } else if (link_state.comm_reply_repeats_alone && !shape.alone) {
            // A sample is never the page or the identity asked before it.
            why = comm_refusal::stale;
        } else if ((was_in_doubt || shape.alone) && !comm_line_stays_quiet()) {
            why = was_in_doubt ? comm_refusal::stale : comm_refusal::doubled;
        }
        // Two pages may well be alike: the one again is a sign, no refusal.
        if (why != comm_refusal::none ? why != comm_refusal::bad_check
                                      : link_state.comm_reply_repeats)
            ++link_state.comm_doubt_signs;
        if (why == comm_refusal::none) {
            link_state.comm_line_in_doubt = false;
            link_state.comm_last_refusal = comm_refusal::none;
            return 1;
        }
        seen = why;
        link_state.comm_line_in_doubt = true;
        if (link_state.TF_resend_count > 2 || STOP) {
            link_state.comm_last_refusal = seen;
            return 0;
        }
        ++link_state.TF_resend_count;
        if (why != failed_before)
            fprintf(stderr, "%s %s, retrying; cnt %d\n\r", tag,
                    COMM_REFUSAL_WORDS[static_cast<size_t>(why)].retry, link_state.TF_resend_count);
        triggerframe_init();
    }
}

int TF_send_2byte_cmd(uint8_t a, uint8_t b, const comm_reply_shape& shape) {
    const uint8_t head[] = {a};
    return TF_send_cmd_with_retries(head, b, "TF2", shape);
}

int TF_get_config_page(uint8_t page, const comm_reply_shape& shape) {
    const uint8_t head[] = {TF_CMD_CONFIG_PREFIX, page};
    return TF_send_cmd_with_retries(head, TF_CMD_CONFIG_PAGE, "TF2", shape);
}

int TF_get_EEPROM_page(uint8_t page, const comm_reply_shape& shape) {
    return TF_send_2byte_cmd(page, TF_CMD_EEPROM_PAGE, shape);
}

int yurnlog_TF_enter_receiver_flush() {
    constexpr size_t len = sizeof TF_RECEIVER_MODE_STRING - 1;
    static_assert(len == 10);
    if (link_state.fd1 < 0) return 0;
    ssize_t r;
    do {
        r = sys_calls.write(link_state.fd1, TF_RECEIVER_MODE_STRING, len);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno_means_device_gone(errno)) comm_note_device_gone(errno);
    return r == static_cast<ssize_t>(len) ? 1 : 0;
}

void link_reset() {
    ringbuf_init(&link_state.comm_sndbuf, comm_sndbuf_store, COMM_SNDBUF_SIZE);
    link_state.TF_resend_count = 0;
    link_state.comm_last_reply_us = -1; // a new link or recording: nothing to predict from
    link_state.comm_last_reply_known = false;
    link_state.comm_frame_under_way = false;
    link_state.comm_line_holds_still = false;
    // Whatever is on its way may answer requests of before: the next one
    // waits for a quiet line.
    link_state.comm_line_in_doubt = true;
    if (link_state.fd1 >= 0) (void)sys_calls.tcflush(link_state.fd1, TCIFLUSH);
}
