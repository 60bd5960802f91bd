// stats: what the simulated ECU received and answered, for its summary on
// standard error and the JSON file a test compares with the logger's log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "frame.h"

namespace ecusim {

struct Stats {
    std::vector<std::string> devices;
    bool frame_mode = false;
    uint64_t mode_strings = 0;
    uint64_t text_bytes = 0; // received in text mode, not part of the mode string
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_dropped = 0; // the pseudo-terminal was full
    uint64_t bad_frames = 0;
    std::array<uint64_t, COMMAND_COUNT> requests{};
    // Line bytes of the good requests (escapes, check and end flag included,
    // and any stray bytes before them), and of the replies queued for the
    // line, by command.
    std::array<uint64_t, COMMAND_COUNT> request_bytes{};
    std::array<uint64_t, COMMAND_COUNT> reply_bytes{};
    std::array<uint64_t, 256> page_requests{};
    uint64_t replies = 0;
    uint64_t unanswered = 0;
    std::array<uint64_t, FAULT_KIND_COUNT> faults{};
    uint64_t silences = 0;
    uint64_t hangups = 0;
    uint64_t stalls = 0;
    uint64_t samples_sent = 0;
    std::optional<uint32_t> first_sample;
    std::optional<uint32_t> last_sample;

    void sample_sent(uint32_t seq);
    [[nodiscard]] std::string json(double elapsed_s) const;
    [[nodiscard]] std::string summary(double elapsed_s) const;
};

// Writes the file whole or not at all (temporary name, then rename), so a
// test that polls for it never reads half of it.
[[nodiscard]] bool write_file_atomically(const std::string& path, const std::string& text,
                                         std::string& error);

} // namespace ecusim
