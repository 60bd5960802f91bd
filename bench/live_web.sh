#!/usr/bin/env bash
# live_web: the board's web page against the ECU, beside `yurnlog follow`.
# Builds the release preset, runs the release Pellomar against ecusim paced
# at 19200 baud, with `yurnlog follow` and pellomar-web on the logger's
# folder, for BENCH_SECONDS [60]: the first half with one live client, the
# second with ten. As in bench/live.sh, every line of ecusim's trace, of
# follow's output and of the stamped client's event stream is stamped with
# the wall clock as it arrives, and a sample's delay is its line's stamp less
# the stamp of ecusim's trace line of its reply (matched by the sequence
# number in bytes 0 to 3). Prints the delays' median and worst, and
# pellomar-web's CPU (share of one core, from /proc/PID/stat) with 1 and 10
# clients and its resident memory, as markdown tables; progress goes to
# standard error. No root needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_SECONDS:-60}
build=$root/build/release
pellomar=$build/src/Pellomar
ecusim=$build/tools/ecusim/ecusim
yurnlog=$build/tools/yurnlog/yurnlog
web=$build/tools/pellomar-web/pellomar-web

echo "live_web: building the release preset" >&2
cmake --preset release > /dev/null
cmake --build --preset release --target Pellomar ecusim yurnlog pellomar-web > /dev/null

# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/pellomar-live-web.XXXXXX")
pids=()
bench_cards=()
trap bench_end EXIT
mkdir "$work/logs"

stamp() {
    local line
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# The stamped lines of follow and of the event stream as "STAMP SEQ", one a
# sample: follow's rows begin with the sample's bytes, an event's data line
# holds them in hex ("x":["0000002a...",...]).
follow_seqs() {
    awk '$2 ~ /^[0-9]+,/ { split($2, c, ","); printf "%s %d\n", $1, ((c[2] * 256 + c[3]) * 256 + c[4]) * 256 + c[5] }' "$1"
}
event_seqs() {
    awk '$2 == "data:" && $3 ~ /"x":/ {
             s = $3; sub(/.*"x":\[/, "", s); n = split(s, x, ",")
             for (i = 1; i <= n; ++i) {
                 v = 0
                 for (k = 2; k <= 9; ++k) v = v * 16 + index("0123456789abcdef", substr(x[i], k, 1)) - 1
                 printf "%s %d\n", $1, v
             }
         }' "$1"
}
# delays TRACE SEQS: each sample's delay after the trace line of its reply.
delays() {
    awk 'FNR == NR { if ($0 ~ /rx rt \(A0\), reply .* seq [0-9]+$/) sent[$NF] = $1; next }
         ($2 in sent) { printf "%.6f\n", $1 - sent[$2] }' "$1" "$2"
}
summary() {
    sort -n "$2" | awk -v name="$1" '{ d[NR] = $1 }
        END {
            if (NR == 0) { printf "| %s | no samples |\n", name; exit 1 }
            m = NR % 2 ? d[(NR + 1) / 2] : (d[NR / 2] + d[NR / 2 + 1]) / 2
            printf "| %s | %d | %.3f s | %.3f s |\n", name, NR, m, d[NR]
        }'
}
# cpu_ticks PID: user and system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# client OUT: one live client on the web page, its stream into OUT.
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
[ -n "$device" ] || { echo "live_web: ecusim did not report its device" >&2; exit 1; }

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
pids+=($!)

hz=$(getconf CLK_TCK)
half=$((seconds / 2))
echo "live_web: logging, following and serving one client for $half s" >&2
t0=$(cpu_ticks "$web_pid")
sleep "$half"
t1=$(cpu_ticks "$web_pid")
echo "live_web: nine more clients for $half s" >&2
for i in $(seq 9); do
    client "$work/client$i" &
    pids+=($!)
done
sleep "$half"
t2=$(cpu_ticks "$web_pid")
rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$web_pid/status")
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$web_pid/status")

follow_seqs "$work/follow" > "$work/follow.seqs"
event_seqs "$work/events" > "$work/events.seqs"
delays "$work/trace" "$work/follow.seqs" > "$work/follow.delays"
delays "$work/trace" "$work/events.seqs" > "$work/events.delays"
echo "| delay after ecusim's reply ($seconds s paced at 19200 baud) | samples | median | worst |"
echo "|---|---|---|---|"
summary "yurnlog follow" "$work/follow.delays"
summary "pellomar-web, /live/events" "$work/events.delays"
echo
echo "| pellomar-web | CPU (one core) | resident |"
echo "|---|---|---|"
awk -v a="$t0" -v b="$t1" -v c="$t2" -v hz="$hz" -v s="$half" -v rss="$rss" -v hwm="$hwm" 'BEGIN {
    printf "| 1 live client | %.2f %% | |\n", 100 * (b - a) / hz / s
    printf "| 10 live clients | %.2f %% | %.1f MB (peak %.1f MB) |\n", 100 * (c - b) / hz / s, rss / 1024, hwm / 1024
}'
for f in follow.err web.err; do
    if grep -v 'live stream' "$work/$f" | grep -q .; then
        echo "live_web: $f:" >&2
        cat "$work/$f" >&2
    fi
done
