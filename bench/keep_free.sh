#!/usr/bin/env bash
# keep_free: does --keep-free hold the free space on a small card through
# unpaced logging? Runs the release Pellomar against ecusim (--baud 0, a
# dropout every KEEPFREE_DRIVE_SAMPLES samples, so one recording after
# another) in a small tmpfs of its own, looks at the free space every 0.1 s,
# and at the end verifies every file left. Prints one markdown table.
#
# Needs root: the tmpfs is mounted in a private mount namespace (unshare -m),
# so it goes away with the script whatever happens.
#
# Environment (defaults in brackets): KEEPFREE_SECONDS [600] logging time;
# KEEPFREE_FS [64M] size of the file system; KEEPFREE_KEEP [16M] the
# --keep-free SIZE; KEEPFREE_DRIVE_SAMPLES [100000] samples a recording.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_begin keepfree Pellomar ecusim yurnlog

seconds=${KEEPFREE_SECONDS:-600}
fs_size=${KEEPFREE_FS:-64M}
keep=${KEEPFREE_KEEP:-16M}
drive=${KEEPFREE_DRIVE_SAMPLES:-100000}
card=$work/card
mkdir -p "$work/aux"
bench_card "$card" "$fs_size"
keep_bytes=$(bench_bytes "$keep")

bench_dropouts "$drive"
"$build/tools/ecusim/ecusim" --baud 0 --ready --link "$work/aux/tty" --stats "$work/aux/ecusim.json" \
    "${silences[@]}" > "$work/aux/ecusim.out" 2> "$work/aux/ecusim.err" &
pids+=($!)
bench_wait_for "$work/aux/tty"
(cd "$card" && exec "$build/src/Pellomar" --keep-free "$keep" "$work/aux/tty" \
    > "$work/aux/pellomar.out" 2> "$work/aux/pellomar.err") &
logger=$!
pids+=("$logger")

echo "keep_free: logging unpaced for $seconds s on a $fs_size tmpfs, --keep-free $keep" >&2
bench_lowest_free "$card" "$seconds"
kill -TERM "$logger"
wait "$logger" || true
end_free=$(bench_free "$card")

bench_verify "$card"
samples=$(grep -o '[0-9]* samples' <<< "$verify" | awk '{s += $1} END {print s + 0}')
created=$(grep -c 'creating yurnlog' "$work/aux/pellomar.out" || true)
deleted=$(grep -c '^keep-free: deleted' "$work/aux/pellomar.err" || true)
lost=$(grep -c 'blockwrite\|not written\|cannot create' "$work/aux/pellomar.err" || true)
other=$(grep -vc '^keep-free: deleted' "$work/aux/pellomar.err" || true)
whole=yes
for f in "${files[@]}"; do [ $(($(stat -c %s "$f") % 512)) -eq 0 ] || whole=no; done

echo "| figure | value |"
echo "|---|---|"
echo "| run | $seconds s unpaced, tmpfs of $fs_size, --keep-free $keep ($(bench_mib "$keep_bytes")), a dropout every $drive samples |"
echo "| lowest free space seen (every 0.1 s) | $(bench_mib "$min_free") |"
echo "| free space at the end | $(bench_mib "$end_free") |"
echo "| recordings made / deleted by keep-free / left | $created / $deleted / ${#files[@]} |"
echo "| files left that verify / whole blocks | $sound of ${#files[@]} ($verified sound) / $whole |"
echo "| samples in the files left | $samples |"
echo "| lines on stderr besides the deletions / about lost blocks or files | $other / $lost |"
