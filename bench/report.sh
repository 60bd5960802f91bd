#!/usr/bin/env bash
# The report's benchmark, at the scale of a season: four reports of the
# simulated ECU's drive (23 samples a second, the 11 plotted channels of
# channels/ecusim.toml on 5 plots and its tuner's table) side by side:
#
#   short   a 10-minute drive (13,800 samples, one 3 s gap)
#   2 h     165,600 samples, one 3 s gap
#   10 h    828,000 samples, a day, one 3 s gap
#   1,000   1,000 half-minute recordings (690 samples each) in one report
#
# For each: the page's size and its bytes a value (a value: a channel's or
# the time's, of one sample); the time yurnlog takes to write it on one CPU
# (CPU time, user + system, the median of 3); the time headless Chromium
# takes from the start of loading until the page says its last drawing
# finished (the median and the slowest of BENCH_REPORT_RUNS loads, each in a
# fresh profile, driven over the DevTools pipe by
# tools/yurnlog/tests/page_probe.py), as a ratio to the short drive's; and
# the page's memory once loaded: the JavaScript heap in use by the page's
# own figure (performance.memory, which counts the typed arrays the page
# decoded its columns into), and the resident size of the page's renderer
# process (the largest of the loads).
# Then the day zoomed to one minute (report.html#t=18000-18060: every
# sample of it decoded and drawn), the day with every sample drawn
# (#every-sample), the season opened at its 500th recording
# (#recording-500), and once each, the season scrolled through from its
# top to its end twice, a window's height at a time, and once pausing 0.2 s
# at every window, so that each recording is drawn on the way
# (BENCH_REPORT_SCROLL=0 leaves those out: they take about ten minutes).
# The renderer's size is the largest the probe saw, four times a second,
# from the start of the load to its end.
#
# Environment: BENCH_REPORT_RUNS [5]; BENCH_REPORT_SCROLL [1]; BENCH_CPUS, the CPUs to pin to [0-3],
# the first of them for yurnlog; BENCH_TMPDIR [$TMPDIR or /tmp].
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${BENCH_REPORT_RUNS:-5}
cpus=${BENCH_CPUS:-0-3}
one_cpu=${cpus%%[-,]*}
chromium=$(command -v chromium || true)
[ -n "$chromium" ] || { echo "bench/report.sh: needs chromium (apt-get install chromium)" >&2; exit 1; }
python=$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)
probe=$root/tools/yurnlog/tests/page_probe.py

echo "== building (release preset)" >&2
cmake --preset release >/dev/null
cmake --build --preset release --target yurnlog yurnlog_drive_gen >/dev/null
bin=$root/build/release/tools/yurnlog
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/pellomar-report.XXXXXX")
trap 'rm -rf "$work"' EXIT
definition=channels/ecusim.toml
values_a_sample=12 # 11 plotted channels and the time

echo "== generating the recordings" >&2
"$bin/yurnlog_drive_gen" "$work/short.yurnlog" 13800 6000:3000
"$bin/yurnlog_drive_gen" "$work/2h.yurnlog" 165600 100000:3000
"$bin/yurnlog_drive_gen" "$work/10h.yurnlog" 828000 100000:3000
mkdir -p "$work/season"
for i in $(seq -w 1 1000); do "$bin/yurnlog_drive_gen" "$work/season/drive-$i.yurnlog" 690; done

# write NAME FILE...: writes $work/NAME.html on one CPU; prints the median
# CPU seconds of 3.
write() {
    local name=$1 results=() TIMEFORMAT='%U %S'
    shift
    for _ in 1 2 3; do
        results+=("$({ time taskset -c "$one_cpu" "$bin/yurnlog" report --channels "$definition" \
            -o "$work/$name.html" "$@" >/dev/null; } 2>&1 | awk '{ print $1 + $2 }')")
    done
    printf '%s\n' "${results[@]}" | sort -n | sed -n 2p
}

# load URL [JS]: "DRAWN_MS JS_BYTES RENDERER_BYTES" of one load in a fresh
# profile, after the promise JS when given; JS_BYTES is the page's own
# figure of its JavaScript heap in use, its typed arrays in it
# (performance.memory), RENDERER_BYTES the largest the renderer was.
load() {
    taskset -c "$cpus" "$python" "$probe" --chromium "$chromium" --timeout 900 \
        --eval "${2:-null}" "$1" |
        "$python" -c 'import json, sys
r = json.load(sys.stdin)
assert r["messages"] == [], r["messages"]
print(r["status"]["finishedMs"], r["value"], r["renderer_rss_peak"])'
}
heap='performance.memory.usedJSHeapSize'
# PASSES PAUSE_MS: passes from the top of the page to its end, a window at
# a time, each step once the page has drawn twice (the observer has
# reported by then) and then PAUSE_MS more; then until the page says the
# scrolling has settled and it has drawn the recordings at the end.
scroll() {
    echo "(async () => {
  const frame = () => new Promise(d => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(d))));
  for (let pass = 0; pass < $1; pass++)
    for (let y = 0; y <= document.body.scrollHeight; y += innerHeight) {
      window.scrollTo(0, y);
      await frame();
      await new Promise(d => setTimeout(d, $2));
    }
  while (document.getElementById('status').dataset.settled !== 'yes') await frame();
  return $heap;
})()"
}

echo "== writing the pages" >&2
declare -A written
written[short]=$(write short "$work/short.yurnlog")
written[2h]=$(write 2h "$work/2h.yurnlog")
written[10h]=$(write 10h "$work/10h.yurnlog")
written[season]=$(write season "$work"/season/*.yurnlog)

# LABEL NAME SAMPLES URL: the rows of the table.
cases=("short drive (10 min)|short|13800|file://$work/short.html"
    "2 hours|2h|165600|file://$work/2h.html"
    "10 hours (a day)|10h|828000|file://$work/10h.html"
    "  zoomed to a minute (#t=...)|10h|828000|file://$work/10h.html#t=18000-18060"
    "  every sample (#every-sample)|10h|828000|file://$work/10h.html#every-sample"
    "1,000 recordings of 30 s|season|690000|file://$work/season.html"
    "  opened at the 500th|season|690000|file://$work/season.html#recording-500")

# The loads go round the cases, so that whatever else the machine does
# falls on all of them alike.
echo "== loading the pages ($runs loads each, CPUs $cpus)" >&2
for run in $(seq "$runs"); do
    for k in "${!cases[@]}"; do
        IFS='|' read -r _ _ _ url <<<"${cases[$k]}"
        echo "$k $(load "$url" "$heap")"
    done
    echo "   load $run of $runs done" >&2
done >"$work/loads"
if [ "${BENCH_REPORT_SCROLL:-1}" != 0 ]; then
    cases+=("  scrolled through twice|season|690000|file://$work/season.html")
    echo "== scrolling the season through twice" >&2
    echo "$((${#cases[@]} - 1)) $(load "file://$work/season.html" "$(scroll 2 0)")" >>"$work/loads"
    cases+=("  once, pausing at every window|season|690000|file://$work/season.html")
    echo "== scrolling the season through once, pausing at every window" >&2
    echo "$((${#cases[@]} - 1)) $(load "file://$work/season.html" "$(scroll 1 200)")" >>"$work/loads"
fi

printf '%-31s %8s %6s %8s %8s %11s %8s %6s %9s\n' "report" "samples" "MB" "B/value" "write s" \
    "drawn ms" "x short" "JS MiB" "page MiB"
short_ms=
for k in "${!cases[@]}"; do
    IFS='|' read -r label name samples _ <<<"${cases[$k]}"
    read -r ms slowest heap rss < <(awk -v k="$k" '$1 == k { print $2, $3, $4 }' "$work/loads" |
        sort -n | awk '{ ms[NR] = $1; if ($2 > heap) heap = $2; if ($3 > rss) rss = $3 }
            END { printf "%d %d %.0f %.0f\n", ms[int((NR + 1) / 2)], ms[NR], heap / 1048576,
                  rss / 1048576 }')
    [ -n "$short_ms" ] || short_ms=$ms
    size=$(stat -c %s "$work/$name.html")
    write_s=${written[$name]}
    case $label in " "*) write_s=- ;; esac
    printf '%-31s %8d %6.1f %8.2f %8s %11s %8.2f %6s %9s\n' "$label" "$samples" \
        "$(awk "BEGIN { print $size / 1048576 }")" \
        "$(awk "BEGIN { print $size / ($samples * $values_a_sample) }")" "$write_s" \
        "$ms ($slowest)" "$(awk "BEGIN { print $ms / $short_ms }")" "$heap" "$rss"
done
echo "drawn ms: until the page's last drawing finished; JS MiB: the JavaScript heap in use," \
    "its typed arrays in it, once loaded (scrolled); page MiB: the largest resident size of the" \
    "page's renderer process from the start of the load to its end (the largest of the loads)"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
    "pinned to $cpus (yurnlog to $one_cpu); $("$chromium" --version 2>/dev/null);" \
    "dygraphs $(dpkg-query -W -f='${Version}' libjs-dygraphs 2>/dev/null)"
