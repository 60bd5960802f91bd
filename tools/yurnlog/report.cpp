// report: the HTML page of recordings (see report.h).
#include "report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace yurnlog {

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

void number(std::string& out, double v, int digits) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    out += buf;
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
        out += ", " + seconds_text(r.gap_total_ms() / 1000.0) + " in all, longest " +
               seconds_text(r.gap_longest_ms() / 1000.0) + "; at";
        for (std::size_t i = 0; i < r.gaps.size() && i < 20; ++i)
            out += std::string(i == 0 ? " " : ", ") + seconds_text(r.gaps[i].after_ms / 1000.0) +
                   " (" + seconds_text(r.gaps[i].length_ms / 1000.0) + ")";
        if (r.gaps.size() > 20) out += ", and " + std::to_string(r.gaps.size() - 20) + " more";
    }
    out += "</td></tr>\n";
    if (r.summary.defects > 0 || r.summary.samples_lost > 0)
        out += "<tr><th>defects</th><td>" + std::to_string(r.summary.defects) +
               " (see yurnlog verify); the sound samples are shown</td></tr>\n";
    out += "</table>\n";
}

// The recording's data for the page's script: the times in seconds, with a
// break (a time with no values) inside each gap, and the values a channel.
void data_json(std::string& out, const Definition& def, const Recording& r) {
    const std::vector<ChannelGroup> plots = def.plot_groups();
    out += "{\"names\":[";
    for (std::size_t i = 0; i < def.channels.size(); ++i)
        out.append(i ? "," : "").append(json_string(def.channels[i].heading()));
    out += "],\"digits\":[";
    for (std::size_t i = 0; i < def.channels.size(); ++i)
        out.append(i ? "," : "").append(std::to_string(def.channels[i].digits));
    out += "],\"steps\":[";
    for (std::size_t i = 0; i < def.channels.size(); ++i)
        out.append(i ? "," : "").append(def.channels[i].bit ? "true" : "false");
    out += "],\"ranges\":[";
    for (std::size_t i = 0; i < def.channels.size(); ++i) {
        out += i ? ",[" : "[";
        number(out, r.stats.empty() ? 0 : r.stats[i].min, 6);
        out += ",";
        number(out, r.stats.empty() ? 0 : r.stats[i].max, 6);
        out += "]";
    }
    out += "],\"plots\":[";
    for (std::size_t p = 0; p < plots.size(); ++p) {
        out.append(p ? ",{" : "{").append("\"title\":").append(json_string(plots[p].title));
        out.append(",\"channels\":[");
        for (std::size_t k = 0; k < plots[p].channels.size(); ++k)
            out.append(k ? "," : "").append(std::to_string(plots[p].channels[k]));
        out += "]}";
    }
    // Where the breaks go: after the sample that each gap follows.
    std::vector<std::size_t> breaks;
    {
        std::size_t g = 0;
        for (std::size_t i = 0; i + 1 < r.times_ms.size() && g < r.gaps.size(); ++i) {
            if (r.times_ms[i] == r.gaps[g].after_ms &&
                r.times_ms[i + 1] - r.times_ms[i] == r.gaps[g].length_ms) {
                breaks.push_back(i);
                ++g;
            }
        }
    }
    const double break_offset = std::max(1, r.usual_interval_ms) / 1000.0;
    out += "],\"t\":[";
    std::size_t b = 0;
    for (std::size_t i = 0; i < r.times_ms.size(); ++i) {
        if (i) out += ',';
        number(out, r.times_ms[i] / 1000.0, 3);
        if (b < breaks.size() && breaks[b] == i) {
            out += ',';
            number(out, r.times_ms[i] / 1000.0 + break_offset, 3);
            ++b;
        }
    }
    out += "],\"v\":[";
    for (std::size_t c = 0; c < def.channels.size(); ++c) {
        out += c ? ",[" : "[";
        const std::vector<float>& values = r.values[c];
        b = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            number(out, values[i], def.channels[c].digits);
            if (b < breaks.size() && breaks[b] == i) {
                out += ",null";
                ++b;
            }
        }
        out += "]";
    }
    out += "]}";
}

constexpr std::string_view page_style = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 2em; word-break: break-all; }
h3 { font-size: 1em; margin: 1.2em 0 0.2em; }
table.summary th { text-align: left; padding-right: 1em; font-weight: 600; }
.legend { min-height: 1.4em; font-size: 0.9em; }
.plot { width: 100%; height: 220px; }
footer { margin-top: 2em; color: #777; font-size: 0.85em; }
)";

// Builds each plot from the recording's columns, keeps the plots of a
// recording in step, and writes what it drew into the page (the plot's
// points and breaks, the time it took) for whoever reads the page back.
//
// A plot gets at most about two rows a pixel of its width: where the view
// holds more samples than that, each pixel's worth becomes its minimum and
// its maximum, so that a spike still shows; zooming in brings back every
// sample. Drawing every one of a two-hour recording's samples on each plot
// takes the browser more than a second (bench/report.sh measures both).
constexpr std::string_view page_script = R"js(
(function () {
  "use strict";
  function clock(s) {
    var neg = s < 0; s = Math.abs(s);
    var h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s - 3600 * h - 60 * m;
    var ss = (sec < 10 ? "0" : "") + sec.toFixed(sec % 1 ? 1 : 0);
    return (neg ? "-" : "") + (h ? h + ":" + (m < 10 ? "0" : "") + m : m) + ":" + ss;
  }
  function firstAtOrAfter(rows, x) {
    var lo = 0, hi = rows.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (rows[mid][0] < x) lo = mid + 1; else hi = mid; }
    return lo;
  }
  function isBreak(row) { return row[1] === null; }
  function nulls(x, n) { var r = [x]; for (var i = 0; i < n; i++) r.push(null); return r; }
  // The rows to draw for the x range [x0, x1] on a plot `width` pixels wide.
  function view(rows, x0, x1, width) {
    var n = rows.length, cols = rows[0].length - 1;
    var lo = Math.max(0, firstAtOrAfter(rows, x0) - 1);
    var hi = Math.min(n, firstAtOrAfter(rows, x1) + 1);
    var buckets = Math.max(1, Math.floor(width));
    var out = [];
    // Rows with no values at both ends keep the plot's full extent, so
    // that zooming out returns to the whole recording.
    if (lo > 0) out.push(nulls(rows[0][0], cols));
    if (everySample || hi - lo <= 2 * buckets) {
      for (var i = lo; i < hi; i++) out.push(rows[i]);
    } else {
      var span = (x1 - x0) || 1, bucket = -1, mins = null, maxs = null, xa = 0, xb = 0;
      var flush = function () {
        if (mins) { out.push([xa].concat(mins)); out.push([xb].concat(maxs)); }
        mins = null;
      };
      for (var i = lo; i < hi; i++) {
        var row = rows[i];
        if (isBreak(row)) { flush(); out.push(row); bucket = -1; continue; }
        var b = Math.floor((row[0] - x0) / span * buckets);
        if (b !== bucket || !mins) {
          flush(); bucket = b; xa = row[0];
          mins = row.slice(1); maxs = row.slice(1);
        } else {
          for (var c = 0; c < cols; c++) {
            var v = row[c + 1];
            if (v < mins[c]) mins[c] = v;
            if (v > maxs[c]) maxs[c] = v;
          }
        }
        xb = row[0];
      }
      flush();
    }
    if (hi < n) out.push(nulls(rows[n - 1][0], cols));
    return out;
  }
  // "report.html#every-sample" draws every sample at every zoom, slowly.
  var everySample = location.hash === "#every-sample";
  var shown = 0;
  document.querySelectorAll("script.recording-data").forEach(function (el) {
    var r = el.dataset.recording;
    var d = JSON.parse(el.textContent);
    var graphs = [];
    d.plots.forEach(function (p, k) {
      var n = d.t.length, cols = p.channels, rows = new Array(n), samples = 0;
      for (var i = 0; i < n; i++) {
        var row = [d.t[i]];
        for (var c = 0; c < cols.length; c++) row.push(d.v[cols[c]][i]);
        rows[i] = row;
        if (row[1] !== null) samples++;
      }
      var span = function (c) { return Math.max(Math.abs(d.ranges[c][0]), Math.abs(d.ranges[c][1]), 1e-9); };
      var series = {}, digits = 0, y2 = false;
      cols.forEach(function (c, j) {
        var o = { stepPlot: d.steps[c] };
        var ratio = span(c) / span(cols[0]);
        if (j > 0 && (ratio > 4 || ratio < 0.25)) { o.axis = "y2"; y2 = true; }
        series[d.names[c]] = o;
        digits = Math.max(digits, d.digits[c]);
      });
      var div = document.getElementById("plot-" + r + "-" + k);
      var width = div.clientWidth || 1000;
      var shownRange = [rows[0][0], rows[n - 1][0]];
      var g = new Dygraph(div, view(rows, shownRange[0], shownRange[1], width), {
        labels: ["time"].concat(cols.map(function (c) { return d.names[c]; })),
        labelsDiv: document.getElementById("legend-" + r + "-" + k),
        legend: "always", labelsSeparateLines: false,
        connectSeparatedPoints: false, drawGapEdgePoints: true,
        digitsAfterDecimal: digits, series: series,
        axes: { x: { valueFormatter: clock, axisLabelFormatter: clock },
                y2: y2 ? { drawGrid: false, independentTicks: true } : {} },
        xlabel: "time since the recording began (m:ss)",
        drawCallback: function (me, initial) {
          if (initial) return;
          var range = me.xAxisRange(), w = me.getArea().w || width;
          if (range[0] === shownRange[0] && range[1] === shownRange[1]) return;
          shownRange = range;
          me.updateOptions({ file: view(rows, range[0], range[1], w) });
        }
      });
      var points = 0, breaks = 0;
      for (var i = 0; i < g.numRows(); i++) {
        if (g.getValue(i, 1) === null) breaks++; else points++;
      }
      div.dataset.samples = samples;
      div.dataset.points = points;
      div.dataset.breaks = breaks;
      if (k === 0) shown += samples;
      graphs.push(g);
    });
    if (graphs.length > 1) Dygraph.synchronize(graphs, { zoom: true, selection: true, range: false });
  });
  var ms = performance.now();
  var status = document.getElementById("status");
  status.dataset.drawnMs = ms.toFixed(0);
  status.dataset.ready = "yes";
  status.textContent = "Drew " + shown + " samples in " + ms.toFixed(0) +
    " ms after the page began to load. Drag across a plot to zoom in, double-click to zoom out;" +
    " a plot too narrow for all its samples shows the minimum and maximum of each pixel's worth.";
})();
)js";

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

bool write_report(const std::string& path, const Definition& def,
                  const std::vector<Recording>& recordings, const ReportLibrary& library,
                  std::string& error) {
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<title>yurnlog report</title>\n<style>\n" + library.style + std::string(page_style) +
           "</style>\n";
    out += "<script>\n" + library.script + "\n</script>\n";
    out += "<script>\n" + library.synchronizer + "\n</script>\n</head>\n<body>\n";
    out += "<h1>yurnlog report: " + std::to_string(recordings.size()) +
           (recordings.size() == 1 ? " recording" : " recordings") + ", channels of " +
           html(def.path) + "</h1>\n";
    const std::vector<ChannelGroup> plots = def.plot_groups();
    for (std::size_t r = 0; r < recordings.size(); ++r) {
        const Recording& rec = recordings[r];
        const std::string id = std::to_string(r);
        out += "<section class=\"recording\" id=\"recording-" + id + "\">\n<h2>" + html(rec.path) +
               "</h2>\n";
        summary_table(out, rec);
        if (rec.times_ms.empty()) {
            out += "<p>No samples.</p>\n</section>\n";
            continue;
        }
        for (std::size_t p = 0; p < plots.size(); ++p) {
            const std::string pid = id + "-" + std::to_string(p);
            out += "<h3>" + html(plots[p].title) + "</h3>\n<div class=\"legend\" id=\"legend-" +
                   pid + "\"></div>\n<div class=\"plot\" id=\"plot-" + pid + "\"></div>\n";
        }
        out += "</section>\n<script type=\"application/json\" class=\"recording-data\" "
               "data-recording=\"" +
               id + "\">";
        data_json(out, def, rec);
        out += "</script>\n";
    }
    out += "<footer id=\"status\">The plots need JavaScript.</footer>\n<script>" +
           std::string(page_script) + "</script>\n</body>\n</html>\n";

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = path + ": cannot create: " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    const int write_errno = errno;
    if (std::fclose(f) != 0 || !written) {
        error = path + ": write error: " + std::strerror(written ? errno : write_errno);
        return false;
    }
    return true;
}

} // namespace yurnlog
