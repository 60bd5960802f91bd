// receiver: the logger's frame receiver fed an arbitrary byte stream.
//
// An input whose first byte is even goes a byte at a time through
// triggerframe_process_inc, starting from the state of a freshly started
// logger. After each byte the receive ring must still be a sound ring over
// the frame storage (count within capacity, indices in range, the write
// index where the count says) and the status must be one the exchanges
// know; a frame that has ended must not change until the receiver is made
// ready again.
//
// One whose first byte is odd goes the way the link takes a line: an echo
// expected (the first byte's upper bits give its length, the bytes after
// it its text: 0 to 16 bytes, or more than the room kept, which means
// none), then the rest read through the input pump (handle_input_from_source,
// reads of 1 to 32 bytes through the seam), and each frame that ends taken
// in turn by triggerframe_next_frame (the bytes after it start the next) or
// by triggerframe_init with the echo expected again. After every read and
// every frame taken the ring, the frame as it came on the wire, what
// followed it and the echo's match must be within their room.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board/logger_main.h"
#include "card/logfile.h"
#include "fuzz_check.h"
#include "line/link.h"
#include "record/header.h"
#include "sys.h"

namespace {

// The line: the rest of the input, read in pieces of varying size.
const uint8_t* line;
size_t line_left;
size_t reads;

ssize_t line_read(int /*fd*/, void* buf, size_t len) {
    const size_t piece = 1 + (reads++ * 7) % RECV_CHUNK_SIZE;
    const size_t n = std::min({len, line_left, piece});
    std::memcpy(buf, line, n);
    line += n;
    line_left -= n;
    return static_cast<ssize_t>(n);
}

bool known_status(uint8_t s) {
    return s == 0 || s == RX_OK || s == RX_BAD || s == RX_ESC;
}

void check_ring(size_t at) {
    const ringbuf& r = triggerframe.ring;
    FUZZ_CHECK(r.data == triggerframe.store && r.size == TRIGGERFRAME_STORE_SIZE,
               "byte %zu: ring no longer over the frame storage (size %u)", at, r.size);
    FUZZ_CHECK(r.count <= r.size, "byte %zu: count %u over capacity %u", at, r.count, r.size);
    FUZZ_CHECK(r.read_idx < r.size && r.write_idx < r.size,
               "byte %zu: read_idx %u, write_idx %u, size %u", at, r.read_idx, r.write_idx, r.size);
    if (r.count > 0)
        FUZZ_CHECK(r.write_idx == (r.read_idx + r.count) % r.size,
                   "byte %zu: write_idx %u, read_idx %u, count %u", at, r.write_idx, r.read_idx,
                   r.count);
    FUZZ_CHECK(known_status(com.rx_status), "byte %zu: status 0x%02X", at, com.rx_status);
}

void check_pump(size_t at) {
    check_ring(at);
    const triggerframe_state_t& t = triggerframe_state;
    FUZZ_CHECK(t.rx_after_len <= RECV_CHUNK_SIZE, "read %zu: %zu bytes after the frame", at,
               t.rx_after_len);
    FUZZ_CHECK(t.rx_wire_len <= TRIGGERFRAME_WIRE_MAX, "read %zu: %zu bytes of wire", at,
               t.rx_wire_len);
    FUZZ_CHECK(t.rx_echo_len <= TRIGGERFRAME_ECHO_MAX, "read %zu: an echo of %zu bytes", at,
               t.rx_echo_len);
    const triggerframe_trailing_t& trailing = triggerframe_trailing();
    FUZZ_CHECK(trailing.copies <= trailing.frames, "read %zu: %zu copies of %zu frames", at,
               trailing.copies, trailing.frames);
}

void pump(const uint8_t* data, size_t size) {
    const size_t echo_len = data[0] >> 3; // 0 to 31: past 16, none
    const size_t echo_given = std::min(echo_len, size - 1);
    const uint8_t* echo = data + 1;
    line = data + 1 + echo_given;
    line_left = size - 1 - echo_given;
    reads = 0;
    triggerframe_expect_echo_of(echo, echo_given);
    for (size_t turn = 0; line_left > 0; ++turn) {
        if (handle_input_from_source(0) <= 0) break;
        check_pump(reads);
        if (!triggerframe_ended()) continue;
        if (turn % 2 == 0) {
            triggerframe_next_frame();
        } else {
            triggerframe_init();
            triggerframe_expect_echo_of(echo, echo_given);
        }
        check_pump(reads);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sys_calls.read = line_read;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logger_reset_all(); // as at start-up
    triggerframe_init();
    check_ring(0);
    if (size > 0 && (data[0] & 1) != 0) {
        pump(data, size);
        return 0;
    }
    for (size_t i = 0; i < size; ++i) {
        // A frame that has ended stays as it was whatever comes after it;
        // every second one is taken and the receiver made ready, as the
        // exchanges do, so that what follows is received too.
        if (triggerframe_ended()) {
            const ringbuf before = triggerframe.ring;
            const uint8_t status = com.rx_status;
            triggerframe_process_inc(data[i]);
            FUZZ_CHECK(com.rx_status == status && triggerframe.ring.count == before.count &&
                           triggerframe.ring.write_idx == before.write_idx,
                       "byte %zu changed a frame that had ended", i);
            if (i % 2 == 0) triggerframe_init();
        } else {
            triggerframe_process_inc(data[i]);
        }
        check_ring(i + 1);
    }
    return 0;
}
