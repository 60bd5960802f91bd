#!/usr/bin/env bash
# ingest: a fleet's recordings into Parquet with pellomar-ingest: recordings
# (and megabytes of them) a second, and the data set's size against the
# recordings'. The recordings are the simulated ECU's drive at the line's
# pace (yurnlog_drive_gen), COUNT of an hour each, from two serials. DuckDB
# is npm's @duckdb/node-api, installed into the release build folder as the
# tests install it (node and npm needed).
#   COUNT  recordings of an hour (default 40)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${COUNT:-40}
cmake --preset release > /dev/null
cmake --build --preset release --target yurnlog yurnlog_drive_gen > /dev/null
build=$PWD/build/release
node_dir=$build/bench-duckdb-node
tools/yurnlog/tests/duckdb/install.sh "$node_dir" > /dev/null ||
    { echo "ingest: DuckDB could not be installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pellomar-bench-ingest.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
# An hour at 23 samples a second.
for ((i = 0; i < count; ++i)); do
    serial=CAR-$((i % 2 + 1))
    start=$(printf '2024-05-%02d 08:00:00' $((i / 2 + 1)))
    "$build/tools/yurnlog/yurnlog_drive_gen" \
        "$work/in/$serial-$(printf '2024.05.%02d' $((i / 2 + 1)))-08.00.00.yurnlog" 82800 \
        --serial "$serial" --start "$start"
done
in_bytes=$(du -cb "$work/in"/*.yurnlog | tail -n 1 | cut -f1)
t0=$(date +%s.%N)
PATH=$build/tools/yurnlog:$PATH NODE_PATH=$node_dir/node_modules \
    node tools/pellomar-ingest/pellomar-ingest.js --channels channels/ecusim.toml \
    --out "$work/fleet" "$work/in" > /dev/null
t1=$(date +%s.%N)
out_bytes=$(find "$work/fleet" -name '*.parquet' -printf '%s\n' | awk '{ s += $1 } END { print s }')
awk -v n="$count" -v b="$in_bytes" -v o="$out_bytes" -v t0="$t0" -v t1="$t1" 'BEGIN {
    t = t1 - t0
    printf "ingest: %d recordings, %.1f MB, in %.2f s: %.2f recordings/s, %.1f MB/s;", n, b / 1e6, t, n / t, b / 1e6 / t
    printf " Parquet %.2f MB, %.3f of the recordings\n", o / 1e6, o / b }'
