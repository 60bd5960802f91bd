#!/usr/bin/env bash
# The logger's main job, end to end, on a machine without an ECU: installs
# the Debian packages it needs that are missing, builds the release
# binaries, starts the simulated ECU on a pseudo-terminal, lets Pellomar log
# from it into demo-logs/ for about 25 seconds with one dropout of the ECU
# (so two recordings), stops it as a service manager would (SIGTERM), then
# checks every file, sums each recording up in the channels of
# channels/ecusim.toml, and draws them in demo-logs/report.html.
set -euo pipefail
cd "$(dirname "$0")"
# First the Debian packages that the build and the report need (packages.txt).
.ci/install-packages.sh build demo
root=$PWD
seconds=${DEMO_SECONDS:-25}
build=$root/build/release

echo "== building (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target Pellomar ecusim yurnlog pellomar-web >/dev/null

logs=$root/demo-logs
mkdir -p "$logs"
rm -f "$logs"/*.yurnlog "$logs"/*.txt "$logs"/*.json "$logs"/*.csv "$logs"/csv/*.csv \
    "$logs"/report.html

# The ECU answers about 23 samples a second at 19200 baud: it falls silent
# after sample 150 (about 7 s in) for 1.5 s, long enough for the logger to
# close the first file and start a second one under a new name.
"$build/tools/ecusim/ecusim" --silence 150:1500 --duration $((seconds + 5)) \
    --stats "$logs/ecusim-stats.json" >"$logs/ecusim-stdout.txt" 2>"$logs/ecusim-stderr.txt" &
ecusim_pid=$!
logger_pid=
cleanup() {
    if [ -n "$logger_pid" ]; then kill "$logger_pid" 2>/dev/null || true; fi
    kill "$ecusim_pid" 2>/dev/null || true
}
trap cleanup EXIT

device=
for _ in $(seq 100); do
    device=$(head -n 1 "$logs/ecusim-stdout.txt" 2>/dev/null || true)
    [ -n "$device" ] && break
    sleep 0.1
done
[ -n "$device" ] || { echo "demo: ecusim did not report its device" >&2; exit 1; }
echo "== simulated ECU on $device; logging for ${seconds} s into demo-logs/"

(cd "$logs" && exec "$build/src/Pellomar" "$device" >"$logs/pellomar-stdout.txt" \
    2>"$logs/pellomar-stderr.txt") &
logger_pid=$!
sleep "$seconds"
kill -TERM "$logger_pid"
status=0
wait "$logger_pid" || status=$?
logger_pid=
echo "== Pellomar stopped with SIGTERM, exit status $status"
kill -TERM "$ecusim_pid" 2>/dev/null || true
wait "$ecusim_pid" 2>/dev/null || true

echo "== what Pellomar printed (demo-logs/pellomar-stdout.txt, first lines)"
grep -v 'IDLE: ecu not responding' "$logs/pellomar-stdout.txt" | head -n 8 || true
echo "== yurnlog verify"
shopt -s nullglob
files=("$logs"/*.yurnlog)
[ ${#files[@]} -gt 0 ] || { echo "demo: no log file was written" >&2; exit 1; }
verify=0
"$build/tools/yurnlog/yurnlog" verify "${files[@]}" | sed "s|$logs/||" || verify=$?

yurnlog=$build/tools/yurnlog/yurnlog
channels=$root/channels/ecusim.toml
echo "== yurnlog csv --channels channels/ecusim.toml (first rows of ${files[0]##*/})"
"$yurnlog" csv --channels "$channels" --absolute-time --out-dir "$logs/csv" "${files[@]}"
head -n 4 "$logs/csv/$(basename "${files[0]}" .yurnlog).csv"
echo "(one CSV file a recording in demo-logs/csv/)"
echo "== yurnlog info --channels channels/ecusim.toml"
"$yurnlog" info --channels "$channels" "${files[@]}" | sed "s|$logs/||"
echo "== yurnlog report"
report=0
"$yurnlog" report --channels "$channels" -o "$logs/report.html" "${files[@]}" || report=$?
if [ "$report" -eq 0 ]; then
    echo "wrote demo-logs/report.html: open it in a browser, e.g."
    echo "    xdg-open demo-logs/report.html     (or file://$logs/report.html)"
fi
echo "(logs, the ECU's own counters and the console output are in demo-logs/)"
[ "$status" -eq 0 ] && [ "$verify" -eq 0 ] && [ "$report" -eq 0 ]
