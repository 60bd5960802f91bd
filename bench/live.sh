#!/usr/bin/env bash
# live: how far the live view is behind the ECU. Builds the release preset,
# runs the release Pellomar against ecusim paced at 19200 baud for
# BENCH_SECONDS [60], and `yurnlog follow` on the logger's folder beside it.
# Every line of ecusim's trace and of follow's output is stamped with the
# wall clock as it arrives; a sample's delay is the stamp of its line from
# follow less the stamp of ecusim's trace line of the reply that carried it
# (matched by the sequence number in the sample's bytes 0 to 3). Prints the
# median and the worst as one markdown table on standard output; progress
# goes to standard error. No root needed; the temporary folder is removed at
# the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_SECONDS:-60}
build=$root/build/release
pellomar=$build/src/Pellomar
ecusim=$build/tools/ecusim/ecusim
yurnlog=$build/tools/yurnlog/yurnlog

echo "live: building the release preset" >&2
cmake --preset release > /dev/null
cmake --build --preset release --target Pellomar ecusim yurnlog > /dev/null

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

"$ecusim" --trace 2> >(stamp > "$work/trace") > "$work/ecusim.out" &
pids+=($!)
device=
for _ in $(seq 100); do
    device=$(head -n 1 "$work/ecusim.out" 2> /dev/null || true)
    [ -n "$device" ] && break
    sleep 0.1
done
[ -n "$device" ] || { echo "live: ecusim did not report its device" >&2; exit 1; }

# follow first, on the empty folder: the recording appears while it runs.
"$yurnlog" follow "$work/logs" 2> "$work/follow.err" | stamp > "$work/follow" &
pids+=($!)
(cd "$work/logs" && exec "$pellomar" "$device" > "$work/pellomar.out" 2> "$work/pellomar.err") &
pids+=($!)
echo "live: logging and following for $seconds s" >&2
sleep "$seconds"

delays "$work/trace" "$work/follow" > "$work/follow.delays"
echo "| delay after ecusim's reply ($seconds s paced at 19200 baud) | samples | median | worst |"
echo "|---|---|---|---|"
summary "yurnlog follow" "$work/follow.delays"
if [ -s "$work/follow.err" ]; then
    echo "live: yurnlog follow said:" >&2
    cat "$work/follow.err" >&2
fi
