// ecusim_decoder: the simulated ECU's request decoder fed an arbitrary byte
// stream.
//
// The first byte picks the port's starting mode (text or frame), the rest
// is the stream. The decoder must only ever report what the stream holds: a
// mode string exactly when the last ten bytes since the port entered frame
// mode are that string, frame verdicts only at an end flag, and a good frame
// whose body, encoded again, decodes to the same body. Every good body goes
// through the command classifier too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame.h"
#include "fuzz_check.h"
#include "line/ringbuf.h"

using namespace ecusim;

namespace {

bool ends_with_mode_string(std::span<const uint8_t> seen) {
    return seen.size() >= MODE_STRING.size() &&
           std::equal(MODE_STRING.begin(), MODE_STRING.end(), seen.end() - MODE_STRING.size());
}

// A good body, framed again by the simulator's own encoder, must come back
// whole from a fresh decoder, as one good frame at the end flag.
void check_round_trip(std::span<const uint8_t> body) {
    const Bytes wire = encode_frame(body);
    Receiver again(true);
    for (size_t i = 0; i + 1 < wire.size(); ++i)
        FUZZ_CHECK(again.feed(wire[i]) == RxEvent::None, "re-encoded frame ended early at %zu", i);
    const RxEvent last = again.feed(wire.back());
    if (last == RxEvent::ModeString) {
        // The check bytes and the body's end spell the mode string: a frame
        // the logger cannot send, since its bodies are commands.
        FUZZ_CHECK(ends_with_mode_string(wire), "mode string reported inside a frame");
        return;
    }
    FUZZ_CHECK(last == RxEvent::Good, "re-encoded frame of %zu bytes judged bad", body.size());
    FUZZ_CHECK(std::ranges::equal(again.body(), body), "re-encoded body came back changed");
}

void check_request(std::span<const uint8_t> body) {
    const Request r = classify(body);
    Command named{};
    if (r.command != Command::Unknown)
        FUZZ_CHECK(command_from_name(command_name(r.command), named) && named == r.command,
                   "command name does not map back");
    switch (r.command) {
    case Command::Realtime:
        FUZZ_CHECK(body.size() == 1 && body[0] == 0xA0, "realtime from %zu bytes", body.size());
        break;
    case Command::ConfigPage:
        FUZZ_CHECK(body.size() == 3 && body[1] == r.page && is_config_page(r.page),
                   "config page %u from %zu bytes", r.page, body.size());
        break;
    case Command::Eeprom:
        FUZZ_CHECK(body.size() == 2 && body[0] == r.page, "eeprom page from %zu bytes",
                   body.size());
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool frame_mode = data[0] & 1;
    Receiver rx(frame_mode);
    Bytes seen; // bytes since the port entered frame mode (or since the start)
    for (size_t i = 1; i < size; ++i) {
        const uint8_t byte = data[i];
        const bool was_frame_mode = rx.frame_mode();
        seen.push_back(byte);
        const RxEvent ev = rx.feed(byte);
        const bool mode_string = ends_with_mode_string(seen);
        FUZZ_CHECK((ev == RxEvent::ModeString) == mode_string, "byte %zu: mode string %s, event %d",
                   i, mode_string ? "sent" : "not sent", static_cast<int>(ev));
        if (!was_frame_mode) {
            FUZZ_CHECK(ev == RxEvent::None || ev == RxEvent::ModeString,
                       "byte %zu: a frame verdict in text mode", i);
            FUZZ_CHECK(rx.frame_mode() == (ev == RxEvent::ModeString),
                       "byte %zu: mode switch without the mode string", i);
            if (ev == RxEvent::ModeString) seen.clear();
            continue;
        }
        FUZZ_CHECK(rx.frame_mode(), "byte %zu: frame mode left", i);
        if (ev == RxEvent::Good || ev == RxEvent::Bad)
            FUZZ_CHECK(byte == HDLC_END, "byte %zu: verdict on 0x%02X", i, byte);
        if (ev == RxEvent::Good) {
            FUZZ_CHECK(rx.body().size() + 2 <= FRAME_CAPACITY, "byte %zu: body of %zu bytes", i,
                       rx.body().size());
            check_round_trip(rx.body());
            check_request(rx.body());
        }
    }
    return 0;
}
