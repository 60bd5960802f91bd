// receiver: the logger's frame receiver fed an arbitrary byte stream.
//
// Every byte goes through triggerframe_process_inc exactly as the input pump
// delivers it, starting from the state of a freshly started logger. After
// each byte the receive ring must still be a sound ring over the frame
// storage (count within capacity, indices in range, the write index where
// the count says) and the status must be one the exchanges know; a frame
// that has ended must not change until the receiver is made ready again.
#include <cstddef>
#include <cstdint>

#include "capture.h"
#include "fuzz_check.h"
#include "header.h"
#include "link.h"
#include "logfile.h"
#include "triggerframe.h"

namespace {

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    triggerframe_state_reset(); // as at start-up
    triggerframe_init();
    check_ring(0);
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
