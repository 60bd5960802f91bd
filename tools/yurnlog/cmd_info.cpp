// yurnlog info: each recording summed up, as text or as JSON.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli.h"

namespace yurnlog::cli {

namespace {

constexpr std::string_view info_help =
    R"(Usage: yurnlog info [--channels DEF] [--json] FILE...
Sum up each recording: the ECU's identity, the start time (with a note when
the board's clock was plainly not set; a header time that is no date and
time is shown as written, with a note), the duration, the samples and their
mean rate, and the gaps: intervals between samples more than twice the
usual (median) interval, where at least one sample is missing (the ECU's
silences that did not end the recording, retries, blocks lost to a full
card), with their count, total, longest and when each began (seconds since
the recording began). Where the samples' time goes back (two recordings
spliced into one), when and by how much; the duration counts the time
before each step back too. With --channels DEF, the minimum, mean and
maximum of each channel, of the values that are numbers: the NaN of a
float channel (no reading; an empty cell in the CSV) are left out of all
three and counted. Texts from the file are shown as written when they are UTF-8;
control characters and bytes that are not UTF-8 are shown escaped (\x1b,
\u009b), a backslash doubled. In JSON, bytes that are not UTF-8 become
U+FFFD.

      --channels DEF   read the samples as the channels of DEF
      --json           one JSON array, an object a recording
  -h, --help           show this help

Exit status: 0 when every file is sound, 1 when a defect was found,
2 for a usage error, a file that cannot be read or a definition that does
not fit a recording.
)";

std::string number_text(double v, int digits) {
    if (!std::isfinite(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void print_info(const Recording& r, const Definition* def) {
    std::printf("%s\n", terminal_text(r.path).c_str());
    std::printf("  ECU:       %s\n", terminal_text(identity_text(r.header)).c_str());
    std::printf("  start:     %s\n", start_text(r).c_str());
    std::printf("  duration:  %s\n", seconds_text(r.duration_s()).c_str());
    std::printf("  samples:   %zu, %.2f samples/s, usually %" PRId32 " ms apart\n",
                r.times_ms.size(), r.mean_rate(), r.usual_interval_ms);
    std::printf("  gaps:      %zu", r.gaps.size());
    if (!r.gaps.empty()) {
        std::printf(", %s in all, longest %s; at",
                    seconds_text(seconds_of(r.gap_total_ms())).c_str(),
                    seconds_text(seconds_of(r.gap_longest_ms())).c_str());
        constexpr std::size_t shown = 10;
        for (std::size_t i = 0; i < r.gaps.size() && i < shown; ++i)
            std::printf("%s %s (%s)", i == 0 ? "" : ",",
                        seconds_text(seconds_of(r.gaps[i].after_ms)).c_str(),
                        seconds_text(r.gaps[i].length_ms / 1000.0).c_str());
        if (r.gaps.size() > shown) std::printf(", and %zu more", r.gaps.size() - shown);
    }
    std::printf("\n");
    if (!r.time_back.empty()) {
        std::printf("  time back: %zu; at", r.time_back.size());
        constexpr std::size_t shown = 10;
        for (std::size_t i = 0; i < r.time_back.size() && i < shown; ++i)
            std::printf("%s %s by %s", i == 0 ? "" : ",",
                        seconds_text(seconds_of(r.time_back[i].after_ms)).c_str(),
                        seconds_text(seconds_of(r.time_back[i].by_ms)).c_str());
        if (r.time_back.size() > shown) std::printf(", and %zu more", r.time_back.size() - shown);
        std::printf(" (see yurnlog verify)\n");
    }
    if (!r.summary.sound() || r.summary.samples_lost > 0)
        std::printf("  defects:   %" PRIu64 "; left out: %s (see yurnlog verify)\n",
                    r.summary.defects, left_out(r.summary).c_str());
    if (!def || r.stats.empty()) return;
    // Padded by columns, not bytes: "coolant (°C)" is one byte longer than it looks.
    std::vector<std::string> headings;
    std::size_t width = 7;
    for (const Channel& c : def->channels) {
        headings.push_back(terminal_text(c.heading()));
        width = std::max(width, text_width(headings.back()));
    }
    std::printf("  %-*s %12s %12s %12s\n", static_cast<int>(width), "channel", "min", "mean",
                "max");
    for (std::size_t i = 0; i < def->channels.size(); ++i) {
        const Channel& c = def->channels[i];
        const ChannelStats& st = r.stats[i];
        const std::string& h = headings[i];
        std::printf("  %s%*s %12s %12s %12s", h.c_str(), static_cast<int>(width - text_width(h)),
                    "", number_text(st.min, c.digits).c_str(),
                    number_text(st.mean(), c.digits + 1).c_str(),
                    number_text(st.max, c.digits).c_str());
        if (st.nan > 0) std::printf("  (%" PRIu64 " NaN left out)", st.nan);
        std::printf("\n");
    }
}

// Keys in the order written; numbers that are not finite become null.
using Json = nlohmann::ordered_json;

Json info_json(const Recording& r, const Definition* def) {
    auto field = [&](HeaderLine line) {
        const auto& v = r.header[line];
        return v ? Json(*v) : Json(nullptr);
    };
    Json j;
    j["file"] = r.path;
    j["serial"] = field(HeaderLine::serial_number);
    j["version"] = field(HeaderLine::version);
    j["signature"] = field(HeaderLine::signature);
    j["compilation_time"] = field(HeaderLine::compilation_time);
    j["start_utc"] = r.start ? Json(utc_text(*r.start, 0).substr(0, 19)) : Json(nullptr);
    j["start_as_written"] = field(HeaderLine::current_time);
    j["clock_unset"] = r.clock_unset();
    j["duration_s"] = r.duration_s();
    j["samples"] = r.times_ms.size();
    j["mean_rate"] = r.mean_rate();
    j["usual_interval_ms"] = r.usual_interval_ms;
    j["defects"] = r.summary.defects;
    j["samples_lost"] = r.summary.samples_lost;
    Json gaps = Json::array();
    for (const Gap& g : r.gaps)
        gaps.push_back({{"at_s", seconds_of(g.after_ms)}, {"length_s", seconds_of(g.length_ms)}});
    j["gaps"] = {{"count", r.gaps.size()},
                 {"total_s", seconds_of(r.gap_total_ms())},
                 {"longest_s", seconds_of(r.gap_longest_ms())},
                 {"list", gaps}};
    Json back = Json::array();
    for (const TimeBack& b : r.time_back)
        back.push_back({{"at_s", seconds_of(b.after_ms)}, {"by_s", seconds_of(b.by_ms)}});
    j["time_back"] = back;
    if (def && !r.stats.empty()) {
        Json channels = Json::array();
        for (std::size_t i = 0; i < def->channels.size(); ++i) {
            const ChannelStats& st = r.stats[i];
            channels.push_back({{"name", def->channels[i].name},
                                {"units", def->channels[i].units},
                                {"min", st.min},
                                {"mean", st.mean()},
                                {"max", st.max},
                                {"nan", st.nan}});
        }
        j["channels"] = channels;
    }
    return j;
}

int info(const Args& a) {
    if (a.files.empty()) return usage_error("info", "no file given");
    std::optional<Definition> def;
    if (a.channels) {
        def = definition("info", *a.channels);
        if (!def) return EXIT_TROUBLE;
    }
    int status = EXIT_SOUND;
    Json objects = Json::array();
    for (const std::string& file : a.files) {
        const auto r = take_recording("info", file, def ? &*def : nullptr, false, status);
        if (!r) continue;
        if (a.json) {
            objects.push_back(info_json(*r, def ? &*def : nullptr));
        } else {
            if (&file != &a.files.front()) std::printf("\n");
            print_info(*r, def ? &*def : nullptr);
        }
    }
    if (a.json) {
        // One object a line; what is not UTF-8 in a header becomes U+FFFD.
        std::printf("[");
        for (std::size_t i = 0; i < objects.size(); ++i)
            std::printf(
                "%s\n  %s", i == 0 ? "" : ",",
                json_safe(objects[i].dump(-1, ' ', false, Json::error_handler_t::replace)).c_str());
        std::printf("\n]\n");
    }
    return status;
}

} // namespace

const Command info_command{"info", info_help, info};

} // namespace yurnlog::cli
