// pacing: serial-line arrival times and USB frame write times (see pacing.h).
#include "pacing.h"

#include <algorithm>

namespace ecusim {

Nanos LineArrival::arrive(Nanos read_time) {
    if (baud_ == 0) return read_time;
    if (!started_ || read_time >= anchor_ + bytes_duration(run_, baud_)) {
        // The line was idle: this byte starts a new run when it was read.
        anchor_ = read_time;
        run_ = 0;
        started_ = true;
    }
    ++run_;
    return anchor_ + bytes_duration(run_, baud_);
}

Nanos usb_write_time(Nanos next_due, Nanos last_due, Nanos previous_write, bool paced) {
    if (!paced) return next_due;
    Nanos t = last_due;
    if (next_due < last_due) t -= (last_due - next_due) / USB_FRAME * USB_FRAME;
    return std::max(t, previous_write + USB_FRAME);
}

} // namespace ecusim
