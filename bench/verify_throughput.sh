#!/usr/bin/env bash
# verify_throughput: how fast `yurnlog verify` checks a day's log, against
# `cat FILE > /dev/null` on the same file.
#
# Warm cache: the file is read once by cat before anything is timed, so
# every run reads from memory and the figures show the cost of the program,
# not of the disk (a disk only makes both slower). Each figure is the best
# of three runs. The one-core row pins verify to one CPU with taskset, to
# show the walk itself without its threads.
#
# Usage: bench/verify_throughput.sh [--values] [MEGABYTES] [BUILD_DIR]
#   --values   print the measurements as "NAME VALUE" lines (bytes, cat_ns,
#              verify_ns, one_core_ns) instead of the table, for bench/run.sh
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
[ -f "$build/build.ninja" ] || cmake --preset release -B "$build" > /dev/null
cmake --build "$build" --target yurnlog yurnlog_gen > /dev/null
bin="$build/tools/yurnlog"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/day.yurnlog"
"$bin/yurnlog_gen" "$log" "$mb"
bytes=$(stat -c %s "$log")
"$bin/yurnlog" verify "$log" > /dev/null # the log must be sound to be a fair test
cat "$log" > /dev/null

# Best wall-clock time of three runs, in nanoseconds.
best_ns() {
    local best='' start end
    for _ in 1 2 3; do
        start=$(date +%s%N)
        "$@" > /dev/null
        end=$(date +%s%N)
        if [ -z "$best" ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
    done
    echo "$best"
}

cat_ns=$(best_ns cat "$log")
verify_ns=$(best_ns "$bin/yurnlog" verify "$log")
one_ns=
if command -v taskset > /dev/null; then one_ns=$(best_ns taskset -c 0 "$bin/yurnlog" verify "$log"); fi

if $values; then
    printf 'bytes %s\ncat_ns %s\nverify_ns %s\none_core_ns %s\n' "$bytes" "$cat_ns" "$verify_ns" \
        "${one_ns:-0}"
    exit 0
fi

echo "verify throughput: warm cache, best of 3, $(nproc) CPUs, log of $bytes bytes"
row() { # name nanoseconds
    awk -v name="$1" -v ns="$2" -v bytes="$bytes" -v cat_ns="$cat_ns" 'BEGIN {
        s = ns / 1e9; mb = bytes / 1048576
        printf "%-24s %8.1f %9.3f %9.0f %7.2f\n", name, mb, s, mb / s, cat_ns / ns }'
}
printf "%-24s %8s %9s %9s %7s\n" "command" "MB" "seconds" "MB/s" "vs cat"
row "cat FILE > /dev/null" "$cat_ns"
row "yurnlog verify FILE" "$verify_ns"
[ -z "$one_ns" ] || row "yurnlog verify, 1 core" "$one_ns"
