// recording: one log file read as a recording: who recorded it and when,
// its samples' times, the gaps between them, and (with a channel
// definition) the channels' values and their ranges. What `info` prints and
// `report` draws.
#pragma once

#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels.h"
#include "yurnlog_reader.h"

namespace yurnlog {

// An interval between two samples long enough to have held at least one
// more: a silence of the ECU that did not end the recording, samples lost to
// retries, or blocks lost.
struct Gap {
    int64_t after_ms = 0; // time of the sample before it
    int32_t length_ms = 0;
};

// A step back of the samples' time: two recordings spliced into one, or
// a clock set back.
struct TimeBack {
    int64_t after_ms = 0; // time of the sample before it
    int64_t by_ms = 0;
};

// Of the values that are numbers: a NaN (a float channel's bytes that are
// no reading) is counted apart, as the CSV leaves its cell empty.
struct ChannelStats {
    double min = 0;
    double max = 0;
    double sum = 0;
    uint64_t count = 0;
    uint64_t nan = 0;
    [[nodiscard]] double mean() const {
        return count > 0 ? sum / static_cast<double>(count) : std::nan("");
    }
};

struct Recording {
    std::string path;
    Summary summary;
    Header header;
    std::optional<std::time_t> start; // from the header, UTC
    std::vector<int64_t> times_ms;    // as the logger's clock counted, past 2^31 ms too
    int32_t usual_interval_ms = 0;    // the median
    std::vector<Gap> gaps;
    std::vector<TimeBack> time_back;
    std::vector<ChannelStats> stats;        // one a channel, with a definition
    std::vector<std::vector<float>> values; // one a channel, when kept
    std::string sample_size_error;          // the definition does not fit the samples

    // The time the samples span, counted forward: a step back does not
    // take away the time recorded before it.
    [[nodiscard]] double duration_s() const;
    [[nodiscard]] double mean_rate() const; // samples a second
    [[nodiscard]] int64_t gap_total_ms() const;
    [[nodiscard]] int32_t gap_longest_ms() const;
    [[nodiscard]] bool clock_unset() const;
};

// An interval counts as a gap when it is more than GAP_FACTOR times the
// usual interval: at least one sample is missing there.
inline constexpr int32_t GAP_FACTOR = 2;

// The logger's timestamps are its millisecond clock kept in 32 bits, which
// wraps past 2^31 ms (24.8 days) to negative values. Read in order, each
// step is the difference modulo 2^32 (a clock that stepped back stays a step
// back), and the times count on past the wrap.
class Timeline {
  public:
    // The time of the next sample, in ms since the clock's 0, from its stamp.
    [[nodiscard]] int64_t next(int32_t stamp);

  private:
    bool started_ = false;
    int32_t last_ = 0;
    int64_t time_ = 0;
};

// Reads the file. With a definition whose sample size fits, the channels'
// stats are collected, and their values too when `keep_values`; a
// definition that does not fit sets sample_size_error instead.
Recording read_recording(const std::string& path, const Definition* def, bool keep_values);

// "2024-05-01 12:00:00.250" for a start and milliseconds after it.
std::string utc_text(std::time_t start, int64_t ms);
// The start time in the header ("CurrentTime: 2024-05-01 12:00:00"); none
// when it is missing or no date and time that exist (month 13, 25 o'clock),
// rather than the date they would roll over into.
std::optional<std::time_t> header_start(const Header& header);
// A board without a battery-backed clock starts at the epoch.
[[nodiscard]] bool clock_plainly_unset(std::time_t start);

// Milliseconds as seconds: exact for any recording (up to 2^53 ms).
[[nodiscard]] inline double seconds_of(int64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

// "12.345 s" below ten seconds, "123.4 s" above.
std::string seconds_text(double s);
// "serial X, version Y, signature 'Z', compiled W".
std::string identity_text(const Header& header);
// "2024-05-01 12:00:00 UTC", with a note when the clock was not set; a
// header time that is no date as written, with a note.
std::string start_text(const Recording& r);

// A JSON string of any bytes. The header texts come from the ECU and need
// not be UTF-8: well-formed UTF-8 is kept as written, every byte that is not
// part of it becomes U+FFFD. Control characters (C0, DEL, C1) are escaped,
// and so are '<', '>' and '&', so that the string may stand inside an HTML
// <script> element and on a terminal.
std::string json_string(std::string_view text);
// The same escapes over a whole JSON document whose strings hold UTF-8
// (as nlohmann::json writes it with replacement of what is not UTF-8).
std::string json_safe(std::string json);

// Text from a file as it may reach a terminal: well-formed, printable UTF-8
// as written; control characters (C0, DEL and C1) as \xHH or \u00HH, bytes
// that are not UTF-8 as \xHH, and the backslash itself doubled, so that
// what is shown says what is there.
std::string terminal_text(std::string_view text);
// The columns the text takes on a terminal: one a code point (wide and
// combining characters aside).
std::size_t text_width(std::string_view text);

} // namespace yurnlog
