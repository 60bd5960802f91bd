// link: the ECU link above the frame receiver.
//
// The send queue and its flush, the reply timer, the request/reply exchanges
// with their reply wait and retries, the ECU command set and the
// receiver-mode string. The wait blocks in poll() so that a logger waiting on
// a silent ECU sleeps instead of spinning a core.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <span>
#include <sys/types.h>

#include "line/ringbuf.h"
#include "line/tf_commands.h"
#include "line/triggerframe.h"
#include "sys.h"

// The longest frame sent is 6 bytes (11 if every byte needed escaping);
// 256 leaves room for anything left over from a failed flush.
inline constexpr uint16_t COMM_SNDBUF_SIZE = 256;
extern uint8_t comm_sndbuf_store[COMM_SNDBUF_SIZE];

enum class comm_refusal : uint8_t;
// All of the module's state, reset in one (link_state_reset).
struct link_state_t {
    ringbuf comm_sndbuf;
    int fd1 = -1;
    // Set when the device reported that it is gone (hang-up, EIO, ENXIO, ENODEV),
    // with the error that told; cleared by whoever opens the device again.
    bool comm_device_lost;
    int comm_device_lost_errno;
    // The reply timer: when the request went out, and the limit.
    timespec receive_starttime;
    uint16_t v3_serial_timeout;
    uint8_t TF_resend_count;
    // The reply-time prediction (see comm_sleep_until_reply_is_due).
    uint8_t comm_last_cmd;
    int32_t comm_last_reply_us = -1; // -1: no good reply to predict from
    // The last good reply, as the receiver held it, to tell a copy of it.
    uint8_t comm_last_reply[TRIGGERFRAME_STORE_SIZE];
    uint16_t comm_last_reply_count;
    bool comm_last_reply_known;
    comm_refusal comm_last_refusal{}; // none
    // The reads that brought the last reply brought the start of another
    // frame (or noise): the line is not between frames.
    bool comm_frame_under_way;
    // The last frame written, byte for byte (a frame is everything after the
    // previous end flag), so that its echo can be told from a reply.
    uint8_t comm_sent_frame[TRIGGERFRAME_ECHO_MAX];
    size_t comm_sent_len;
    bool comm_sent_ended = true; // the last byte written was an end flag
    bool comm_sent_too_long;
    // A late answer must never be taken for another request's. After any
    // exchange that failed (no reply, a bad check, a reply that does not fit,
    // device trouble), and after a link reset, the line is in doubt: the ECU
    // may still be answering requests it queued while it was stalled, oldest
    // first. Then the next request waits for a quiet line, and its first good
    // reply counts only if the line stays quiet after it; bytes that follow it
    // mean it was one of those queued answers. A healthy recording pays nothing.
    bool comm_line_in_doubt = true;
    // The check of the last request that got a good reply: with
    // comm_last_cmd, which request comm_last_reply answered.
    uint16_t comm_last_request_crc;
    // The reply now held is byte for byte the last good reply, which
    // answered another request: the line said it again.
    bool comm_reply_repeats;
    // ... and the last good reply was one that must be alone on the line (an
    // identity reply or a page), which is asked once: no sample is the same.
    bool comm_reply_repeats_alone;
    bool comm_last_reply_alone;
    // The line has sent a frame twice (an adapter that doubles frames): a
    // sample that equals the last one is held to see if it was a copy.
    bool comm_line_shows_copies;
    // A sample that equalled the last one was held so, and nothing followed
    // it: an engine holding still. Until the line shows copies, the samples
    // that equal the last one are taken at once (for this link).
    bool comm_line_holds_still;
    // On such a line: the copy of the last good reply has not come yet.
    bool comm_copy_pending;
    // No quiet window rules out a frame that comes later than the window: a late
    // copy, or an answer to an earlier request, can still be taken for the
    // answer to this one. What the line shows of it is counted here, for a
    // caller that reads a set of replies to check them anew: a reply refused
    // because it does not fit, is stale or doubled, a reply that is the last
    // good reply again to another request, and a frame nobody asked for (one
    // that came before a request went out). Only ever grows.
    uint32_t comm_doubt_signs;
};
extern link_state_t link_state;

// The ECU device (opened by serial_device). -1 while the device is gone.
inline auto& fd1 = link_state.fd1;
// What the device's owner (serial_device) tells the link: the ECU device is
// open as fd, and any loss is over; there is none, for the reason e, which
// counts as lost; the lost device's descriptor is closed (fd1 -1 until it is
// opened again).
void comm_device_opened(int fd);
void comm_device_absent(int e);
void comm_device_close();

// Pushes the byte escaped into rb and folds it, unescaped, into com.tx_crc.
void ringbuf_push_bytestuff_updatecrc(ringbuf* rb, uint8_t byte);
// Ends the frame in comm_sndbuf and starts the next one's check.
void ringbuf_push_HDLC_END_commcrc_ffff();

// Empties comm_sndbuf onto fd1 one byte per write; 1 when emptied, 0 when a
// write failed (that byte is lost, the rest stay queued).
int comm_snd_ringbuf_flush();

// ------------------------------------------------------------ receive timer
// The reply limit. The ECU answers within a few milliseconds of the last
// request byte; 200 ms covers the longest reply (about 140 ms of wire time
// for a 265-byte frame at 19200 baud) with room to spare.
inline constexpr uint16_t COMM_REPLY_TIMEOUT_MS = 200;

void comm_set_receive_timeout(uint16_t ms);
// 1 when more than the limit has passed (exactly the limit is not yet a
// timeout). Monotonic clock: a step of the system clock changes nothing.
[[nodiscard]] int comm_receive_timeout_passed();

// ---------------------------------------------------------------- exchanges
// No byte for this long: a quiet line. The ECU answers queued requests back
// to back, and a USB adapter holds bytes for up to 16 ms.
inline constexpr int COMM_QUIET_MS = 30;
// The link's settings, which its reset leaves alone (link_settings_reset
// puts them back): the quiet window and the reply limit in use.
struct link_settings_t {
    // COMM_QUIET_MS, but a fuzzer whose peer answers at once sets 0
    // (nothing waiting is quiet) to run many exchanges a second.
    int comm_quiet_ms = COMM_QUIET_MS;
    // COMM_REPLY_TIMEOUT_MS, but a fuzzer whose peer has answered before the
    // wait begins sets 1, so that a reply the receiver skips (an echo, a
    // lone end flag) does not cost it 200 ms an exchange.
    uint16_t comm_reply_timeout_ms = COMM_REPLY_TIMEOUT_MS;
};
extern link_settings_t link_settings;
void link_settings_reset();
// A line that does not fall quiet within this fails the exchange.
inline constexpr int COMM_QUIET_LIMIT_MS = 1000;

// What a good reply must look like, where the protocol tells: the bytes the
// receiver's ring may hold (count), and whether an empty reply (a count of 0
// or 1: nothing to take) is allowed besides. A text or a block longer than
// its field is no reason to refuse a reply: its first bytes are taken. A
// reply `alone` counts only when no other frame follows it within the quiet
// window: one asked once a recording (the identity, the pages) must never
// be a copy that a doubling adapter or a second talker put on the line.
struct comm_reply_shape {
    uint16_t min;
    uint16_t max;
    bool may_be_empty;
    bool alone;
};
inline constexpr comm_reply_shape COMM_ANY_REPLY = {0, TRIGGERFRAME_STORE_SIZE, true, false};
// Whether the reply the receiver holds has that shape (its count).
[[nodiscard]] bool comm_reply_fits(const comm_reply_shape& shape);

// Why the ECU's replies were not taken in the exchange that failed last:
// none when it succeeded, or when nothing came at all (silence).
// unconfirmed: a caller that asks twice (the pages on a line in doubt) got
// replies that did not agree (it sets comm_last_refusal itself).
enum class comm_refusal : uint8_t { none, bad_check, does_not_fit, stale, doubled, unconfirmed };
// For the console: "its check did not match", ...
[[nodiscard]] const char* comm_refusal_text(comm_refusal why);

// When the last request went out (the reply timer's start), on the
// monotonic clock: a sample's time is when it was asked for.
[[nodiscard]] const timespec& comm_request_sent_at();

// Sends a frame whose body ends with cmd and waits for the reply; returns
// com.rx_status at the end of the wait (RX_OK, RX_BAD, or 0x00/RX_ESC on
// timeout). Each attempt starts with a fresh receiver; on a line in doubt it
// first waits for quiet (0 when it does not come). The echo of the request is
// skipped, and so is a copy of the last good reply to the same request that
// more bytes follow (a frame sent twice): the wait goes on for the answer to
// this request. Only on a line that has shown copies is the quiet window
// waited out to see whether more follows. A reply that must be `alone` on
// the line (shape) is never skipped so: a copy of it is refused after the
// wait instead.
[[nodiscard]] uint8_t TF_send_1byte_cmd(uint8_t cmd,
                                        const comm_reply_shape& shape = COMM_ANY_REPLY);
// Sends a frame of body head + last and waits for the reply. A reply is
// good when its check matches, it has the shape asked for, and, on a line in
// doubt, no other frame follows it (a copy of it byte for byte is the line's
// echo of it, drained); a sample that is the last good reply again, to
// another request, is stale; anything else is asked again, up to
// three times, each retry saying "<tag> CRC ERROR, retrying; cnt N" (or
// REPLY DOES NOT FIT, STALE REPLY, DOUBLED REPLY); a retry line is not
// repeated while every exchange fails for the same reason (an ECU whose
// replies are always refused is told about by the loop, not at each try).
// 1 on a good reply, 0 otherwise. The one retry loop of every exchange that
// retries.
[[nodiscard]] int TF_send_cmd_with_retries(std::span<const uint8_t> head, uint8_t last,
                                           const char* tag,
                                           const comm_reply_shape& shape = COMM_ANY_REPLY);
// Frame whose body ends with a, b, with retries as above. 1 or 0.
[[nodiscard]] int TF_send_2byte_cmd(uint8_t a, uint8_t b,
                                    const comm_reply_shape& shape = COMM_ANY_REPLY);
// Body FF page F4, every attempt.
[[nodiscard]] int TF_get_config_page(uint8_t page, const comm_reply_shape& shape = COMM_ANY_REPLY);
// Body page F5.
[[nodiscard]] int TF_get_EEPROM_page(uint8_t page, const comm_reply_shape& shape = COMM_ANY_REPLY);
// Switches the ECU's serial port into frame mode (TF_RECEIVER_MODE_STRING).
int yurnlog_TF_enter_receiver_flush();

// The link's part of the link reset: send queue, retry counter, reply-time
// prediction, the line in doubt, and the device's unread input (the
// receiver and com are triggerframe_link_reset's).
void link_reset();
// Everything of this module (the send queue, fd1, the device-loss flag, the
// timer, the retry counter, the prediction, the frame last sent and the
// line's doubt) but its settings as at start-up, for tests and fuzzers that
// run many cases in one process.
void link_state_reset();
