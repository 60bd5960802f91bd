// recording: one log file read as a recording: who recorded it and when,
// its samples' times, the gaps between them, and (with a channel
// definition) the channels' values and their ranges. What `info` prints and
// `report` draws.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels.h"
#include "yurnlog_reader.h"

namespace yurnlog {

// An interval between two samples far above the recording's usual one: a
// silence of the ECU that did not end the recording, or blocks lost.
struct Gap {
    int32_t after_ms = 0; // time of the sample before it
    int32_t length_ms = 0;
};

struct ChannelStats {
    double min = 0;
    double max = 0;
    double sum = 0;
};

struct Recording {
    std::string path;
    Summary summary;
    Header header;
    std::optional<std::time_t> start; // from the header, UTC
    std::vector<int32_t> times_ms;
    int32_t usual_interval_ms = 0; // the median
    std::vector<Gap> gaps;
    std::vector<ChannelStats> stats;        // one a channel, with a definition
    std::vector<std::vector<float>> values; // one a channel, when kept
    std::string sample_size_error;          // the definition does not fit the samples

    [[nodiscard]] double duration_s() const;
    [[nodiscard]] double mean_rate() const; // samples a second
    [[nodiscard]] int64_t gap_total_ms() const;
    [[nodiscard]] int32_t gap_longest_ms() const;
    // A board without a battery-backed clock starts at the epoch.
    [[nodiscard]] bool clock_unset() const;
};

// An interval counts as a gap when it is more than GAP_FACTOR times the
// usual interval and at least GAP_MIN_EXTRA_MS longer than it.
inline constexpr int32_t GAP_FACTOR = 5;
inline constexpr int32_t GAP_MIN_EXTRA_MS = 100;

// Reads the file. With a definition whose sample size fits, the channels'
// stats are collected, and their values too when `keep_values`; a
// definition that does not fit sets sample_size_error instead.
Recording read_recording(const std::string& path, const Definition* def, bool keep_values);

// "2024-05-01 12:00:00.250" for a start and milliseconds after it.
std::string utc_text(std::time_t start, int64_t ms);
// The start time in the header ("CurrentTime: 2024-05-01 12:00:00").
std::optional<std::time_t> header_start(const Header& header);

// "12.345 s" below ten seconds, "123.4 s" above.
std::string seconds_text(double s);
// "serial X, version Y, signature 'Z', compiled W".
std::string identity_text(const Header& header);
// "2024-05-01 12:00:00 UTC", with a note when the clock was not set.
std::string start_text(const Recording& r);

// A JSON string of any bytes: the header texts come from the ECU and need not
// be UTF-8, so everything but printable ASCII is escaped, and so are '<', '>'
// and '&', so that the string may stand inside an HTML <script> element.
std::string json_string(std::string_view text);

} // namespace yurnlog
