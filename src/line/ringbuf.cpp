// ringbuf: fixed-capacity byte ring over caller-owned storage, and the
// escaping push of the send path. All index arithmetic is unsigned 16-bit;
// every operation is constant time and nothing is allocated.
#include "line/ringbuf.h"

void ringbuf_init(ringbuf* rb, uint8_t* storage, uint16_t size) {
    rb->data = storage;
    rb->size = size;
    rb->read_idx = 0;
    rb->write_idx = 0;
    rb->count = 0;
}

void ringbuf_push(ringbuf* rb, uint8_t byte) {
    if (rb->count >= rb->size) return;
    rb->data[rb->write_idx] = byte;
    ++rb->count;
    if (++rb->write_idx >= rb->size) rb->write_idx = 0;
}

int ringbuf_shift(ringbuf* rb) {
    if (rb->count == 0) {
        rb->read_idx = rb->write_idx;
        return RINGBUF_EMPTY;
    }
    --rb->count;
    const uint8_t b = rb->data[rb->read_idx];
    if (++rb->read_idx >= rb->size) rb->read_idx = 0;
    return b;
}

int ringbuf_shift_lifo(ringbuf* rb) {
    if (rb->count == 0) return RINGBUF_EMPTY;
    --rb->count;
    if (rb->write_idx == 0) rb->write_idx = rb->size;
    --rb->write_idx;
    return rb->data[rb->write_idx];
}

int ringbuf_get_lastlastlast(const ringbuf* rb) {
    if (rb->count < 3) return RINGBUF_EMPTY;
    if (rb->write_idx >= 3) return rb->data[rb->write_idx - 3];
    return rb->data[rb->write_idx + rb->size - 3];
}

void ringbuf_push_bytestuff(ringbuf* rb, uint8_t byte) {
    if (byte == HDLC_ESC || byte == HDLC_END) {
        ringbuf_push(rb, HDLC_ESC);
        ringbuf_push(rb, static_cast<uint8_t>(byte ^ HDLC_ESC_XOR));
    } else {
        ringbuf_push(rb, byte);
    }
}
