#!/usr/bin/env bash
# pellomar-ingest's benchmark: a season of the simulated ECU's drives at the
# wire's pace (23 samples a second, ecusim's 75-byte sample; made as the
# report's benchmark makes its days, by yurnlog_drive_gen) from two serials
# over BENCH_INGEST_DAYS days of BENCH_INGEST_HOURS hours each, one
# recording an hour, into a fresh Parquet data set; then the same again,
# when every recording is in the set already.
#
# Prints the recordings' megabytes, the wall time of the first run, its
# megabytes of recordings a second and recordings a second, the data set's
# size against the recordings', and the time of the second run.
# Goals: at least 100 MB of recordings a second; the Parquet at most 0.1 of
# the recordings' size.
#
# Environment: BENCH_INGEST_DAYS [3], BENCH_INGEST_HOURS [10],
# BENCH_INGEST_JOBS [pellomar-ingest's default], BENCH_TMPDIR [$TMPDIR or /tmp].
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
days=${BENCH_INGEST_DAYS:-3}
hours=${BENCH_INGEST_HOURS:-10}
command -v node >/dev/null || { echo "bench/ingest.sh: needs node (apt-get install nodejs npm)" >&2; exit 1; }

echo "== building (release preset)" >&2
cmake --preset release >/dev/null
cmake --build --preset release --target yurnlog yurnlog_drive_gen >/dev/null
build=$root/build/release
node_dir=$build/ingest-node
tools/pellomar-ingest/npm-install.sh "$node_dir"

work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/pellomar-ingest-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/received"
echo "== making $((2 * days * hours)) recordings of an hour" >&2
for serial in ECU-A ECU-B; do
    for d in $(seq 1 "$days"); do
        for h in $(seq 8 $((7 + hours))); do
            start=$(printf '2024-05-%02d %02d:00:00' "$d" "$h")
            name=$(printf '%s-2024.05.%02d-%02d.00.00' "$serial" "$d" "$h")
            "$build/tools/yurnlog/yurnlog_drive_gen" --serial "$serial" --start "$start" \
                "$work/received/$name.yurnlog" 82800 &
        done
        wait
    done
done
in_bytes=$(du -sb "$work/received" | cut -f1)
count=$(find "$work/received" -name '*.yurnlog' | wc -l)

jobs=()
[ -n "${BENCH_INGEST_JOBS:-}" ] && jobs=(--jobs "$BENCH_INGEST_JOBS")
ingest() {
    NODE_PATH=$node_dir/node_modules node tools/pellomar-ingest/pellomar-ingest.js \
        --channels channels/ecusim.toml --yurnlog "$build/tools/yurnlog/yurnlog" \
        --out "$work/fleet" "${jobs[@]}" "$work/received" >/dev/null
}
sync
t0=$(date +%s.%N)
ingest
t1=$(date +%s.%N)
ingest
t2=$(date +%s.%N)
out_bytes=$(du -sb "$work/fleet" | cut -f1)
awk -v inb="$in_bytes" -v outb="$out_bytes" -v n="$count" -v t0="$t0" -v t1="$t1" -v t2="$t2" \
    -v cpus="$(nproc)" 'BEGIN {
    s = t1 - t0
    printf "recordings:      %d, %.1f MB (%d CPUs)\n", n, inb / 1e6, cpus
    printf "first run:       %.2f s: %.0f MB of recordings a second, %.1f recordings a second (goal: 100 MB/s)\n", s, inb / 1e6 / s, n / s
    printf "data set:        %.1f MB, %.3f of the recordings (goal: at most 0.1)\n", outb / 1e6, outb / inb
    printf "second run:      %.2f s (every recording in the set already)\n", t2 - t1
}'
