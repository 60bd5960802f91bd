// pacing: the arithmetic of a serial line and of the USB adapter in front of it.
//
// At 8N1 a byte is 10 bit times on the wire, in both directions. Times are
// nanoseconds on CLOCK_MONOTONIC and always computed from an absolute anchor
// (the k-th byte of a run is done at anchor + k byte times), never by adding
// up rounded steps, so a long run of samples does not drift from the wire.
#pragma once

#include <cstdint>

namespace ecusim {

using Nanos = int64_t;

inline constexpr Nanos NS_PER_MS = 1'000'000;
// A full-speed USB serial adapter hands over what it has once per USB frame.
inline constexpr Nanos USB_FRAME = NS_PER_MS;
inline constexpr int BITS_PER_BYTE = 10; // start bit, 8 data bits, stop bit

// Time `count` bytes take on the line; 0 when baud is 0 (no pacing).
[[nodiscard]] constexpr Nanos bytes_duration(int64_t count, uint32_t baud) {
    if (baud == 0) return 0;
    return count * BITS_PER_BYTE * 1'000'000'000LL / baud;
}

// When incoming bytes would have been complete on the line. A byte is taken as
// arriving one byte time after it was read, or after the previous byte was
// complete, whichever is later: bytes read together were sent back to back.
class LineArrival {
  public:
    explicit LineArrival(uint32_t baud) : baud_(baud) {}
    Nanos arrive(Nanos read_time);

  private:
    uint32_t baud_;
    Nanos anchor_ = 0;
    int64_t run_ = 0; // bytes since anchor_
    bool started_ = false;
};

// When to write next, for a burst of bytes whose next unsent byte is due at
// next_due and whose last byte is due at last_due. Writes fall on a 1 ms grid
// anchored at the burst's last byte: each write carries only bytes that are
// due, writes are at least one USB frame apart, and the last byte goes out
// the moment it is due instead of waiting for the next frame of a free-running
// grid (which would cost the link half a millisecond a reply on average).
// previous_write is the time of the last write (or a time long past).
[[nodiscard]] Nanos usb_write_time(Nanos next_due, Nanos last_due, Nanos previous_write,
                                   bool paced);

} // namespace ecusim
