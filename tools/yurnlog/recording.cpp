// recording: a log file read as a recording (see recording.h).
#include "recording.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace yurnlog {

namespace {

class Collector : public Visitor {
  public:
    Collector(Recording& r, const Definition* def, bool keep) : r_(r), def_(def), keep_(keep) {
        if (def_) {
            r_.stats.assign(def_->channels.size(),
                            {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 0, 0, 0});
            if (keep_) r_.values.resize(def_->channels.size());
        }
    }
    [[nodiscard]] bool wants_records() const override { return false; }
    void on_header(const Header& h) override { r_.header = h; }
    void on_sample(const Sample& s) override {
        r_.times_ms.push_back(timeline_.next(s.timestamp_ms));
        if (!def_ || !r_.sample_size_error.empty()) return;
        if (s.bytes.size() != def_->sample_size) {
            r_.sample_size_error = def_->check_sample_size(s.bytes.size());
            return;
        }
        for (std::size_t i = 0; i < def_->channels.size(); ++i) {
            const double v = def_->channels[i].decode(s.bytes);
            ChannelStats& st = r_.stats[i];
            if (std::isnan(v)) {
                ++st.nan;
            } else {
                st.min = std::min(st.min, v);
                st.max = std::max(st.max, v);
                st.sum += v;
                ++st.count;
            }
            if (keep_) r_.values[i].push_back(static_cast<float>(v));
        }
    }

  private:
    Recording& r_;
    const Definition* def_;
    bool keep_;
    Timeline timeline_;
};

void find_gaps(Recording& r) {
    const auto& t = r.times_ms;
    if (t.size() < 2) return;
    // Each step is one of the 32-bit clock's (see Timeline): it fits.
    std::vector<int32_t> intervals(t.size() - 1);
    for (std::size_t i = 1; i < t.size(); ++i)
        intervals[i - 1] = static_cast<int32_t>(t[i] - t[i - 1]);
    std::vector<int32_t> sorted = intervals;
    std::nth_element(sorted.begin(),
                     sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    r.usual_interval_ms = sorted[sorted.size() / 2];
    // Samples within the same millisecond would make any interval a gap.
    const int64_t usual = std::max<int32_t>(r.usual_interval_ms, 1);
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (intervals[i] > GAP_FACTOR * usual) r.gaps.push_back({t[i], intervals[i]});
        if (intervals[i] < 0) r.time_back.push_back({t[i], -int64_t{intervals[i]}});
    }
}

// One step through UTF-8: the code point that starts at text[i] and its
// length in bytes, or none (and length 1) for a byte that starts no
// well-formed sequence: no overlong forms, surrogates or values past
// U+10FFFF.
struct Utf8Step {
    std::optional<char32_t> point;
    std::size_t length = 1;
};

Utf8Step utf8_step(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0U;
    };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF; // the second byte's range
    char32_t point = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        point = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        point = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        point = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned b = byte(k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {};
        point = point << 6 | (b & 0x3F);
    }
    return {point, n};
}

bool control(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

} // namespace

int64_t Timeline::next(int32_t stamp) {
    if (!started_) {
        // The clock counts up from 0: a first stamp below it has wrapped.
        time_ = static_cast<uint32_t>(stamp);
        started_ = true;
    } else {
        time_ += static_cast<int32_t>(static_cast<uint32_t>(stamp) - static_cast<uint32_t>(last_));
    }
    last_ = stamp;
    return time_;
}

double Recording::duration_s() const {
    if (times_ms.size() < 2) return 0;
    int64_t back = 0;
    for (const TimeBack& b : time_back) back += b.by_ms;
    return seconds_of(times_ms.back() - times_ms.front() + back);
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

bool clock_plainly_unset(std::time_t start) {
    // Before 2001: no logger of this kind was recording then.
    return start < 978307200;
}

bool Recording::clock_unset() const {
    return start && clock_plainly_unset(*start);
}

std::optional<std::time_t> header_start(const Header& header) {
    const auto& text = header[HeaderLine::current_time];
    if (!text) return std::nullopt;
    std::tm tm{};
    char end = 0;
    if (std::sscanf(text->c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &end) != 6)
        return std::nullopt;
    const int year = tm.tm_year;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
        tm.tm_mday > month_days[tm.tm_mon - 1] + (tm.tm_mon == 2 && leap ? 1 : 0) ||
        tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59 || tm.tm_hour < 0 || tm.tm_min < 0 ||
        tm.tm_sec < 0)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm);
}

std::string utc_text(std::time_t start, int64_t ms) {
    // Whole seconds rounded down, so that the milliseconds are never
    // negative: 1 ms before a second is 999 ms into the one before it.
    const int64_t part = (ms % 1000 + 1000) % 1000;
    const std::time_t t = start + static_cast<std::time_t>((ms - part) / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(part));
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
    if (!r.start) {
        const auto& written = r.header[HeaderLine::current_time];
        if (!written) return "unknown (no CurrentTime in the header)";
        return terminal_text(*written) + " (as written: no such date and time)";
    }
    std::string text = utc_text(*r.start, 0).substr(0, 19) + " UTC";
    if (r.clock_unset()) text += " (the board's clock was plainly not set)";
    return text;
}

std::string json_string(std::string_view text) {
    return json_safe(nlohmann::json(std::string(text))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string json_safe(std::string json) {
    // Outside its strings JSON has none of these characters, and inside them
    // they are never part of an escape: each may be replaced where it stands.
    // (C0 is escaped in every JSON string already.)
    std::string out;
    out.reserve(json.size());
    const auto escape = [&](char32_t point) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(point));
        out += buf;
    };
    for (std::size_t i = 0; i < json.size();) {
        const Utf8Step step = utf8_step(json, i);
        // U+2028 and U+2029 end a line in older JavaScript.
        if (step.point && ((control(*step.point) && *step.point >= 0x7F) || *step.point == '<' ||
                           *step.point == '>' || *step.point == '&' || *step.point == 0x2028 ||
                           *step.point == 0x2029))
            escape(*step.point);
        else
            out.append(json, i, step.length);
        i += step.length;
    }
    return out;
}

std::string terminal_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        char buf[16];
        if (!step.point || *step.point < 0x20 || *step.point == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buf;
        } else if (control(*step.point)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(*step.point));
            out += buf;
        } else if (*step.point == '\\') {
            out += "\\\\";
        } else {
            out.append(text, i, step.length);
        }
        i += step.length;
    }
    return out;
}

std::size_t text_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size(); i += utf8_step(text, i).length) ++width;
    return width;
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
