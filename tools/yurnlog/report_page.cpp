// report_page: the report page's own style and script, the program that
// runs in the browser, kept apart from the C++ that gathers its data.
#include "report_page.h"

namespace yurnlog {

const std::string_view page_style = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 2em; word-break: break-all; }
h3 { font-size: 1em; margin: 1.2em 0 0.2em; }
/* A recording lays out on its own: one drawn or taken down moves all that
   follow, which the browser then moves whole rather than laying each out
   again to its last line (the layout it leaves behind was the most of what
   a season scrolled through gave it to collect). */
section.recording { display: flow-root; }
table.summary th { text-align: left; padding-right: 1em; font-weight: 600; }
table.overview { border-collapse: collapse; font-size: 0.9em; }
table.overview th, table.overview td { text-align: left; padding: 0 1em 0 0; }
.legend { min-height: 1.4em; font-size: 0.9em; }
.plot { width: 100%; height: 220px; }
table.heat { border-collapse: collapse; font-size: 0.8em; margin: 0.5em 0; }
table.heat th, table.heat td { padding: 0.15em 0.4em; text-align: right; border: 1px solid #fff; }
table.heat td.none { background: #eee; }
footer { margin-top: 2em; color: #777; font-size: 0.85em; }
)";

// Draws a recording's plots when its section comes near the window and the
// scrolling has paused, as pictures until the pointer comes over them, and
// takes them down again (their canvases and heat maps too) when it is far
// from it, so that a season of recordings opens as fast as one and holds a
// few recordings' plots at a time however it is scrolled. Writes what it
// drew into the page (each plot's samples, points and breaks; when it
// finished; the bytes of its arrays; how many recordings it has drawn;
// whether the scrolling has settled) for whoever reads the page back.
//
// A plot gets at most about two rows a pixel of its width: the whole
// recording comes from the overview the page carries, and where a zoomed
// view holds more samples than that, each pixel's worth becomes its
// minimum and its maximum, so that a spike still shows; zooming further in
// brings back every sample. "#every-sample" draws every sample at every
// zoom, slowly: the plot's lines are drawn straight from the typed arrays,
// sample by sample, while the plot's rows (its axes, the values under the
// pointer) stay the pixel's worth ones, since a row for each of a day's
// samples takes the browser gigabytes. "#t=FROM-TO" opens each recording
// zoomed to those seconds.
const std::string_view page_script = R"js(
(function () {
  "use strict";
  var meta = JSON.parse(document.getElementById("report-meta").textContent);
  var everySample = location.hash === "#every-sample";
  var zoomTo = /^#t=([0-9.]+)-([0-9.]+)$/.exec(location.hash);
  var arrayBytes = 0;
  function clock(s) {
    var neg = s < 0; s = Math.abs(s);
    var h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s - 3600 * h - 60 * m;
    var ss = (sec < 10 ? "0" : "") + sec.toFixed(sec % 1 ? 1 : 0);
    return (neg ? "-" : "") + (h ? h + ":" + (m < 10 ? "0" : "") + m : m) + ":" + ss;
  }
  function bytesOf(text) {
    var s = atob(text), n = s.length, b = new Uint8Array(n);
    for (var i = 0; i < n; i++) b[i] = s.charCodeAt(i);
    return b;
  }
  // n values: differences, zigzag-folded, in 7-bit groups; divided by scale.
  function column(coded, n, scale, into) {
    if (typeof coded === "object") {
      var f = new DataView(bytesOf(coded.f32).buffer);
      for (var k = 0; k < n; k++) into[k] = f.getFloat32(4 * k, true);
      return into;
    }
    var b = bytesOf(coded), p = 0, sum = 0;
    for (var i = 0; i < n; i++) {
      var v = 0, mul = 1, c;
      do { c = b[p++]; v += (c & 127) * mul; mul *= 128; } while (c & 128);
      sum += v % 2 ? -(v + 1) / 2 : v / 2;
      into[i] = sum / scale;
    }
    return into;
  }
  // A level's columns as typed arrays, their bytes counted to `rec`.
  function decode(rec, level) {
    var n = level.n, t = column(level.t, n, 1000, new Float64Array(n)), v = [];
    level.v.forEach(function (coded, c) {
      v.push(column(coded, n, Math.pow(10, meta.digits[c]), new Float32Array(n)));
    });
    rec.bytes += (8 + 4 * v.length) * n;
    arrayBytes += (8 + 4 * v.length) * n;
    return { n: n, t: t, b: level.b, v: v };
  }
  function firstAtOrAfter(t, x) {
    var lo = 0, hi = t.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (t[mid] < x) lo = mid + 1; else hi = mid; }
    return lo;
  }
  function upTo(t, x) {
    var lo = 0, hi = t.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (t[mid] <= x) lo = mid + 1; else hi = mid; }
    return lo;
  }
  function nulls(x, n) { var r = [x]; for (var i = 0; i < n; i++) r.push(null); return r; }
  function value(v) { return v === v ? v : null; }
  // The rows to draw of the columns `cols` for the x range [x0, x1] on a
  // plot `width` pixels wide.
  // Every sample of a recording; none while a long one's are still loading.
  function full(rec) {
    if (rec.full) return rec.full;
    if (rec.data.full) return (rec.full = decode(rec, rec.data.full));
    if (document.readyState === "loading") return null;
    var el = document.querySelector('script.full-data[data-recording="' + rec.id + '"]');
    return (rec.full = decode(rec, JSON.parse(el.textContent)));
  }
  function view(rec, cols, x0, x1, width) {
    var L = rec.overview, whole = L && x0 <= L.t[0] && x1 >= L.t[L.n - 1];
    if (!whole) {
      var all = full(rec);
      if (all) L = all; else rec.waiting = true;
    }
    var t = L.t, n = L.n, k = cols.length, out = [], points = 0, breaks = 0;
    var lo = whole ? 0 : Math.max(0, firstAtOrAfter(t, x0) - 1);
    var hi = whole ? n : Math.min(n, firstAtOrAfter(t, x1) + 1);
    var buckets = Math.max(1, Math.floor(width)), gap = rec.data.usual / 1000;
    var nb = firstAtOrAfter(L.b, lo);
    // Rows with no values at both ends keep the plot's full extent, so
    // that zooming out returns to the whole recording.
    if (lo > 0) out.push(nulls(t[0], k));
    var row = function (i) {
      var r = [t[i]];
      for (var c = 0; c < k; c++) r.push(value(L.v[cols[c]][i]));
      out.push(r); points++;
    };
    var cut = function (i) { out.push(nulls(t[i] + gap, k)); breaks++; };
    if (whole || hi - lo <= 2 * buckets) {
      for (var i = lo; i < hi; i++) {
        row(i);
        if (L.b[nb] === i) { cut(i); nb++; }
      }
    } else {
      var span = (x1 - x0) || 1, bucket = -1, first = -1, last = -1, mins = [], maxs = [];
      var flush = function () {
        if (first < 0) return;
        out.push([t[first]].concat(mins)); points++;
        if (last !== first) { out.push([t[last]].concat(maxs)); points++; }
        first = -1;
      };
      for (var j = lo; j < hi; j++) {
        var b = Math.floor((t[j] - x0) / span * buckets);
        if (b !== bucket || first < 0) {
          flush(); bucket = b; first = j;
          for (var c = 0; c < k; c++) mins[c] = maxs[c] = value(L.v[cols[c]][j]);
        } else {
          for (var d = 0; d < k; d++) {
            var v = value(L.v[cols[d]][j]);
            if (v < mins[d]) mins[d] = v;
            if (v > maxs[d]) maxs[d] = v;
          }
        }
        last = j;
        if (L.b[nb] === j) { flush(); cut(j); nb++; bucket = -1; }
      }
      flush();
    }
    if (hi < n) out.push(nulls(t[n - 1], k));
    out.points = points; out.breaks = breaks;
    // What the rows show: every sample in the range, or less.
    out.reduced = L === rec.overview || !(whole || hi - lo <= 2 * buckets);
    out.samples = L === rec.overview ? rec.samples : upTo(t, x1) - firstAtOrAfter(t, x0);
    return out;
  }
  // Ticks at whole numbers only, as many as fit.
  function wholeTicks(a, b, pixels) {
    var fit = Math.max(2, Math.floor(pixels / 30)), step = 1, m = [2, 2.5, 2];
    for (var i = 0; (b - a) / step > fit; i++) step *= m[i % 3];
    var ticks = [];
    for (var v = Math.ceil(a / step) * step; v <= b; v += step) ticks.push({ v: v, label: String(v) });
    return ticks;
  }
  function flagTicks() { return [{ v: 0, label: "0" }, { v: 1, label: "1" }]; }
  // The options of an axis that holds the channels `cols`.
  function axis(cols) {
    var o = {};
    if (cols.length && cols.every(function (c) { return meta.flags[c]; })) {
      o.valueRange = [-0.1, 1.1]; o.ticker = flagTicks;
    } else if (cols.length && cols.every(function (c) { return meta.whole[c]; })) {
      o.ticker = wholeTicks;
    }
    if (cols.length && cols.every(function (c) { return meta.whole[c]; }))
      o.valueFormatter = function (v) { return String(Math.round(v)); };
    return o;
  }
  function esc(s) { return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;"); }
  function heat(el, t, cells) {
    var xs = t.xe.length - 1, ys = t.ye.length - 1, lo = Infinity, hi = -Infinity;
    cells.m.forEach(function (m) { if (m !== null) { lo = Math.min(lo, m); hi = Math.max(hi, m); } });
    var h = "<tr><th>" + esc(t.y) + " \u2193 " + esc(t.x) + " \u2192</th>";
    for (var x = 0; x < xs; x++) h += "<th>" + t.xe[x] + "</th>";
    h += "</tr>";
    for (var y = 0; y < ys; y++) {
      h += "<tr><th>" + t.ye[y] + "</th>";
      for (var x2 = 0; x2 < xs; x2++) {
        var i = y * xs + x2, m = cells.m[i];
        if (m === null) { h += '<td class="none"></td>'; continue; }
        var f = hi > lo ? (m - lo) / (hi - lo) : 0.5;
        h += '<td style="background:hsl(' + Math.round(240 - 240 * f) + ',70%,75%)" title="' +
          cells.c[i] + ' samples">' + m.toFixed(t.digits) + "</td>";
      }
      h += "</tr>";
    }
    el.innerHTML = "<caption>" + esc(t.title) + ": mean " + esc(t.z) + "</caption>" + h;
  }
  // "#every-sample": a plotter that draws each channel's line through
  // every sample in the plot's range, from the typed arrays; until they
  // are in, through the rows. The lines are drawn a slice a frame, in the
  // order the graphs ask for them: drawn at once, a day's strokes wait
  // for the frame to be painted, and the browser holds half a gigabyte
  // for them.
  var slices = [], SLICE = 200000;
  function drawSlices() {
    for (var budget = SLICE; slices.length && budget > 0; ) {
      budget -= slices[0].draw(budget);
      if (slices[0].done) slices.shift();
    }
    if (slices.length) requestAnimationFrame(drawSlices);
    else tell();
  }
  function everyLine(rec, plot) {
    return function (e) {
      var all = full(rec);
      if (!all) { rec.waiting = true; Dygraph.Plotters.linePlotter(e); return; }
      // A graph drawn again drops what is left of its last drawing.
      if (e.seriesIndex === 0) plot.drawing++;
      var g = e.dygraph, c = plot.column[e.setName], t = all.t, v = all.v[c], b = all.b;
      var area = e.plotArea, xr = g.xAxisRange(), yr = g.yAxisRange(plot.axis[e.setName]);
      var xs = area.w / (xr[1] - xr[0]), ys = area.h / (yr[1] - yr[0]);
      var lo = Math.max(0, firstAtOrAfter(t, xr[0]) - 1), hi = Math.min(all.n, upTo(t, xr[1]) + 1);
      var ctx = e.drawingContext, step = meta.steps[c], nb = firstAtOrAfter(b, lo);
      var run = 0, gapBefore = false, px = 0, py = 0, breaks = 0, at = lo, drawing = plot.drawing;
      // The samples beside a break get a dot, as dygraphs draws them.
      var dot = function (x, y) { ctx.moveTo(x + 1, y); ctx.arc(x, y, 1, 0, 2 * Math.PI); };
      var job = { done: false, draw: function (budget) {
        if (drawing !== plot.drawing) { job.done = true; return 0; }
        var end = Math.min(hi, at + budget), segments = 0;
        ctx.save();
        ctx.strokeStyle = e.color; ctx.lineWidth = e.strokeWidth;
        ctx.beginPath();
        if (run) ctx.moveTo(px, py);
        for (var i = at; i < end; i++) {
          var y = v[i];
          if (y !== y) {
            if (run) dot(px, py);
            run = 0; gapBefore = true;
            continue;
          }
          var x = area.x + (t[i] - xr[0]) * xs, yy = area.y + (yr[1] - y) * ys;
          if (!run) {
            if (gapBefore) dot(x, yy);
            ctx.moveTo(x, yy);
          } else {
            if (step) ctx.lineTo(x, py);
            ctx.lineTo(x, yy);
          }
          run++; px = x; py = yy;
          // A path of many samples at once is slow to stroke.
          if (++segments === 10000) { ctx.stroke(); ctx.beginPath(); ctx.moveTo(x, yy); segments = 0; }
          if (b[nb] === i) {
            nb++;
            if (i + 1 < hi) { breaks++; dot(x, yy); run = 0; gapBefore = true; }
          }
        }
        ctx.stroke();
        ctx.restore();
        var drawn = end - at;
        at = end;
        if (at >= hi) {
          job.done = true;
          plot.div.dataset.points = hi - lo;
          plot.div.dataset.breaks = breaks;
          plot.samples = upTo(t, xr[1]) - firstAtOrAfter(t, xr[0]);
          plot.every = true;
        }
        return Math.max(1, drawn);
      } };
      slices.push(job);
      if (slices.length === 1) requestAnimationFrame(drawSlices);
    };
  }
  var recordings = {}, opened = 0;
  // Leaves a drawn graph as its picture: its labels, and its lines copied
  // onto one canvas, where the graph kept a second one as large for the
  // pointer's marks. A recording drawn so holds half the canvases, and its
  // graphs' rows and points go to the collector while they are young.
  function freeze(g, plot) {
    var legend = plot.legend.innerHTML, pic = g.graphDiv.cloneNode(true);
    var lines = g.graphDiv.querySelectorAll("canvas"), copies = pic.querySelectorAll("canvas");
    // The graph's lines are on its first canvas, the pointer's marks on the other.
    copies[0].getContext("2d").drawImage(lines[0], 0, 0);
    for (var i = 1; i < copies.length; i++) copies[i].remove();
    lines.forEach(function (c) { c.width = c.height = 0; });
    g.destroy();
    plot.div.appendChild(pic);
    plot.legend.innerHTML = legend;
  }
  function open(id, live) {
    var el = document.getElementById("recording-" + id);
    if (recordings[id] || !el.dataset.samples) return false;
    var data = JSON.parse(document.querySelector('script[data-recording="' + id + '"]').textContent);
    var rec = recordings[id] = { id: id, data: data, graphs: [], plots: [], redraws: [], bytes: 0,
                                 samples: +el.dataset.samples, live: !!live || everySample };
    rec.overview = data.overview && decode(rec, data.overview);
    var t = (rec.overview || full(rec)).t, ends = [t[0], t[t.length - 1]];
    meta.plots.forEach(function (p, k) {
      var cols = p.channels;
      var plot = { div: document.getElementById("plot-" + id + "-" + k),
                   legend: document.getElementById("legend-" + id + "-" + k),
                   column: {}, axis: {}, samples: 0, every: false, drawing: 0 };
      rec.plots.push(plot);
      // Channels far apart in size go on two axes; flags on their 0/1 one,
      // even when one of them stayed 0.
      var span = function (c) {
        return meta.flags[c] ? 1 : Math.max(Math.abs(data.ranges[c][0]), Math.abs(data.ranges[c][1]), 1e-9);
      };
      var series = {}, digits = 0, left = [], right = [];
      cols.forEach(function (c, j) {
        var o = { stepPlot: meta.steps[c] }, ratio = span(c) / span(cols[0]);
        if (j > 0 && (ratio > 4 || ratio < 0.25)) { o.axis = "y2"; right.push(c); } else left.push(c);
        series[meta.names[c]] = o;
        plot.column[meta.names[c]] = c;
        plot.axis[meta.names[c]] = o.axis ? 1 : 0;
        digits = Math.max(digits, meta.digits[c]);
      });
      var div = plot.div;
      var width = div.clientWidth || 1000;
      var range = zoomTo ? [+zoomTo[1], +zoomTo[2]] : ends;
      var mark = function (rows) {
        div.dataset.points = rows.points;
        div.dataset.breaks = rows.breaks;
        plot.samples = rows.samples;
        plot.every = !rows.reduced;
        return rows;
      };
      var y2 = axis(right);
      y2.drawGrid = false; y2.independentTicks = true;
      var options = {
        labels: ["time"].concat(cols.map(function (c) { return meta.names[c]; })),
        labelsDiv: plot.legend,
        legend: "always", labelsSeparateLines: false,
        connectSeparatedPoints: false, drawGapEdgePoints: true,
        digitsAfterDecimal: digits, series: series,
        axes: { x: { valueFormatter: clock, axisLabelFormatter: clock }, y: axis(left),
                y2: right.length ? y2 : {} },
        xlabel: "time since the recording began (m:ss)",
        drawCallback: function (me, initial) {
          if (initial) return;
          var now = me.xAxisRange(), w = me.getArea().w || width;
          if (now[0] === range[0] && now[1] === range[1]) return;
          range = now;
          me.updateOptions({ file: mark(view(rec, cols, now[0], now[1], w)) });
          tell();
        }
      };
      if (everySample) options.plotter = everyLine(rec, plot);
      if (zoomTo) options.dateWindow = range;
      var g = new Dygraph(div, mark(view(rec, cols, range[0], range[1], width)), options);
      rec.graphs.push(g);
      rec.redraws.push(function () {
        g.updateOptions({ file: mark(view(rec, cols, range[0], range[1], g.getArea().w || width)) });
      });
      div.dataset.samples = el.dataset.samples;
    });
    if (!rec.live) {
      rec.graphs.forEach(function (g, k) { freeze(g, rec.plots[k]); });
      rec.graphs = []; rec.redraws = [];
    } else if (rec.graphs.length > 1)
      rec.sync = Dygraph.synchronize(rec.graphs, { zoom: true, selection: true, range: false });
    el.querySelectorAll("table.heat").forEach(function (h) {
      heat(h, meta.tables[+h.dataset.table], data.tables[+h.dataset.table]);
    });
    el.dataset.drawn = "yes";
    opened++;
    return true;
  }
  function redraw(rec) { rec.redraws.forEach(function (r) { r(); }); }
  // Its canvases give back their memory at once rather than at the next
  // collection, which a page scrolled through a season otherwise meets
  // with a gigabyte of them; its heat maps and legends go too. The
  // synchronizer goes with its graphs (detaching it would draw each graph
  // twice more).
  function close(id) {
    var rec = recordings[id];
    if (!rec) return false;
    var el = document.getElementById("recording-" + id);
    rec.plots.forEach(function (plot, k) {
      plot.drawing++;
      plot.div.querySelectorAll("canvas").forEach(function (c) { c.width = c.height = 0; });
      if (rec.graphs[k]) rec.graphs[k].destroy();
      plot.div.textContent = "";
      plot.legend.textContent = "";
      delete plot.div.dataset.points;
      delete plot.div.dataset.breaks;
    });
    el.querySelectorAll("table.heat").forEach(function (h) { h.textContent = ""; });
    arrayBytes -= rec.bytes;
    delete recordings[id];
    el.dataset.drawn = "no";
    return true;
  }
  document.querySelectorAll("table.heat[data-all]").forEach(function (h) {
    heat(h, meta.tables[+h.dataset.table], meta.tables[+h.dataset.table].all);
  });
  var status = document.getElementById("status");
  var help = " Drag across a plot to zoom in, double-click to zoom out;" +
    " a plot too narrow for all its samples shows the minimum and maximum of each pixel's worth." +
    " A recording's plots are drawn when it comes into view and the scrolling pauses.";
  // What the plots show now (the samples in their ranges, of the
  // recordings drawn), and when that drawing finished.
  function tell() {
    var n = 0, samples = 0, every = 0, waiting = false;
    Object.keys(recordings).forEach(function (id) {
      var rec = recordings[id], p = rec.plots[0];
      if (!p) return;
      n++; samples += p.samples; if (p.every) every++;
      waiting = waiting || rec.waiting;
    });
    var ms = performance.now().toFixed(0), of = " of " + n + (n === 1 ? " recording" : " recordings");
    var what = n === 0 ? "Drew no plots" :
      every === n ? "Drew all " + samples + " samples" + of :
      every === 0 ? "Drew " + samples + " samples" + of + " as the minimum and maximum of each pixel's worth" :
      "Drew " + samples + " samples" + of + ", all of them in " + every +
        ", the minimum and maximum of each pixel's worth in the others";
    status.dataset.samples = samples;
    status.dataset.recordings = n;
    status.dataset.arrayBytes = arrayBytes;
    status.dataset.opened = opened;
    status.dataset.drawing = slices.length ? "yes" : "no";
    if (slices.length) {
      status.textContent = "Drawing every sample of " + n + (n === 1 ? " recording" : " recordings") + "\u2026" + help;
      return;
    }
    status.dataset.finishedMs = ms;
    status.textContent = what + ", finished " + ms + " ms after the page began to load" +
      (waiting && document.readyState === "loading" ? "; every sample follows once the page has loaded." : ".") +
      help;
  }
  // What was drawn from the overview while every sample was loading.
  document.addEventListener("DOMContentLoaded", function () {
    var redrawn = Object.keys(recordings).filter(function (id) { return recordings[id].waiting; });
    redrawn.forEach(function (id) {
      var rec = recordings[id];
      rec.waiting = false;
      if (rec.live) redraw(rec); else { close(id); open(id); }
    });
    if (redrawn.length) tell();
    status.dataset.loaded = "yes";
  });
  // A link to a recording ("report.html#recording-7", as the overview's
  // are) opens at it: drawn first, rather than what the page begins with.
  var asked = /^#recording-[0-9]+$/.test(location.hash) && document.getElementById(location.hash.slice(1));
  if (asked) asked.scrollIntoView();
  // Near the window: within a window's height of it, as below.
  var sections = document.querySelectorAll("section.recording"), h = window.innerHeight;
  for (var i = 0; i < sections.length; i++) {
    var box = sections[i].getBoundingClientRect();
    if (box.top > 2 * h) break;
    if (box.bottom >= -h) open(sections[i].dataset.recording);
  }
  // What comes near is drawn once the scrolling has settled for a moment:
  // a page scrolled on without a pause would otherwise draw (and take
  // down) every recording it passes, and the browser collects what they
  // leave behind only well after (a season scrolled through twice took
  // 650 MiB so). What goes far is taken down at once.
  var nearby = {}, settling = 0;
  function settle() {
    settling = 0;
    var changed = 0;
    Object.keys(nearby).forEach(function (id) { if (open(id)) changed++; });
    if (changed) tell();
    status.dataset.settled = "yes";
  }
  function unsettle() {
    status.dataset.settled = "no";
    clearTimeout(settling);
    settling = setTimeout(settle, 150);
  }
  window.addEventListener("scroll", unsettle, { passive: true });
  // A recording's plots are pictures until the pointer comes over the
  // recording; then they are graphs again (zoom, the values under the
  // pointer), drawn anew before the browser paints, in some tens of
  // milliseconds. Drawn with every sample, they stay graphs: drawing a
  // day's samples again would hold the pointer up for half a second.
  document.addEventListener("pointerover", function (e) {
    var s = e.target.closest && e.target.closest("section.recording");
    var rec = s && recordings[s.dataset.recording];
    if (!rec || rec.live) return;
    close(rec.id);
    open(rec.id, true);
    tell();
  }, { passive: true });
  var near = new IntersectionObserver(function (entries) {
    var changed = 0;
    entries.forEach(function (e) {
      var id = e.target.dataset.recording;
      if (e.isIntersecting) {
        nearby[id] = true;
      } else {
        delete nearby[id];
        if (close(id)) changed++;
      }
    });
    if (changed) tell();
    unsettle();
  }, { rootMargin: "100% 0px" });
  sections.forEach(function (s) { near.observe(s); });
  tell();
  status.dataset.ready = "yes";
})();
)js";

} // namespace yurnlog
