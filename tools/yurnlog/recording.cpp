// recording: a log file read as a recording (see recording.h).
#include "recording.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace yurnlog {

namespace {

class Collector : public Visitor {
  public:
    Collector(Recording& r, const Definition* def, bool keep) : r_(r), def_(def), keep_(keep) {
        if (def_) {
            r_.stats.assign(def_->channels.size(), {std::numeric_limits<double>::infinity(),
                                                    -std::numeric_limits<double>::infinity(), 0});
            if (keep_) r_.values.resize(def_->channels.size());
        }
    }
    [[nodiscard]] bool wants_records() const override { return false; }
    void on_header(const Header& h) override { r_.header = h; }
    void on_sample(const Sample& s) override {
        r_.times_ms.push_back(s.timestamp_ms);
        if (!def_ || !r_.sample_size_error.empty()) return;
        if (s.bytes.size() != def_->sample_size) {
            r_.sample_size_error = def_->check_sample_size(s.bytes.size());
            return;
        }
        for (std::size_t i = 0; i < def_->channels.size(); ++i) {
            const double v = def_->channels[i].decode(s.bytes);
            ChannelStats& st = r_.stats[i];
            st.min = std::min(st.min, v);
            st.max = std::max(st.max, v);
            st.sum += v;
            if (keep_) r_.values[i].push_back(static_cast<float>(v));
        }
    }

  private:
    Recording& r_;
    const Definition* def_;
    bool keep_;
};

void find_gaps(Recording& r) {
    const auto& t = r.times_ms;
    if (t.size() < 2) return;
    std::vector<int32_t> intervals(t.size() - 1);
    for (std::size_t i = 1; i < t.size(); ++i) intervals[i - 1] = t[i] - t[i - 1];
    std::vector<int32_t> sorted = intervals;
    std::nth_element(sorted.begin(),
                     sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    r.usual_interval_ms = sorted[sorted.size() / 2];
    const int64_t usual = r.usual_interval_ms;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        const int64_t d = intervals[i];
        if (d > GAP_FACTOR * usual && d >= usual + GAP_MIN_EXTRA_MS)
            r.gaps.push_back({t[i], intervals[i]});
    }
}

} // namespace

double Recording::duration_s() const {
    return times_ms.size() < 2 ? 0 : (times_ms.back() - times_ms.front()) / 1000.0;
}

double Recording::mean_rate() const {
    const double d = duration_s();
    return d > 0 ? static_cast<double>(times_ms.size() - 1) / d : 0;
}

int64_t Recording::gap_total_ms() const {
    int64_t total = 0;
    for (const Gap& g : gaps) total += g.length_ms;
    return total;
}

int32_t Recording::gap_longest_ms() const {
    int32_t longest = 0;
    for (const Gap& g : gaps) longest = std::max(longest, g.length_ms);
    return longest;
}

bool Recording::clock_unset() const {
    // Before 2001: no logger of this kind was recording then.
    return start && *start < 978307200;
}

std::optional<std::time_t> header_start(const Header& header) {
    const auto& text = header[HeaderLine::current_time];
    if (!text) return std::nullopt;
    std::tm tm{};
    char end = 0;
    if (std::sscanf(text->c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &end) != 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm);
}

std::string utc_text(std::time_t start, int64_t ms) {
    const std::time_t t = start + static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, s < 10 ? "%.3f s" : "%.1f s", s);
    return buf;
}

std::string identity_text(const Header& h) {
    auto field = [&](HeaderLine line) { return h[line].value_or(""); };
    return "serial " + field(HeaderLine::serial_number) + ", version " +
           field(HeaderLine::version) + ", signature '" + field(HeaderLine::signature) +
           "', compiled " + field(HeaderLine::compilation_time);
}

std::string start_text(const Recording& r) {
    if (!r.start) return "unknown (no CurrentTime in the header)";
    std::string text = utc_text(*r.start, 0).substr(0, 19) + " UTC";
    if (r.clock_unset()) text += " (the board's clock was plainly not set)";
    return text;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

Recording read_recording(const std::string& path, const Definition* def, bool keep_values) {
    Recording r;
    r.path = path;
    Collector collector(r, def, keep_values);
    r.summary = read_log(path, collector);
    r.start = header_start(r.header);
    if (def && r.times_ms.empty() && r.summary.readable()) r.stats.clear();
    if (!r.sample_size_error.empty()) {
        r.stats.clear();
        r.values.clear();
    }
    find_gaps(r);
    return r;
}

} // namespace yurnlog
