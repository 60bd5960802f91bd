// yurnlog info: each recording summed up, as text or as JSON.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "cli.h"

namespace yurnlog::cli {

namespace {

constexpr std::string_view info_help =
    R"(Usage: yurnlog info [--channels DEF] [--json] FILE...
Sum up each recording: the ECU's identity, the start time (with a note when
the board's clock was plainly not set), the duration, the samples and their
mean rate, and the gaps: intervals between samples more than five times the
usual (median) interval and at least 100 ms longer than it, such as the
ECU's silences that did not end the recording or blocks lost to a full card,
with their count, total, longest and when each began (seconds since the
recording began). With --channels DEF, the minimum, mean and maximum of
each channel.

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
    std::printf("%s\n", r.path.c_str());
    std::printf("  ECU:       %s\n", identity_text(r.header).c_str());
    std::printf("  start:     %s\n", start_text(r).c_str());
    std::printf("  duration:  %s\n", seconds_text(r.duration_s()).c_str());
    std::printf("  samples:   %zu, %.2f samples/s, usually %" PRId32 " ms apart\n",
                r.times_ms.size(), r.mean_rate(), r.usual_interval_ms);
    std::printf("  gaps:      %zu", r.gaps.size());
    if (!r.gaps.empty()) {
        std::printf(", %s in all, longest %s; at", seconds_text(r.gap_total_ms() / 1000.0).c_str(),
                    seconds_text(r.gap_longest_ms() / 1000.0).c_str());
        constexpr std::size_t shown = 10;
        for (std::size_t i = 0; i < r.gaps.size() && i < shown; ++i)
            std::printf("%s %s (%s)", i == 0 ? "" : ",",
                        seconds_text(r.gaps[i].after_ms / 1000.0).c_str(),
                        seconds_text(r.gaps[i].length_ms / 1000.0).c_str());
        if (r.gaps.size() > shown) std::printf(", and %zu more", r.gaps.size() - shown);
    }
    std::printf("\n");
    if (!r.summary.sound() || r.summary.samples_lost > 0)
        std::printf("  defects:   %" PRIu64 "; left out: %s (see yurnlog verify)\n",
                    r.summary.defects, left_out(r.summary).c_str());
    if (!def || r.stats.empty()) return;
    std::size_t width = 7;
    for (const Channel& c : def->channels) width = std::max(width, c.heading().size());
    std::printf("  %-*s %12s %12s %12s\n", static_cast<int>(width), "channel", "min", "mean",
                "max");
    for (std::size_t i = 0; i < def->channels.size(); ++i) {
        const Channel& c = def->channels[i];
        const ChannelStats& st = r.stats[i];
        const double mean = st.sum / static_cast<double>(r.times_ms.size());
        std::printf("  %-*s %12s %12s %12s\n", static_cast<int>(width), c.heading().c_str(),
                    number_text(st.min, c.digits).c_str(), number_text(mean, c.digits + 1).c_str(),
                    number_text(st.max, c.digits).c_str());
    }
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

std::string info_json(const Recording& r, const Definition* def) {
    auto field = [&](HeaderLine line) {
        const auto& v = r.header[line];
        return v ? json_string(*v) : std::string("null");
    };
    std::string j = "{\"file\": " + json_string(r.path);
    j += ", \"serial\": " + field(HeaderLine::serial_number);
    j += ", \"version\": " + field(HeaderLine::version);
    j += ", \"signature\": " + field(HeaderLine::signature);
    j += ", \"compilation_time\": " + field(HeaderLine::compilation_time);
    j += ", \"start_utc\": " +
         (r.start ? json_string(utc_text(*r.start, 0).substr(0, 19)) : std::string("null"));
    j += std::string(", \"clock_unset\": ") + (r.clock_unset() ? "true" : "false");
    j += ", \"duration_s\": " + json_number(r.duration_s());
    j += ", \"samples\": " + std::to_string(r.times_ms.size());
    j += ", \"mean_rate\": " + json_number(r.mean_rate());
    j += ", \"usual_interval_ms\": " + std::to_string(r.usual_interval_ms);
    j += ", \"defects\": " + std::to_string(r.summary.defects);
    j += ", \"samples_lost\": " + std::to_string(r.summary.samples_lost);
    j += ", \"gaps\": {\"count\": " + std::to_string(r.gaps.size()) +
         ", \"total_s\": " + json_number(r.gap_total_ms() / 1000.0) +
         ", \"longest_s\": " + json_number(r.gap_longest_ms() / 1000.0) + ", \"list\": [";
    for (std::size_t i = 0; i < r.gaps.size(); ++i)
        j += std::string(i == 0 ? "" : ", ") +
             "{\"at_s\": " + json_number(r.gaps[i].after_ms / 1000.0) +
             ", \"length_s\": " + json_number(r.gaps[i].length_ms / 1000.0) + "}";
    j += "]}";
    if (def && !r.stats.empty()) {
        j += ", \"channels\": [";
        for (std::size_t i = 0; i < def->channels.size(); ++i) {
            const ChannelStats& st = r.stats[i];
            j += std::string(i == 0 ? "" : ", ") +
                 "{\"name\": " + json_string(def->channels[i].name) +
                 ", \"units\": " + json_string(def->channels[i].units) +
                 ", \"min\": " + json_number(st.min) +
                 ", \"mean\": " + json_number(st.sum / static_cast<double>(r.times_ms.size())) +
                 ", \"max\": " + json_number(st.max) + "}";
        }
        j += "]";
    }
    return j + "}";
}

int info(const Args& a) {
    if (a.files.empty()) return usage_error("info", "no file given");
    std::optional<Definition> def;
    if (a.channels) {
        def = definition("info", *a.channels);
        if (!def) return EXIT_TROUBLE;
    }
    int status = EXIT_SOUND;
    std::vector<std::string> objects;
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
        std::printf("[");
        for (std::size_t i = 0; i < objects.size(); ++i)
            std::printf("%s\n  %s", i == 0 ? "" : ",", objects[i].c_str());
        std::printf("\n]\n");
    }
    return status;
}

} // namespace

const Command info_command{"info", info_help, info};

} // namespace yurnlog::cli
