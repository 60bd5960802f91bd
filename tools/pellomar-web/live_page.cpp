// live_page: see live_page.h.
#include "live_page.h"

#include <string_view>

namespace pellomar_web {

namespace {

// Builds the page of the live view as one string of HTML, with its style and script inlined. In
// the browser the script opens /live/events: a "recording" event resets the page and prepares one
// graph for each plot, a "block" event appends rows and trims those older than 120 seconds before
// the newest, and a "status" event shows how long the ECU has been silent. Drawing is put off to
// the next animation frame, so that several blocks arriving together cost one redraw. Blocks
// numbered no higher than the last one taken are skipped.
constexpr std::string_view style = R"(
body{font-family:sans-serif;margin:.8em}
h1{font-size:1.3em;margin:.2em 0}
#state{font-size:1.1em;margin:.3em 0}
#state.silent{color:#b00;font-weight:bold}
.plot{width:100%;height:220px;margin-bottom:1.2em}
h2{font-size:1em;margin:.6em 0 .2em}
#status{color:#666;font-size:.9em}
)";

// The samples of the last KEEP_S seconds are drawn; older ones are in the
// recording's download and report.
constexpr std::string_view script = R"(
(function () {
  'use strict';
  const KEEP_S = 120, SILENT_S = 2;
  const state = document.getElementById('state');
  const status = document.getElementById('status');
  const charts = document.getElementById('charts');
  let rec = null, rows = [], graphs = [], samples = 0, pending = false, lastBlock = null;
  function show(text, silent) {
    state.textContent = text;
    state.className = silent ? 'silent' : '';
  }
  function begin(r) {
    if (rec && rec.name === r.name) return; // the same stream, resumed
    rec = r; rows = []; graphs = []; samples = 0; lastBlock = null;
    document.getElementById('name').textContent = r.name;
    document.getElementById('identity').textContent =
      r.identity + (r.start ? ', started ' + r.start : '');
    charts.textContent = '';
    if (typeof Dygraph === 'undefined') return;
    for (const p of r.plots) {
      const h = document.createElement('h2');
      h.textContent = p.title;
      const d = document.createElement('div');
      d.className = 'plot';
      charts.append(h, d);
      const labels = ['time (s)'].concat(p.channels.map(i => {
        const c = r.channels[i];
        return c.units ? c.name + ' (' + c.units + ')' : c.name;
      }));
      graphs.push({plot: p, div: d, labels: labels, g: null});
    }
  }
  function draw() {
    pending = false;
    for (const x of graphs) {
      const file = rows.map(row => [row[0]].concat(x.plot.channels.map(i => row[1][i])));
      if (file.length === 0) continue;
      if (!x.g) {
        // A channel of other units than the plot's first is drawn on the
        // right-hand axis: the ranges are not known before they come.
        const first = rec.channels[x.plot.channels[0]];
        const series = {};
        let right = false;
        x.plot.channels.forEach((i, j) => {
          if (j > 0 && rec.channels[i].units !== first.units) {
            series[x.labels[j + 1]] = {axis: 'y2'};
            right = true;
          }
        });
        x.g = new Dygraph(x.div, file, {labels: x.labels, legend: 'always', series: series,
          axes: right ? {y2: {drawGrid: false, independentTicks: true}} : {},
          stepPlot: x.plot.channels.every(i => rec.channels[i].flag),
          xlabel: 'time (s)', connectSeparatedPoints: false});
      } else {
        x.g.updateOptions({file: file});
      }
      x.div.dataset.points = x.g.numRows();
    }
    status.dataset.drawn = rows.length;
  }
  const events = new EventSource('/live/events');
  events.addEventListener('recording', e => {
    begin(JSON.parse(e.data));
    show('recording ' + rec.name, false);
    status.dataset.ready = 'yes';
  });
  events.addEventListener('block', e => {
    const b = JSON.parse(e.data);
    // A stream taken up again may bring blocks the page has already.
    if (lastBlock !== null && b.block <= lastBlock) return;
    const values = b.v || b.x;
    for (let i = 0; i < b.t.length; ++i) rows.push([b.t[i] / 1000, values[i]]);
    samples += b.t.length;
    if (rows.length) {
      const from = rows[rows.length - 1][0] - KEEP_S;
      let cut = 0;
      while (cut < rows.length && rows[cut][0] < from) ++cut;
      if (cut) rows.splice(0, cut);
      status.dataset.last = rows[rows.length - 1][0];
    }
    lastBlock = b.block;
    status.dataset.samples = samples;
    status.dataset.block = b.block;
    status.textContent = samples + ' samples received, block ' + b.block;
    if (rec) show('recording ' + rec.name, false);
    if (b.v && !pending) { pending = true; requestAnimationFrame(draw); }
  });
  events.addEventListener('status', e => {
    const s = JSON.parse(e.data);
    status.dataset.ready = 'yes';
    if (!s.recording) show('no recording yet; ECU silent for ' + Math.round(s.silent_s) + ' s', true);
    else if (s.silent_s >= SILENT_S) show('ECU silent for ' + Math.round(s.silent_s) + ' s', true);
  });
  events.onerror = () => show('connection lost; trying again', true);
})();
)";

} // namespace

// The text depends on nothing but the library, so the server makes it once and sends the same page
// to each client; the recording's name, channels and samples come later through the events. A null
// library leaves out the charting code, and the script, finding no Dygraph, then prepares no
// graphs but still counts samples and blocks.
std::string live_page(const yurnlog::ReportLibrary* library) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>Pellomar live</title>\n<style>";
    // The library's rules come first, so that where both style the same thing with equal weight
    // the page's own rules, coming later, win.
    if (library != nullptr) page += library->style;
    page += style;
    page += "</style>\n";
    // Loaded in the head, ahead of the page's script, which tests for Dygraph when the first
    // recording arrives.
    if (library != nullptr) page += "<script>" + library->script + "</script>\n";
    // The ids name, identity, state, charts and status are the script's handles on the page;
    // renaming one here means renaming it in the script too.
    page += "</head><body>\n<h1>Live: <span id=\"name\">waiting for a recording</span></h1>\n"
            "<p id=\"identity\"></p>\n<p id=\"state\">connecting</p>\n"
            "<p><a href=\"/\">All recordings</a></p>\n<div id=\"charts\">";
    if (library == nullptr)
        page += "<p>No charts: the charting library (libjs-dygraphs) is missing.</p>";
    // The script stands after the elements because it looks up state, status and charts as soon as
    // it runs; in the head it would get null for them.
    page += "</div>\n<p id=\"status\"></p>\n<script>";
    page += script;
    page += "</script>\n</body></html>\n";
    return page;
}

} // namespace pellomar_web
