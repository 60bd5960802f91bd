#!/usr/bin/env bash
# verify_throughput: how fast the inspector reads a day's log, against
# `cat FILE > /dev/null` on the same file in the same run: `yurnlog verify`
# on every core and on one, `yurnlog csv` and `yurnlog csv --channels` on
# one.
#
# Warm cache: the file is read once by cat before anything is timed, so
# every run reads from memory and the figures show the cost of the program,
# not of the disk (a disk only makes both slower). Each figure is the best
# of ROUNDS rounds (7 unless set), each round running every command in
# turn, so that cat and the inspector meet the same spells of a shared
# machine. The one-core rows pin the program, and cat beside them, to one
# CPU that this process may use (the last of its affinity list, so that
# `taskset -c 8-11 bench/verify_throughput.sh` stays on its CPUs), to show
# the walk itself without its threads. The goals: verify on every core at
# least 0.6 of cat; on one core at least 0.25 of cat and 3 GB/s (faster
# than any disk a log is read from); csv at least 200 MB/s of input, csv
# --channels at least 100 MB/s. YURNLOG_CHECK=tables|fold in the
# environment measures one way of computing the record checks.
#
# Usage: bench/verify_throughput.sh [--values] [MEGABYTES] [BUILD_DIR]
#   --values   print the measurements as "NAME VALUE" lines (bytes, cpu,
#              cat_ns, verify_ns, one_core_cat_ns, one_core_ns, csv_ns,
#              csv_channels_ns) instead of the table, for bench/run.sh
#   MEGABYTES  size of the generated log (default 400, about nine days of
#              samples at the pace of the wire)
#   BUILD_DIR  build tree to use (default build/release, configured with
#              the release preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."

values=false
if [ "${1:-}" = "--values" ]; then
    values=true
    shift
fi

mb=${1:-400}
build=${2:-build/release}
rounds=${ROUNDS:-7}
case $rounds in
'' | *[!0-9]* | 0)
    echo "verify_throughput: ROUNDS is '$rounds'; it must be a whole number, 1 or more" >&2
    exit 2
    ;;
esac
[ -f "$build/build.ninja" ] || cmake --preset release -B "$build" > /dev/null
cmake --build "$build" --target yurnlog yurnlog_gen > /dev/null
bin="$build/tools/yurnlog"
channels=channels/ecusim.toml # its sample size is the generated log's

# The last CPU of this process's affinity list ("0-3,8-11" gives 11).
last_allowed_cpu() {
    local list range cpu=0
    list=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
    IFS=, read -ra ranges <<< "$list"
    for range in "${ranges[@]}"; do cpu=${range##*-}; done
    echo "$cpu"
}
cpu=$(last_allowed_cpu)
pin=()
command -v taskset > /dev/null && pin=(taskset -c "$cpu")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/day.yurnlog"
"$bin/yurnlog_gen" "$log" "$mb"
bytes=$(stat -c %s "$log")
"$bin/yurnlog" verify "$log" > /dev/null # the log must be sound to be a fair test
cat "$log" > /dev/null

# Each command's best wall-clock time, in nanoseconds, over ROUNDS rounds
# that run every command in turn: on a shared machine the pace of memory
# drifts over seconds, and a program timed only beside its own runs would
# meet a slow spell that cat, timed a few seconds apart, did not.
run() {
    case $1 in
    0) cat "$log" ;;
    1) "$bin/yurnlog" verify "$log" ;;
    2) "${pin[@]}" cat "$log" ;;
    3) "${pin[@]}" "$bin/yurnlog" verify "$log" ;;
    4) "${pin[@]}" "$bin/yurnlog" csv "$log" ;;
    5) "${pin[@]}" "$bin/yurnlog" csv --channels "$channels" "$log" ;;
    esac
}
best=()
for ((r = 0; r < rounds; r++)); do
    for i in 0 1 2 3 4 5; do
        start=$(date +%s%N)
        run "$i" > /dev/null
        end=$(date +%s%N)
        if [ -z "${best[$i]:-}" ] || [ $((end - start)) -lt "${best[$i]}" ]; then
            best[i]=$((end - start))
        fi
    done
done
cat_ns=${best[0]} verify_ns=${best[1]} one_cat_ns=${best[2]} one_ns=${best[3]}
csv_ns=${best[4]} channels_ns=${best[5]}

if $values; then
    printf '%s %s\n' bytes "$bytes" cpu "$cpu" cat_ns "$cat_ns" verify_ns "$verify_ns" \
        one_core_cat_ns "$one_cat_ns" one_core_ns "$one_ns" csv_ns "$csv_ns" \
        csv_channels_ns "$channels_ns"
    exit 0
fi

where="one core: CPU $cpu"
[ ${#pin[@]} -gt 0 ] || where="not pinned (no taskset)"
echo "inspector throughput: warm cache, best of $rounds rounds, $(nproc) CPUs ($where), log of $bytes bytes"
row() { # name nanoseconds cat-nanoseconds goal
    awk -v name="$1" -v ns="$2" -v cat_ns="$3" -v goal="$4" -v bytes="$bytes" 'BEGIN {
        s = ns / 1e9; mb = bytes / 1e6
        printf "%-36s %8.1f %8.3f %8.0f %7.2f  %s\n", name, mb, s, mb / s, cat_ns / ns, goal }'
}
printf "%-36s %8s %8s %8s %7s  %s\n" "command" "MB" "seconds" "MB/s" "vs cat" "goal"
row "cat FILE > /dev/null" "$cat_ns" "$cat_ns" ""
row "yurnlog verify FILE" "$verify_ns" "$cat_ns" ">= 0.6 of cat"
row "cat, one core" "$one_cat_ns" "$one_cat_ns" ""
row "yurnlog verify, one core" "$one_ns" "$one_cat_ns" ">= 0.25 of cat, 3000 MB/s"
row "yurnlog csv, one core" "$csv_ns" "$one_cat_ns" ">= 200 MB/s"
row "yurnlog csv --channels, one core" "$channels_ns" "$one_cat_ns" ">= 100 MB/s"
