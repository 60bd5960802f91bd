// options: the command line of ecusim, and the scenario files that hold the
// same options one a line when a long command line would read worse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content.h"
#include "faults.h"
#include "pacing.h"

namespace ecusim {

// A fault that fires once, after the N-th sample has gone out: for `pause`,
// or for good when there is none.
struct SampleEvent {
    uint64_t after = 0;
    std::optional<Nanos> pause;
};

struct Options {
    bool ready = false;
    std::string link;
    uint32_t baud = 19200;
    Nanos turnaround = 0;
    size_t rt_size = DEFAULT_RT_SIZE;
    bool constant_samples = false; // every sample the bytes of number 0
    uint64_t seed = 1;
    std::optional<Nanos> duration;
    std::optional<uint64_t> samples;
    std::string stats_path;
    bool trace = false;
    Identity identity;
    std::map<uint8_t, size_t> page_sizes; // overrides of default_page_size
    std::vector<ReplyFault> reply_faults;
    size_t oversize_by = 250;
    Nanos double_gap = 3 * NS_PER_MS; // --double: the copy this long after the frame
    std::vector<SampleEvent> silences;
    std::vector<SampleEvent> hangups;
    std::vector<SampleEvent> stalls;
    bool echo = false;

    [[nodiscard]] size_t page_size(uint8_t page) const;
};

struct ParseResult {
    Options options;
    bool help = false;
    std::string error; // non-empty: the command line is wrong
};

// args excludes the program name.
[[nodiscard]] ParseResult parse_options(const std::vector<std::string>& args);

// Text with escapes: \\ \n \r \t \0 and \xHH; anything else after a
// backslash is an error.
[[nodiscard]] std::optional<std::string> unescape_text(std::string_view text, std::string& error);

[[nodiscard]] std::string_view help_text();
// Every option name (without the dashes), for checking the help against.
[[nodiscard]] std::vector<std::string_view> option_names();

} // namespace ecusim
