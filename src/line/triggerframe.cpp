// triggerframe: unescapes the ECU's byte stream into one reply frame at a
// time and judges it at the end flag. The CRC register trails the newest
// byte by two, so at the end flag the two newest bytes are the sender's
// check and the register covers exactly the body before them; no second
// pass over the frame is needed.
//
// A reply ends at its end flag. Whatever follows it is not part of it: an
// escape, a second flag or a few bytes of noise after a good reply must not
// change, lengthen or end it, so the receiver takes nothing more once a
// frame has been judged, and the pump only counts what it left unfed.
#include "line/triggerframe.h"

#include <cstring>

#include "sys.h"

// ------------------------------------------------ state (all of the module's)
triggerframe_state_t triggerframe_state;

void triggerframe_state_reset() {
    triggerframe_state = {};
}
// ---------------------------------------------------------------------------

static constexpr size_t ECHO_MISMATCH = TRIGGERFRAME_ECHO_MAX + 1;

static void triggerframe_restart() {
    triggerframe_state.com.rx_status = 0;
    ringbuf_init(&triggerframe_state.triggerframe.ring, triggerframe_state.triggerframe.store,
                 TRIGGERFRAME_STORE_SIZE);
    triggerframe_state.rx_echo_pos = 0;
    triggerframe_state.rx_wire_len = 0;
    triggerframe_state.rx_wire_whole = true;
}

void triggerframe_init() {
    triggerframe_restart();
    triggerframe_state.rx_trailing = {};
    triggerframe_state.rx_after_len = 0;
}

void triggerframe_link_reset() {
    triggerframe_state.com.tx_crc = CRC16_INIT;
    triggerframe_init();
    triggerframe_expect_echo_of(nullptr, 0);
}

bool triggerframe_ended() {
    return triggerframe_state.com.rx_status == RX_OK || triggerframe_state.com.rx_status == RX_BAD;
}

void triggerframe_expect_echo_of(const uint8_t* wire, size_t len) {
    triggerframe_state.rx_echo_len = len <= TRIGGERFRAME_ECHO_MAX ? len : 0;
    if (triggerframe_state.rx_echo_len != 0)
        std::memcpy(triggerframe_state.rx_echo, wire, triggerframe_state.rx_echo_len);
    triggerframe_state.rx_echo_pos = 0;
}

const triggerframe_trailing_t& triggerframe_trailing() {
    return triggerframe_state.rx_trailing;
}

void triggerframe_trailing_note(triggerframe_trailing_t& t, uint8_t byte) {
    ++t.bytes;
    if (t.copy_pos < triggerframe_state.rx_wire_len &&
        triggerframe_state.rx_wire[t.copy_pos] == byte)
        ++t.copy_pos;
    else
        t.copy_pos = TRIGGERFRAME_WIRE_MAX + 1;
    if (byte != HDLC_END) {
        t.open = true;
        return;
    }
    if (t.open) {
        ++t.frames;
        if (triggerframe_state.rx_wire_whole && t.copy_pos == triggerframe_state.rx_wire_len)
            ++t.copies;
        t.open = false;
    }
    t.copy_pos = 0;
}

void ringbuf_push_triggerframe_updatecrc(ringbuf* rb, uint8_t byte) {
    ringbuf_push(rb, byte);
    const int v = ringbuf_get_lastlastlast(rb);
    if (v == RINGBUF_EMPTY)
        triggerframe_state.triggerframe.crc = CRC16_INIT;
    else
        triggerframe_state.triggerframe.crc =
            _crc16_update(triggerframe_state.triggerframe.crc, static_cast<uint8_t>(v));
}

static void triggerframe_judge() {
    // The check's high byte is the newest, then its low byte; the body's
    // last byte goes as well (the ECU's replies end with a byte that
    // nobody uses). Bytes already taken off stay off on a mismatch.
    ringbuf* ring = &triggerframe_state.triggerframe.ring;
    const auto hi = static_cast<uint8_t>(ringbuf_shift_lifo(ring) & 0xFF);
    if (hi == (triggerframe_state.triggerframe.crc >> 8)) {
        const auto lo = static_cast<uint8_t>(ringbuf_shift_lifo(ring) & 0xFF);
        if (lo == (triggerframe_state.triggerframe.crc & 0xFF)) {
            (void)ringbuf_shift_lifo(ring);
            triggerframe_state.com.rx_status = RX_OK;
            return;
        }
    }
    triggerframe_state.com.rx_status = RX_BAD;
}

void triggerframe_process_inc(uint8_t byte) {
    if (triggerframe_ended()) return;
    if (triggerframe_state.rx_wire_len < sizeof triggerframe_state.rx_wire)
        triggerframe_state.rx_wire[triggerframe_state.rx_wire_len++] = byte;
    else
        triggerframe_state.rx_wire_whole = false;
    if (triggerframe_state.rx_echo_pos < triggerframe_state.rx_echo_len &&
        triggerframe_state.rx_echo[triggerframe_state.rx_echo_pos] == byte)
        ++triggerframe_state.rx_echo_pos;
    else
        triggerframe_state.rx_echo_pos = ECHO_MISMATCH;
    if (byte == HDLC_END) {
        if (triggerframe_state.rx_echo_len != 0 &&
            triggerframe_state.rx_echo_pos == triggerframe_state.rx_echo_len) {
            triggerframe_restart(); // our own request, heard back
            return;
        }
        if (triggerframe_state.triggerframe.ring.count == 0) {
            // Nothing since the last flag: no check to judge, so no frame
            // (judging it would test a register left over from the last one).
            triggerframe_restart();
            return;
        }
        triggerframe_judge();
        return;
    }
    if (byte == HDLC_ESC) {
        triggerframe_state.com.rx_status = RX_ESC;
        return;
    }
    if (triggerframe_state.com.rx_status == RX_ESC) {
        byte = static_cast<uint8_t>(byte ^ HDLC_ESC_XOR);
        triggerframe_state.com.rx_status = 0;
    }
    ringbuf_push_triggerframe_updatecrc(&triggerframe_state.triggerframe.ring, byte);
}

static void triggerframe_feed(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (triggerframe_ended()) {
            triggerframe_trailing_note(triggerframe_state.rx_trailing, bytes[i]);
            if (triggerframe_state.rx_after_len < sizeof triggerframe_state.rx_after)
                triggerframe_state.rx_after[triggerframe_state.rx_after_len++] = bytes[i];
        } else {
            triggerframe_process_inc(bytes[i]);
        }
    }
}

ssize_t handle_input_from_source(int fd) {
    const ssize_t n =
        sys_calls.read(fd, triggerframe_state.recv_data, sizeof triggerframe_state.recv_data);
    if (n > 0) triggerframe_feed(triggerframe_state.recv_data, static_cast<size_t>(n));
    return n;
}

void triggerframe_next_frame() {
    uint8_t after[RECV_CHUNK_SIZE];
    const size_t len = triggerframe_state.rx_after_len;
    std::memcpy(after, triggerframe_state.rx_after, len);
    triggerframe_init();
    triggerframe_feed(after, len);
}
