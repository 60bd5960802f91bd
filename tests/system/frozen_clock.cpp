// frozen_clock: an LD_PRELOAD shim that stops the wall clock at the second
// given in PELLOMAR_FROZEN_TIME, as on a board without a real-time clock
// that boots to the same second on every drive. Only time() is stopped:
// that is what names and stamps a recording; the monotonic clock runs on.
#include <cstdlib>
#include <ctime>

extern "C" time_t time(time_t* out) {
    const char* text = std::getenv("PELLOMAR_FROZEN_TIME");
    const time_t now = text ? static_cast<time_t>(std::strtoll(text, nullptr, 10)) : 0;
    if (out) *out = now;
    return now;
}
