// report: the HTML page of recordings (see report.h).
#include "report.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "output_file.h"
#include "report_page.h"
#include "tuner_table.h"

namespace yurnlog {

// Text in HTML: the header texts come from the ECU, and need not be UTF-8
// (shown escaped, as on a terminal, so that the page stays valid UTF-8).
std::string html(std::string_view text) {
    std::string out;
    for (const char c : terminal_text(text)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

// Numbers are written with std::to_chars: a day's page holds millions.
void number(std::string& out, double v, int digits) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    if (ec == std::errc{})
        out.append(buf, end);
    else
        out += "null";
}

namespace {

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return static_cast<bool>(in) || in.eof();
}

// The packaged files end by pointing at their source maps, which the page
// does not carry; a browser would go looking for them.
std::string without_source_map(std::string js) {
    const std::size_t at = js.rfind("//# sourceMappingURL=");
    if (at != std::string::npos) js.erase(at);
    return js;
}

// The name of a file without the folders of the machine that made the page.
std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void summary_table(std::string& out, const Recording& r) {
    char buf[160];
    out += "<table class=\"summary\">\n";
    out += "<tr><th>ECU</th><td>" + html(identity_text(r.header)) + "</td></tr>\n";
    out += "<tr><th>start</th><td>" + html(start_text(r)) + "</td></tr>\n";
    out += "<tr><th>duration</th><td>" + seconds_text(r.duration_s()) + "</td></tr>\n";
    std::snprintf(buf, sizeof buf, "%zu, %.2f samples/s, usually %d ms apart", r.times_ms.size(),
                  r.mean_rate(), static_cast<int>(r.usual_interval_ms));
    out += std::string("<tr><th>samples</th><td>") + buf + "</td></tr>\n";
    out += "<tr><th>gaps</th><td>" + std::to_string(r.gaps.size());
    if (!r.gaps.empty()) {
        out += ", " + seconds_text(seconds_of(r.gap_total_ms())) + " in all, longest " +
               seconds_text(seconds_of(r.gap_longest_ms())) + "; at";
        for (std::size_t i = 0; i < r.gaps.size() && i < 20; ++i)
            out += std::string(i == 0 ? " " : ", ") + seconds_text(seconds_of(r.gaps[i].after_ms)) +
                   " (" + seconds_text(r.gaps[i].length_ms / 1000.0) + ")";
        if (r.gaps.size() > 20) out += ", and " + std::to_string(r.gaps.size() - 20) + " more";
    }
    out += "</td></tr>\n";
    if (r.summary.defects > 0 || r.summary.samples_lost > 0)
        out += "<tr><th>defects</th><td>" + std::to_string(r.summary.defects) +
               " (see yurnlog verify); the sound samples are shown</td></tr>\n";
    out += "</table>\n";
}

// One line a recording, each a link to its section: what a season's page
// opens with.
void overview_table(std::string& out, const std::vector<Recording>& recordings) {
    out += "<table class=\"overview\">\n<tr><th>recording</th><th>start</th><th>duration</th>"
           "<th>samples</th><th>gaps</th><th>defects</th></tr>\n";
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        const Recording& r = recordings[i];
        out += "<tr><td><a href=\"#recording-" + std::to_string(i) + "\">" +
               html(base_name(r.path)) + "</a></td><td>" + html(start_text(r)) + "</td><td>" +
               seconds_text(r.duration_s()) + "</td><td>" + std::to_string(r.times_ms.size()) +
               "</td><td>" + std::to_string(r.gaps.size());
        if (!r.gaps.empty()) out += " (" + seconds_text(seconds_of(r.gap_total_ms())) + ")";
        out += "</td><td>" + std::to_string(r.summary.defects) + "</td></tr>\n";
    }
    out += "</table>\n";
}

// The page's numbers travel as text that the page's script decodes into
// typed arrays: each column is its values in the units of its last shown
// decimal (tenths of a kPa), each written as its difference from the one
// before, zigzag-folded and in 7-bit groups, the bytes in base64. A
// recording of the ECU moves little from one sample to the next, so most
// values take one byte, 1.33 characters. A column whose values do not fit
// (a float channel beyond 2^50 of its units, or not a number) goes as
// float32 bytes instead.
constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void base64(std::string& out, const std::vector<uint8_t>& bytes) {
    const std::size_t n = bytes.size();
    std::size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < n; i += 3) {
        const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out[at++] = base64_digits[v >> 18];
        out[at++] = base64_digits[(v >> 12) & 63];
        out[at++] = base64_digits[(v >> 6) & 63];
        out[at++] = base64_digits[v & 63];
    }
    if (i < n) {
        const uint32_t v = uint32_t{bytes[i]} << 16 | (i + 1 < n ? uint32_t{bytes[i + 1]} << 8 : 0);
        out[at++] = base64_digits[v >> 18];
        out[at++] = base64_digits[(v >> 12) & 63];
        out[at++] = i + 1 < n ? base64_digits[(v >> 6) & 63] : '=';
        out[at++] = '=';
    }
}

void varint(std::vector<uint8_t>& bytes, int64_t delta) {
    uint64_t z = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
    while (z >= 0x80) {
        bytes.push_back(static_cast<uint8_t>(z | 0x80));
        z >>= 7;
    }
    bytes.push_back(static_cast<uint8_t>(z));
}

// The largest magnitude, in a column's units, that the page's script adds
// up exactly (its numbers are doubles).
constexpr double largest_units = 1125899906842624.0; // 2^50

// Writes the column of these units, or returns false (and writes nothing)
// at the first that does not fit.
template <typename Units>
bool int_column(std::string& out, std::size_t n, Units&& units_of) {
    static std::vector<uint8_t> bytes; // kept from column to column: no page faults a column
    bytes.clear();
    bytes.reserve(2 * n);
    int64_t before = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = units_of(i);
        if (!(std::fabs(u) <= largest_units)) return false;
        // Half away from zero, as std::round, without its call a value.
        const auto whole = static_cast<int64_t>(u + (u < 0 ? -0.5 : 0.5));
        varint(bytes, whole - before);
        before = whole;
    }
    out += '"';
    base64(out, bytes);
    out += '"';
    return true;
}

void time_column(std::string& out, const std::vector<int64_t>& t) {
    (void)int_column(out, t.size(), [&](std::size_t i) { return static_cast<double>(t[i]); });
}

void value_column(std::string& out, const float* values, std::size_t n, int digits) {
    const double scale = std::pow(10, digits);
    if (int_column(out, n, [&](std::size_t i) { return values[i] * scale; })) return;
    std::vector<uint8_t> bytes(n * 4);
    for (std::size_t k = 0; k < n; ++k) {
        const auto bits = std::bit_cast<uint32_t>(values[k]);
        for (std::size_t b = 0; b < 4; ++b)
            bytes[k * 4 + b] = static_cast<uint8_t>(bits >> (8 * b)); // little end first
    }
    out += "{\"f32\":\"";
    base64(out, bytes);
    out += "\"}";
}

// What a plot draws of a recording: the times (ms), the rows after which
// the line breaks, and the plotted channels' columns.
struct Level {
    std::vector<int64_t> t;
    std::vector<std::size_t> breaks;
    std::vector<std::vector<float>> v;
};

// The rows after which a gap follows.
std::vector<std::size_t> break_rows(const Recording& r) {
    std::vector<std::size_t> breaks;
    std::size_t g = 0;
    for (std::size_t i = 0; i + 1 < r.times_ms.size() && g < r.gaps.size(); ++i) {
        if (r.times_ms[i] == r.gaps[g].after_ms &&
            r.times_ms[i + 1] - r.times_ms[i] == r.gaps[g].length_ms) {
            breaks.push_back(i);
            ++g;
        }
    }
    return breaks;
}

// The whole recording at a glance: the time span cut into OVERVIEW_CELLS
// cells, each drawn as two rows, the minimum of each channel at its first
// sample's time and the maximum at its last one's, so that a spike still
// shows; a cell ends early at a gap, so that the break stays. Drawing this
// takes the page no longer for a day than for a drive; zooming in draws
// from every sample.
constexpr std::size_t OVERVIEW_CELLS = 2000;

Level overview(const Recording& r, const std::vector<std::size_t>& channels,
               const std::vector<std::size_t>& breaks) {
    Level o;
    o.v.resize(channels.size());
    const auto& t = r.times_ms;
    const auto [first_t, last_t] = std::minmax_element(t.begin(), t.end());
    const auto t0 = static_cast<double>(*first_t);
    const double span = std::max(1.0, static_cast<double>(*last_t) - t0);
    std::vector<float> lo(channels.size()), hi(channels.size());
    std::size_t first = 0, next_break = 0;
    long cell = -1;
    auto flush = [&](std::size_t last) {
        o.t.push_back(t[first]);
        for (std::size_t c = 0; c < channels.size(); ++c) o.v[c].push_back(lo[c]);
        if (last == first) return;
        o.t.push_back(t[last]);
        for (std::size_t c = 0; c < channels.size(); ++c) o.v[c].push_back(hi[c]);
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double at = (static_cast<double>(t[i]) - t0) / span;
        const auto here = static_cast<long>(std::clamp(at, 0.0, 1.0) * OVERVIEW_CELLS);
        if (here != cell) {
            if (cell >= 0) flush(i - 1);
            cell = here;
            first = i;
            for (std::size_t c = 0; c < channels.size(); ++c)
                lo[c] = hi[c] = r.values[channels[c]][i];
        } else {
            for (std::size_t c = 0; c < channels.size(); ++c) {
                const float v = r.values[channels[c]][i];
                // A cell that began with no number takes the first one.
                if (v < lo[c] || lo[c] != lo[c]) lo[c] = v;
                if (v > hi[c] || hi[c] != hi[c]) hi[c] = v;
            }
        }
        if (next_break < breaks.size() && breaks[next_break] == i) {
            flush(i);
            o.breaks.push_back(o.t.size() - 1);
            ++next_break;
            cell = -1;
        }
    }
    if (cell >= 0) flush(t.size() - 1);
    return o;
}

void level_json(std::string& out, std::size_t n, const std::vector<int64_t>& t,
                const std::vector<std::size_t>& breaks,
                const std::vector<const std::vector<float>*>& columns,
                const std::vector<int>& digits) {
    out += "{\"n\":" + std::to_string(n) + ",\"t\":";
    time_column(out, t);
    out += ",\"b\":[";
    for (std::size_t i = 0; i < breaks.size(); ++i)
        out.append(i ? "," : "").append(std::to_string(breaks[i]));
    out += "],\"v\":[";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c) out += ',';
        value_column(out, columns[c]->data(), n, digits[c]);
    }
    out += "]}";
}

// The report's tables of one recording or of all: the mean of z in each
// cell (null where there was none) and the counts.
void cells_json(std::string& out, const CellTable& cells, int digits) {
    out += "{\"m\":[";
    for (std::size_t i = 0; i < cells.counts.size(); ++i) {
        if (i) out += ',';
        if (cells.counts[i] == 0)
            out += "null";
        else
            number(out, cells.sums[i] / static_cast<double>(cells.counts[i]), digits);
    }
    out += "],\"c\":[";
    for (std::size_t i = 0; i < cells.counts.size(); ++i)
        out.append(i ? "," : "").append(std::to_string(cells.counts[i]));
    out += "]}";
}

CellTable cells_of(const Definition& def, const TableDefinition& t, const Recording& r) {
    CellTable cells(t.x_edges, t.y_edges);
    if (r.values.empty()) return cells;
    const int xd = def.channels[t.x].digits, yd = def.channels[t.y].digits;
    for (std::size_t i = 0; i < r.times_ms.size(); ++i)
        cells.add(shown_value(r.values[t.x][i], xd), shown_value(r.values[t.y][i], yd),
                  r.values[t.z][i]);
    return cells;
}

// The channels the page draws: all but those marked plot = false.
std::vector<std::size_t> plotted_channels(const Definition& def) {
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < def.channels.size(); ++i)
        if (def.channels[i].plot) v.push_back(i);
    return v;
}

// What every recording shares: the plotted channels' names and kinds, the
// plots, and the tuner's tables with their cells over all recordings.
void meta_json(std::string& out, const Definition& def, const std::vector<CellTable>& all) {
    const std::vector<std::size_t> drawn = plotted_channels(def);
    std::vector<std::size_t> place(def.channels.size());
    for (std::size_t k = 0; k < drawn.size(); ++k) place[drawn[k]] = k;
    auto list = [&](const char* key, auto&& item) {
        out.append(",\"").append(key).append("\":[");
        for (std::size_t k = 0; k < drawn.size(); ++k) {
            if (k) out += ',';
            item(def.channels[drawn[k]]);
        }
        out += "]";
    };
    out += "{\"plotted\":" + std::to_string(drawn.size());
    list("names", [&](const Channel& c) { out += json_string(c.heading()); });
    list("digits", [&](const Channel& c) { out += std::to_string(c.digits); });
    list("steps", [&](const Channel& c) { out += c.bit ? "true" : "false"; });
    list("flags", [&](const Channel& c) { out += c.flag() ? "true" : "false"; });
    list("whole", [&](const Channel& c) { out += c.whole() ? "true" : "false"; });
    out += ",\"plots\":[";
    const std::vector<ChannelGroup> plots = def.plot_groups();
    for (std::size_t p = 0; p < plots.size(); ++p) {
        out.append(p ? ",{" : "{").append("\"title\":").append(json_string(plots[p].title));
        out.append(",\"channels\":[");
        for (std::size_t k = 0; k < plots[p].channels.size(); ++k)
            out.append(k ? "," : "").append(std::to_string(place[plots[p].channels[k]]));
        out += "]}";
    }
    out += "],\"tables\":[";
    for (std::size_t i = 0; i < def.tables.size(); ++i) {
        const TableDefinition& t = def.tables[i];
        auto edges = [&](const std::vector<double>& e) {
            out += '[';
            for (std::size_t k = 0; k < e.size(); ++k)
                out.append(k ? "," : "").append(number_text(e[k]));
            out += ']';
        };
        out.append(i ? ",{" : "{").append("\"title\":").append(json_string(t.title));
        out.append(",\"x\":").append(json_string(def.channels[t.x].heading()));
        out.append(",\"y\":").append(json_string(def.channels[t.y].heading()));
        out.append(",\"z\":").append(json_string(def.channels[t.z].heading()));
        out += ",\"digits\":" + std::to_string(def.channels[t.z].digits + 1) + ",\"xe\":";
        edges(t.x_edges);
        out += ",\"ye\":";
        edges(t.y_edges);
        out += ",\"all\":";
        cells_json(out, all[i], def.channels[t.z].digits + 1);
        out += "}";
    }
    out += "]}";
}

// A recording's data for the page's script: its levels (every sample, and
// the overview of a long one), the breaks at its gaps, its channels' ranges
// and its tuner's tables. Every sample of a long recording goes to `later`,
// the end of the page: the browser draws the overviews before it has read
// that far.
void data_json(std::string& out, std::string& later, const Definition& def, const Recording& r,
               const std::string& id) {
    const std::vector<std::size_t> drawn = plotted_channels(def);
    std::vector<const std::vector<float>*> columns;
    std::vector<int> digits;
    for (const std::size_t c : drawn) {
        columns.push_back(&r.values[c]);
        digits.push_back(def.channels[c].digits);
    }
    const std::vector<std::size_t> breaks = break_rows(r);
    out += "{\"usual\":" + std::to_string(std::max(1, static_cast<int>(r.usual_interval_ms)));
    out += ",\"ranges\":[";
    for (std::size_t k = 0; k < drawn.size(); ++k) {
        out += k ? ",[" : "[";
        number(out, r.stats[drawn[k]].min, def.channels[drawn[k]].digits);
        out += ",";
        number(out, r.stats[drawn[k]].max, def.channels[drawn[k]].digits);
        out += "]";
    }
    out += "],\"overview\":";
    const std::vector<int64_t> times(r.times_ms.begin(), r.times_ms.end());
    if (times.size() > 2 * OVERVIEW_CELLS) {
        const Level o = overview(r, drawn, breaks);
        std::vector<const std::vector<float>*> ocolumns;
        for (const auto& v : o.v) ocolumns.push_back(&v);
        level_json(out, o.t.size(), o.t, o.breaks, ocolumns, digits);
        out += ",\"full\":null";
        later +=
            "<script type=\"application/json\" class=\"full-data\" data-recording=\"" + id + "\">";
        level_json(later, times.size(), times, breaks, columns, digits);
        later += "</script>\n";
    } else {
        out += "null,\"full\":";
        level_json(out, times.size(), times, breaks, columns, digits);
    }
    out += ",\"tables\":[";
    for (std::size_t i = 0; i < def.tables.size(); ++i) {
        if (i) out += ',';
        cells_json(out, cells_of(def, def.tables[i], r), def.channels[def.tables[i].z].digits + 1);
    }
    out += "]}";
}

} // namespace

bool load_report_library(ReportLibrary& library, std::string& error) {
    const char* env = std::getenv("YURNLOG_DYGRAPHS");
    library.dir = env && *env ? env : YURNLOG_DYGRAPHS_DIR;
    const struct {
        const char* name;
        std::string* into;
    } files[] = {{"dygraph.min.js", &library.script},
                 {"dygraph.css", &library.style},
                 {"extras/synchronizer.js", &library.synchronizer}};
    for (const auto& f : files) {
        const std::string path = library.dir + "/" + f.name;
        if (!read_text(path, *f.into)) {
            error = "the charting library is missing: cannot read " + path + ": " +
                    std::strerror(errno) +
                    " (install Debian's libjs-dygraphs, or set YURNLOG_DYGRAPHS to the folder "
                    "that holds dygraph.min.js)";
            return false;
        }
    }
    library.script = without_source_map(std::move(library.script));
    library.synchronizer = without_source_map(std::move(library.synchronizer));
    return true;
}

std::string report_page(const Definition& def, const std::vector<Recording>& recordings,
                        const ReportLibrary& library) {
    std::vector<CellTable> all;
    for (const TableDefinition& t : def.tables) {
        all.emplace_back(t.x_edges, t.y_edges);
        for (const Recording& r : recordings) all.back().add(cells_of(def, t, r));
    }
    // Most values take 1.33 characters (see int_column): room for 2.
    std::size_t values = 0;
    for (const Recording& r : recordings) values += r.times_ms.size() * (def.channels.size() + 1);
    std::string out;
    out.reserve(library.script.size() + library.style.size() + library.synchronizer.size() +
                2 * values + (recordings.size() + 1) * 65536);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<title>yurnlog report</title>\n<style>\n" + library.style + std::string(page_style) +
           "</style>\n";
    out += "<script>\n" + library.script + "\n</script>\n";
    out += "<script>\n" + library.synchronizer + "\n</script>\n</head>\n<body>\n";
    out += "<h1>yurnlog report: " + std::to_string(recordings.size()) +
           (recordings.size() == 1 ? " recording" : " recordings") + ", channels of " +
           html(base_name(def.path)) + "</h1>\n";
    if (recordings.size() > 1) overview_table(out, recordings);
    if (!def.tables.empty() && recordings.size() > 1) {
        out += "<section class=\"tables\">\n<h2>All recordings</h2>\n";
        for (std::size_t i = 0; i < def.tables.size(); ++i)
            out += "<table class=\"heat\" data-all=\"yes\" data-table=\"" + std::to_string(i) +
                   "\"></table>\n";
        out += "</section>\n";
    }
    out += "<script type=\"application/json\" id=\"report-meta\">";
    meta_json(out, def, all);
    out += "</script>\n";
    const std::vector<ChannelGroup> plots = def.plot_groups();
    std::string later;
    later.reserve(2 * values);
    for (std::size_t r = 0; r < recordings.size(); ++r) {
        const Recording& rec = recordings[r];
        const std::string id = std::to_string(r);
        const bool drawn = !rec.times_ms.empty() && !rec.values.empty();
        out += "<section class=\"recording\" id=\"recording-" + id + "\" data-recording=\"" + id +
               "\"" +
               (drawn ? " data-samples=\"" + std::to_string(rec.times_ms.size()) + "\"" : "") +
               ">\n<h2>" + html(base_name(rec.path)) + "</h2>\n";
        summary_table(out, rec);
        if (!drawn) {
            out += "<p>No samples.</p>\n</section>\n";
            continue;
        }
        for (std::size_t p = 0; p < plots.size(); ++p) {
            const std::string pid = id + "-" + std::to_string(p);
            out += "<h3>" + html(plots[p].title) + "</h3>\n<div class=\"legend\" id=\"legend-" +
                   pid + "\"></div>\n<div class=\"plot\" id=\"plot-" + pid + "\"></div>\n";
        }
        for (std::size_t i = 0; i < def.tables.size(); ++i)
            out += "<table class=\"heat\" data-table=\"" + std::to_string(i) + "\"></table>\n";
        out += "</section>\n<script type=\"application/json\" class=\"recording-data\" "
               "data-recording=\"" +
               id + "\">";
        data_json(out, later, def, rec, id);
        out += "</script>\n";
    }
    out += "<footer id=\"status\">The plots need JavaScript.</footer>\n<script>" +
           std::string(page_script) + "</script>\n";
    out += later;
    out += "</body>\n</html>\n";
    return out;
}

bool write_report(const std::string& path, const Definition& def,
                  const std::vector<Recording>& recordings, const ReportLibrary& library,
                  const std::vector<std::string>& inputs, std::string& error) {
    const std::string out = report_page(def, recordings, library);
    output::AsideFile page;
    if (!page.open(path, error)) return false;
    for (std::string_view rest = out; !rest.empty();) {
        const ssize_t n = ::write(page.fd(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = path + ": write error: " + std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return page.commit(inputs, true, error);
}

} // namespace yurnlog
