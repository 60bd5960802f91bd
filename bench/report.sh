#!/usr/bin/env bash
# The report's benchmark: how long headless Chromium takes to open and draw
# the report of a two-hour recording of the simulated ECU's drive (165,600
# samples at 23 a second, one 3 s gap, the 12 channels of
# channels/ecusim.toml on 6 plots), as the page itself measures it: from
# the start of loading to the end of drawing every plot
# (performance.now() when the page's script is done), the median and the
# slowest of BENCH_REPORT_RUNS loads. Also the same with every sample drawn
# (report.html#every-sample, no overview), the page's size, the time
# yurnlog takes to write it, and Chromium's whole run from start to exit.
#
# Environment: BENCH_REPORT_RUNS [5]; BENCH_TMPDIR [$TMPDIR or /tmp].
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${BENCH_REPORT_RUNS:-5}
chromium=$(command -v chromium || true)
[ -n "$chromium" ] || { echo "bench/report.sh: needs chromium (apt-get install chromium)" >&2; exit 1; }

echo "== building (release preset)" >&2
cmake --preset release >/dev/null
cmake --build --preset release --target yurnlog yurnlog_drive_gen >/dev/null
bin=$root/build/release/tools/yurnlog
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/pellomar-report.XXXXXX")
trap 'rm -rf "$work"' EXIT

samples=165600
"$bin/yurnlog_drive_gen" "$work/drive.yurnlog" "$samples" 100000:3000
start=$(date +%s.%N)
"$bin/yurnlog" report --channels channels/ecusim.toml -o "$work/report.html" "$work/drive.yurnlog"
end=$(date +%s.%N)
write_s=$(awk "BEGIN { print $end - $start }")
size_mb=$(awk "BEGIN { print $(stat -c %s "$work/report.html") / 1048576 }")

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync "--window-size=1400,1000")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)

# load URL: prints "DRAWN_MS WALL_S" for one load in a fresh profile.
load() {
    local profile
    profile=$(mktemp -d "$work/profile.XXXXXX")
    local t0 t1 dom
    t0=$(date +%s.%N)
    dom=$("$chromium" "${flags[@]}" --user-data-dir="$profile" --dump-dom "$1" 2>/dev/null)
    t1=$(date +%s.%N)
    local ms
    ms=$(grep -o 'data-drawn-ms="[0-9]*"' <<<"$dom" | grep -o '[0-9]*' || true)
    [ -n "$ms" ] || { echo "bench/report.sh: the page did not finish drawing ($1)" >&2; exit 1; }
    echo "$ms $(awk "BEGIN { print $t1 - $t0 }")"
}

# stats LABEL URL: the median and the slowest of the runs.
stats() {
    local results=()
    for _ in $(seq "$runs"); do results+=("$(load "$2")"); done
    printf '%s\n' "${results[@]}" | sort -n | awk -v label="$1" -v runs="$runs" '
        { ms[NR] = $1; wall[NR] = $2 }
        END {
            mid = int((NR + 1) / 2)
            printf "%s: drawn %d ms after loading began (median of %d; slowest %d ms); chromium start to exit %.2f s\n",
                label, ms[mid], runs, ms[NR], wall[mid]
        }'
}

echo "report of $samples samples, 12 channels on 6 plots: $(printf '%.1f' "$size_mb") MB," \
    "written by yurnlog in $(printf '%.2f' "$write_s") s"
stats "overview (as opened)" "file://$work/report.html"
stats "every sample drawn (#every-sample)" "file://$work/report.html#every-sample"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
    "$("$chromium" --version 2>/dev/null); dygraphs $(dpkg-query -W -f='${Version}' libjs-dygraphs 2>/dev/null)"
