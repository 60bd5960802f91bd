#!/usr/bin/env bash
# live: how far the live views are behind the ECU, and what the web page
# costs. Builds the release preset, runs the release Pellomar against ecusim
# paced at 19200 baud for BENCH_SECONDS [60], with `yurnlog follow` and
# pellomar-web on the logger's folder beside it: one live client on the web
# page for the first half, ten for the second. Every line of ecusim's trace,
# of follow's output and of the first client's event stream is stamped with
# the wall clock as it arrives; a sample's delay is the stamp of its line
# (or event) less the stamp of ecusim's trace line of the reply that carried
# it (matched by the sequence number in the sample's bytes 0 to 3). Prints
# the medians and the worst, and pellomar-web's CPU (a share of one core,
# from /proc/PID/stat) with 1 and 10 clients and its resident memory, as
# markdown tables on standard output; progress goes to standard error. No
# root needed; the temporary folder is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_SECONDS:-60}
build=$root/build/release
pellomar=$build/src/Pellomar
ecusim=$build/tools/ecusim/ecusim
yurnlog=$build/tools/yurnlog/yurnlog
web=$build/tools/pellomar-web/pellomar-web

echo "live: building the release preset" >&2
cmake --preset release > /dev/null
cmake --build --preset release --target Pellomar ecusim yurnlog pellomar-web > /dev/null

# lib.sh's ending (the processes started stopped, the folder removed), with
# no card of its own: this needs no root.
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/pellomar-live.XXXXXX")
pids=()
bench_cards=()
trap bench_end EXIT
mkdir "$work/logs"

# stamp: each line of standard input, after the wall-clock time (seconds,
# microseconds) at which it was read. bash reads a pipe a byte at a time, so
# a line is stamped as soon as it is whole.
stamp() {
    local line
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# delays TRACE LINES: the delay of each sample line (CSV of bytes) in the
# stamped LINES after the stamped trace line of its reply, in seconds, one
# a line.
delays() {
    awk 'FNR == NR {
             if ($0 ~ /rx rt \(A0\), reply .* seq [0-9]+$/) sent[$NF] = $1
             next
         }
         $2 ~ /^[0-9]+,/ {
             split($2, c, ",")
             seq = ((c[2] * 256 + c[3]) * 256 + c[4]) * 256 + c[5]
             if (seq in sent) printf "%.6f\n", $1 - sent[seq]
         }' "$1" "$2"
}

# summary NAME FILE: a table row of the delays in FILE: how many, median, worst.
summary() {
    sort -n "$2" | awk -v name="$1" '{ d[NR] = $1 }
        END {
            if (NR == 0) { printf "| %s | no samples |\n", name; exit 1 }
            m = NR % 2 ? d[(NR + 1) / 2] : (d[NR / 2] + d[NR / 2 + 1]) / 2
            printf "| %s | %d | %.3f s | %.3f s |\n", name, NR, m, d[NR]
        }'
}

# The event stream's samples as follow's lines: "STAMP TIME,B0,B1,B2,B3" a
# sample, from the bytes in hex of each block event ("x":["0000002a...",..]).
event_lines() {
    awk '$2 == "data:" && $3 ~ /"x":/ {
             s = $3; sub(/.*"x":\[/, "", s); n = split(s, x, ",")
             for (i = 1; i <= n; ++i) {
                 line = $1 " 0"
                 for (b = 0; b < 4; ++b) {
                     v = 0
                     for (k = 2 + 2 * b; k <= 3 + 2 * b; ++k)
                         v = v * 16 + index("0123456789abcdef", substr(x[i], k, 1)) - 1
                     line = line "," v
                 }
                 print line
             }
         }' "$1"
}

# cpu_ticks PID: its user and system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# client OUT: a live client of the web page, its stream into OUT.
client() {
    exec 3<> /dev/tcp/127.0.0.1/"$port"
    printf 'GET /live/events HTTP/1.0\r\nHost: bench\r\n\r\n' >&3
    cat <&3 > "$1"
}

"$ecusim" --trace 2> >(stamp > "$work/trace") > "$work/ecusim.out" &
pids+=($!)
device=
for _ in $(seq 100); do
    device=$(head -n 1 "$work/ecusim.out" 2> /dev/null || true)
    [ -n "$device" ] && break
    sleep 0.1
done
[ -n "$device" ] || { echo "live: ecusim did not report its device" >&2; exit 1; }

# follow and the web page first, on the empty folder: the recording appears
# while they run.
mkfifo "$work/web.out"
"$web" --listen 127.0.0.1:0 "$work/logs" > "$work/web.out" 2> "$work/web.err" &
web_pid=$!
pids+=("$web_pid")
read -r line < "$work/web.out"
port=${line##*127.0.0.1:}
port=${port%%/*}
"$yurnlog" follow "$work/logs" 2> "$work/follow.err" | stamp > "$work/follow" &
pids+=($!)
(
    exec 3<> /dev/tcp/127.0.0.1/"$port"
    printf 'GET /live/events HTTP/1.0\r\nHost: bench\r\n\r\n' >&3
    stamp <&3 > "$work/events"
) &
pids+=($!)
(cd "$work/logs" && exec "$pellomar" "$device" > "$work/pellomar.out" 2> "$work/pellomar.err") &
logger_pid=$!
pids+=("$logger_pid")
half=$((seconds / 2))
echo "live: logging, following and serving one live client for $half s" >&2
l0=$(cpu_ticks "$logger_pid")
t0=$(cpu_ticks "$web_pid")
sleep "$half"
t1=$(cpu_ticks "$web_pid")
echo "live: nine more live clients for $((seconds - half)) s" >&2
for i in $(seq 9); do
    client "$work/client$i" &
    pids+=($!)
done
sleep "$((seconds - half))"
t2=$(cpu_ticks "$web_pid")
l2=$(cpu_ticks "$logger_pid")
rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$web_pid/status")
# The logger's own figures beside the live views, to set against
# bench/run.sh's paced row: its mean rate in the recording, its CPU.
rate=$("$yurnlog" info --json "$work"/logs/*.yurnlog |
    awk -F'"mean_rate":' 'NF > 1 { split($2, v, ","); print v[1]; exit }')

delays "$work/trace" "$work/follow" > "$work/follow.delays"
event_lines "$work/events" > "$work/events.lines"
delays "$work/trace" "$work/events.lines" > "$work/events.delays"
echo "| delay after ecusim's reply ($seconds s paced at 19200 baud) | samples | median | worst |"
echo "|---|---|---|---|"
summary "yurnlog follow" "$work/follow.delays"
summary "pellomar-web, /live/events" "$work/events.delays"
echo
echo "| pellomar-web | CPU (of one core) | resident (peak) |"
echo "|---|---|---|"
awk -v a="$t0" -v b="$t1" -v c="$t2" -v hz="$(getconf CLK_TCK)" -v h1="$half" \
    -v h2="$((seconds - half))" -v rss="$rss" 'BEGIN {
    printf "| 1 live client | %.2f %% | |\n", 100 * (b - a) / hz / h1
    printf "| 10 live clients | %.2f %% | %.1f MB |\n", 100 * (c - b) / hz / h2, rss / 1024
}'
echo
echo "| the logger, beside them | samples a second | CPU (of one core) |"
echo "|---|---|---|"
awk -v a="$l0" -v b="$l2" -v hz="$(getconf CLK_TCK)" -v s="$seconds" -v rate="$rate" 'BEGIN {
    printf "| Pellomar, paced at 19200 baud | %.2f | %.2f %% |\n", rate, 100 * (b - a) / hz / s
}'
if [ -s "$work/follow.err" ]; then
    echo "live: yurnlog follow said:" >&2
    cat "$work/follow.err" >&2
fi
if grep -v 'live stream' "$work/web.err" | grep -q .; then
    echo "live: pellomar-web said:" >&2
    cat "$work/web.err" >&2
fi
