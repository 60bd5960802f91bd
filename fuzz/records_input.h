// records_input: how an input of the records fuzz target is laid out, for
// the target that reads it and for the seed maker that writes it.
//
// An input is a script of capture steps interleaved with the ECU's replies.
// One byte names a step; every request that the step then sends takes the
// next reply from the script, so retries and failures follow from the
// replies themselves. A reply is a header byte, a length byte and up to 511
// bytes: the header's top two bits say how the bytes reach the wire, its
// lowest bit is the length's ninth bit. The script ending is the ECU going
// silent: the next request gets no reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace records_input {

// Steps: step byte % 4; for a single page, (step byte / 4) % 15 is its row.
enum Step : uint8_t {
    STEP_CONFIG = 0,    // the whole config capture, fifteen rows
    STEP_PAGE = 1,      // one row of the config capture
    STEP_REALTIME = 2,  // one realtime sample
    STEP_RECORDING = 3, // close the recording; open the next with the identity replies
};

// How a reply's bytes reach the wire.
enum Reply : uint8_t {
    REPLY_GOOD = 0,      // a frame of these bytes with its check
    REPLY_BAD_CHECK = 1, // the same with a wrong check
    REPLY_RAW = 2,       // the bytes as they stand, then an end flag
    REPLY_GOOD_TWICE = 3 // a good frame followed by a second end flag
};

inline constexpr size_t REPLY_MAX = 511;

inline void add_step(std::vector<uint8_t>& script, Step step, uint8_t row = 0) {
    script.push_back(static_cast<uint8_t>(row * 4 + step));
}

inline void add_reply(std::vector<uint8_t>& script, Reply how, std::span<const uint8_t> bytes) {
    const size_t n = bytes.size() < REPLY_MAX ? bytes.size() : REPLY_MAX;
    script.push_back(static_cast<uint8_t>((how << 6) | (n >> 8)));
    script.push_back(static_cast<uint8_t>(n & 0xFF));
    script.insert(script.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace records_input
