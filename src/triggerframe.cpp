// triggerframe: unescapes the ECU's byte stream into one reply frame at a
// time and judges it at the end flag. The CRC register trails the newest
// byte by two, so at the end flag the two newest bytes are the sender's
// check and the register covers exactly the body before them; no second
// pass over the frame is needed.
#include "triggerframe.h"

#include <unistd.h>

// ------------------------------------------------ state (all of the module's)
com_t com;
triggerframe_t triggerframe;
static uint8_t recv_data[RECV_CHUNK_SIZE];

void triggerframe_state_reset() {
    com = com_t{};
    triggerframe = triggerframe_t{};
    ringbuf_init(&triggerframe.ring, triggerframe.store, TRIGGERFRAME_STORE_SIZE);
    for (uint8_t& b : recv_data) b = 0;
}
// ---------------------------------------------------------------------------

void triggerframe_init() {
    com.rx_status = 0;
    ringbuf_init(&triggerframe.ring, triggerframe.store, TRIGGERFRAME_STORE_SIZE);
}

void ringbuf_push_triggerframe_updatecrc(ringbuf* rb, uint8_t byte) {
    ringbuf_push(rb, byte);
    const int v = ringbuf_get_lastlastlast(rb);
    if (v == RINGBUF_EMPTY)
        triggerframe.crc = CRC16_INIT;
    else
        triggerframe.crc = _crc16_update(triggerframe.crc, static_cast<uint8_t>(v));
}

void triggerframe_process_inc(uint8_t byte) {
    if (byte == HDLC_END) {
        // The check's high byte is the newest, then its low byte; the body's
        // last byte goes as well (the ECU's replies end with a byte that
        // nobody uses). Bytes already taken off stay off on a mismatch.
        ringbuf* ring = &triggerframe.ring;
        const auto hi = static_cast<uint8_t>(ringbuf_shift_lifo(ring) & 0xFF);
        if (hi == (triggerframe.crc >> 8)) {
            const auto lo = static_cast<uint8_t>(ringbuf_shift_lifo(ring) & 0xFF);
            if (lo == (triggerframe.crc & 0xFF)) {
                (void)ringbuf_shift_lifo(ring);
                com.rx_status = RX_OK;
                return;
            }
        }
        com.rx_status = RX_BAD;
        return;
    }
    if (byte == HDLC_ESC) {
        com.rx_status = RX_ESC;
        return;
    }
    if (com.rx_status == RX_ESC) {
        byte = static_cast<uint8_t>(byte ^ HDLC_ESC_XOR);
        com.rx_status = 0;
    }
    ringbuf_push_triggerframe_updatecrc(&triggerframe.ring, byte);
}

ssize_t handle_input_from_source(int fd) {
    const ssize_t n = read(fd, recv_data, sizeof recv_data);
    for (ssize_t i = 0; i < n; ++i) triggerframe_process_inc(recv_data[i]);
    return n;
}
