#!/usr/bin/env bash
# The report in a real browser: headless Chromium, driven by page_probe.py,
# loads pages made from known recordings of the simulated ECU's drive, with
# no console message at all, and reads back what each plot drew: every
# sample of a short recording and the break of its gap, its lines drawn
# before the pointer comes and the values under the pointer once it is over
# them; an overview (a pixel's worth of samples as its minimum and maximum)
# of a long one that keeps its break, and every sample again once zoomed to
# a minute; flags on a 0/1 axis and whole-number channels with whole-number
# ticks; the heat map of the tuner's table, cell for cell what `yurnlog
# table` prints; a season of recordings from two folders that opens with an
# overview line each, draws only the recordings near the window and keeps
# nothing of those scrolled away, nor draws those passed over without a
# pause; and the page's budget: two hours drawn sample by sample
# (#every-sample) within 150 MiB of JavaScript heap, by the page's own
# figure (performance.memory), its status line telling what it drew.
#
# Usage: browser_test.sh YURNLOG DRIVE_GEN DEFINITION
# Exit status 77 (skipped) when there is no chromium, unless
# PELLOMAR_REQUIRE_BROWSER is set, as CI does.
set -euo pipefail
yurnlog=$1 gen=$2 definition=$3
here=$(cd "$(dirname "$0")" && pwd)
# A cross build's programs start through its emulator: CMake passes the
# command in PELLOMAR_EMULATOR (empty on a native build).
read -r -a emulator <<<"${PELLOMAR_EMULATOR:-}"
# shellcheck source=tools/yurnlog/tests/browser_lib.sh
source "$here/browser_lib.sh"
browser_find
work=$(mktemp -d "${TMPDIR:-/tmp}/yurnlog-browser.XXXXXX")
trap browser_cleanup EXIT
run() { "${emulator[@]}" "$@"; }

# 600 samples, 2 s held back after sample 400: one gap.
run "$gen" "$work/drive.yurnlog" 600 400:2000
run "$yurnlog" report --channels "$definition" -o "$work/drive.html" "$work/drive.yurnlog"
# 20000 samples, more than two a pixel, 5 s held back after sample 12000.
run "$gen" "$work/long.yurnlog" 20000 12000:5000
run "$yurnlog" report --channels "$definition" -o "$work/long.html" "$work/long.yurnlog"
run "$yurnlog" table --channels "$definition" --x rpm --y map --z afr "$work/long.yurnlog" \
    >"$work/long.csv"
# Two hours, 165,600 samples, 3 s held back after sample 100000.
run "$gen" "$work/hours.yurnlog" 165600 100000:3000
run "$yurnlog" report --channels "$definition" -o "$work/hours.html" "$work/hours.yurnlog"
# A season: 30 short recordings in two folders, the same names in each.
mkdir -p "$work/2024" "$work/2025"
for i in $(seq 10 24); do
    for year in 2024 2025; do run "$gen" "$work/$year/drive-$i.yurnlog" 60; done
done
run "$yurnlog" report --channels "$definition" -o "$work/season.html" "$work"/202?/*.yurnlog

"$python" - "$here/page_probe.py" "$chromium" "$work" <<'PY'
import json, re, subprocess, sys

probe, chromium, work = sys.argv[1:4]
failed = []

def check(ok, what):
    if not ok:
        failed.append(what)
        print("FAIL:", what, file=sys.stderr)

# What each plot drew and its axes' labels, each section's state.
LOOK = """JSON.stringify({
  plots: Array.from(document.querySelectorAll('div.plot')).filter(d => d.dataset.points).map(d => ({
    id: d.id, title: d.previousElementSibling.previousElementSibling.textContent,
    samples: +d.dataset.samples, points: +d.dataset.points, breaks: +d.dataset.breaks,
    y: Array.from(d.querySelectorAll('.dygraph-axis-label-y')).map(e => e.textContent),
    y2: Array.from(d.querySelectorAll('.dygraph-axis-label-y2')).map(e => e.textContent)})),
  drawn: Array.from(document.querySelectorAll('section[data-drawn=yes]')).map(s => s.id),
  heat: Array.from(document.querySelectorAll('section.recording table.heat')).map(t => ({
    caption: t.caption ? t.caption.textContent : '',
    cells: Array.from(t.querySelectorAll('td')).map(c => c.title ? parseInt(c.title) : 0)})),
  titles: Array.from(document.querySelectorAll('h1, h2')).map(e => e.textContent),
  overview: document.querySelectorAll('table.overview tr').length,
  status: document.getElementById('status').textContent,
  heap: performance.memory.usedJSHeapSize, passedOver: window.passedOver, hovered: window.hovered,
  left: document.querySelectorAll(
    'section.recording:not([data-drawn=yes]) :is(.legend, .plot, table.heat) *').length})"""

# Loads the page and looks at it, after the promise `first` (the start of
# an expression ending in ".then(() => ") when given.
def load(page, first=""):
    out = subprocess.run([sys.executable, probe, "--chromium", chromium, "--eval",
                          first + LOOK + (")" if first else ""),
                          "--window", "1200,900", "file://" + work + "/" + page],
                         capture_output=True, text=True, timeout=150)
    if out.returncode != 0:
        print("FAIL: chromium on", page + ":", out.stderr, file=sys.stderr)
        sys.exit(1)
    result = json.loads(out.stdout)
    check(result["messages"] == [], page + ": console messages: " + repr(result["messages"]))
    return json.loads(result["value"])

groups = ["Engine speed and gear", "Load", "Mixture and ignition", "Temperature and battery",
          "Status"]

# A plot drawn before the pointer comes (its lines on a canvas); the
# pointer over it and then moved to its middle: the legend tells the values
# there.
HOVER = """new Promise(done => {
  const plot = document.getElementById('plot-0-0'), legend = document.getElementById('legend-0-0');
  const before = legend.textContent, inked = Array.from(plot.querySelectorAll('canvas')).map(
    c => c.getContext('2d').getImageData(0, 0, c.width, c.height).data.filter((v, i) => i % 4 == 3 && v).length);
  plot.querySelector('canvas').dispatchEvent(new PointerEvent('pointerover', {bubbles: true}));
  const canvases = plot.querySelectorAll('canvas'), top = canvases[canvases.length - 1];
  const box = top.getBoundingClientRect();
  top.dispatchEvent(new MouseEvent('mousemove', {bubbles: true,
    clientX: box.left + box.width / 2, clientY: box.top + box.height / 2}));
  window.hovered = {before: before, after: legend.textContent, inked: inked};
  requestAnimationFrame(() => done());
}).then(() => """
drive = load("drive.html", HOVER)
check([p["title"] for p in drive["plots"]] == groups,
      "drive: the plots of the definition's groups, no sample counter: %r"
      % [p["title"] for p in drive["plots"]])
for p in drive["plots"]:
    check((p["samples"], p["points"], p["breaks"]) == (600, 600, 1),
          "drive: %s: %d samples, %d points, %d breaks; expected 600, 600, 1"
          % (p["title"], p["samples"], p["points"], p["breaks"]))
status = next(p for p in drive["plots"] if p["title"] == "Status")
check(status["y"] == ["0", "1"], "drive: flags on a 0/1 axis, not %r" % status["y"])
gear = drive["plots"][0]
check(gear["y2"] and all(re.fullmatch(r"-?\d+", t) for t in gear["y"] + gear["y2"]),
      "drive: rpm and gear with whole-number ticks: %r %r" % (gear["y"], gear["y2"]))
check(drive["titles"] == ["yurnlog report: 1 recording, channels of ecusim.toml",
                          "drive.yurnlog"],
      "drive: names without the folders of the machine: %r" % drive["titles"])
check(drive["hovered"]["inked"][:1] and drive["hovered"]["inked"][0] > 1000,
      "drive: a plot's lines on its canvas before the pointer comes: %r" % drive["hovered"])
check(":" not in drive["hovered"]["before"] and
      re.fullmatch(r"0:1[34](\.\d)?: rpm \(RPM\):\s\d+ gear:\s\d", drive["hovered"]["after"]),
      "drive: the values under the pointer in the legend: %r" % drive["hovered"])
html = open(work + "/drive.html", encoding="utf-8").read()
check(work not in html, "drive: the page names the folder it was made in")
check(re.search(r"<th>gaps</th><td>1, 2\.04[34] s in all", html) is not None,
      "drive: the summary shows the gap")

# The sample times of the generator: 43 and 44 ms apart in turn, 5 s more
# after sample 12000.
times, t = [], 0
for i in range(20000):
    times.append(t)
    t += 44 if i % 2 else 43
    if i + 1 == 12000:
        t += 5000

long = load("long.html")
for p in long["plots"]:
    check(p["samples"] == 20000 and p["points"] < 5000 and p["breaks"] == 1,
          "long: %s: an overview with its break expected, %r" % (p["title"], p))
# The heat map is the table that `yurnlog table` prints, count for count.
rows = [line.split(",") for line in open(work + "/long.csv").read().splitlines()[1:]]
counts = [int(n) for row in rows for n in row[2::2]]
check(len(long["heat"]) == 1 and long["heat"][0]["caption"].startswith(
      "Mixture over engine speed and load: mean afr (AFR)"), "long: the heat map: %r" % long["heat"])
check(long["heat"] and long["heat"][0]["cells"] == counts and sum(counts) > 10000,
      "long: the heat map's counts differ from yurnlog table's")

minute = load("long.html#t=300-360")
inside = sum(1 for t in times if 300000 <= t <= 360000)
for p in minute["plots"]:
    # Every sample in the minute, and the one on either side, so that the
    # lines run to the edges.
    check(p["points"] == inside + 2,
          "long zoomed to a minute: %s drew %d points, expected every sample, %d"
          % (p["title"], p["points"], inside + 2))
check(minute["status"].startswith("Drew all %d samples of 1 recording, finished" % inside),
      "long zoomed to a minute: the status line: %r" % minute["status"][:120])

season = load("season.html")
check(season["overview"] == 31, "season: an overview line a recording: %d" % season["overview"])
check(1 <= len(season["drawn"]) < 30, "season: drawn at once: %r" % season["drawn"])
check(season["titles"][1:3] == ["All recordings", "drive-10.yurnlog"],
      "season: names without folders: %r" % season["titles"][:3])
asked = load("season.html#recording-25")
check("recording-25" in asked["drawn"] and len(asked["drawn"]) < 30,
      "season: the recording asked for is drawn: %r" % asked["drawn"])

# Scrolled to the end: the last recordings drawn, the first taken down.
# The observer reports after the page has been drawn twice; what is near
# is drawn once the scrolling has settled, as the page says.
SETTLED = """new Promise(done => { const look = () =>
  document.getElementById('status').dataset.settled === 'yes' ? done() : setTimeout(look, 20);
  look(); })"""
SCROLL = """new Promise(done => { window.scrollTo(0, document.body.scrollHeight);
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done)));
}).then(() => """ + SETTLED + """).then(() => """
scrolled = load("season.html", SCROLL)
check("recording-29" in scrolled["drawn"] and "recording-0" not in scrolled["drawn"] and
      len(scrolled["drawn"]) < 30, "season scrolled to its end: drawn %r" % scrolled["drawn"])

# Scrolled through to the end and back to the top, twice, without a
# pause: the recordings passed over are not drawn on the way (each drawn
# and taken down again leaves the browser its garbage to collect), and
# what was drawn of those now far from the window is gone with them.
PASSES = """(async () => {
  const opened = +document.getElementById('status').dataset.opened;
  const frame = () => new Promise(
    d => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(d))));
  for (let pass = 0; pass < 2; pass++)
    for (const end of [document.body.scrollHeight, 0])
      for (let y = 0; y <= document.body.scrollHeight; y += innerHeight) {
        window.scrollTo(0, end ? y : document.body.scrollHeight - y);
        await frame();
      }
  window.scrollTo(0, 0);
  await frame();
  window.passedOver = +document.getElementById('status').dataset.opened - opened;
  await """ + SETTLED + """;
})().then(() => """
passes = load("season.html", PASSES)
check(passes["left"] == 0 and 1 <= len(passes["drawn"]) < 30,
      "season scrolled through twice: %d elements left in the sections taken down, drawn %r"
      % (passes["left"], passes["drawn"]))
# Four times past 30 recordings: 120 drawn if each were drawn on the way.
check(passes["passedOver"] < 30, "season scrolled through twice without a pause: %d recordings "
      "drawn on the way" % passes["passedOver"])

MiB = 1 << 20
every = load("hours.html#every-sample")
for p in every["plots"]:
    check((p["samples"], p["points"], p["breaks"]) == (165600, 165600, 1),
          "two hours, every sample: %s: %d samples, %d points, %d breaks; expected 165600, "
          "165600, 1" % (p["title"], p["samples"], p["points"], p["breaks"]))
check(re.match(r"Drew all 165600 samples of 1 recording, finished \d+ ms after the page began "
               r"to load\.", every["status"]) is not None,
      "two hours, every sample: the status line: %r" % every["status"][:120])
hours = load("hours.html")
check(re.match(r"Drew 165600 samples of 1 recording as the minimum and maximum of each pixel's "
               r"worth, finished \d+ ms", hours["status"]) is not None,
      "two hours: the status line: %r" % hours["status"][:120])
for name, look in (("two hours", hours), ("two hours, every sample", every),
                   ("the season scrolled through", passes)):
    check(look["heap"] < 150 * MiB, "%s: %.0f MiB of JavaScript heap (its arrays in it), more "
          "than 150 MiB" % (name, look["heap"] / MiB))

if failed:
    sys.exit(1)
print("in chromium:", drive["status"].split(",")[0] + "; a minute of the long one:",
      inside, "samples; season:", len(season["drawn"]), "of 30 recordings drawn at first;"
      " JavaScript heap: two hours %.0f MiB, every sample %.0f MiB, the season scrolled %.0f MiB"
      " (%d recordings drawn on the way)"
      % (hours["heap"] / MiB, every["heap"] / MiB, passes["heap"] / MiB, passes["passedOver"]))
PY
