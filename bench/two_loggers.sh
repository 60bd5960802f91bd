#!/usr/bin/env bash
# two_loggers: two ECUs logged onto one card. Two release Pellomar, each
# against an ecusim of its own (--baud 0, a dropout every
# TWO_DRIVE_SAMPLES samples, so one recording after another), write into one
# small tmpfs with the same --keep-free for TWO_SECONDS. The free space is
# looked at every 0.1 s; at the end every file left is verified. A logger
# loses a recording if a file of its own is deleted while it is open (it
# says "the file was removed") or a file it made is neither left nor
# deleted by keep-free. Prints one markdown table.
#
# Needs root: the tmpfs is mounted in a private mount namespace (unshare -m),
# so it goes away with the script whatever happens.
#
# Environment (defaults in brackets): TWO_SECONDS [600] logging time;
# TWO_FS [64M] size of the file system; TWO_KEEP [16M] the --keep-free SIZE;
# TWO_DRIVE_SAMPLES [100000] samples a recording.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_begin two Pellomar ecusim yurnlog

seconds=${TWO_SECONDS:-600}
fs_size=${TWO_FS:-64M}
keep=${TWO_KEEP:-16M}
drive=${TWO_DRIVE_SAMPLES:-100000}
card=$work/card
bench_card "$card" "$fs_size"

bench_dropouts "$drive"
loggers=()
for who in engine gearbox; do
    mkdir -p "$work/$who"
    "$build/tools/ecusim/ecusim" --baud 0 --ready --signature "$who" --link "$work/$who/tty" \
        "${silences[@]}" > "$work/$who/ecusim.out" 2> "$work/$who/ecusim.err" &
    pids+=($!)
    bench_wait_for "$work/$who/tty"
    (cd "$card" && exec "$build/src/Pellomar" --keep-free "$keep" "$work/$who/tty" \
        > "$work/$who/pellomar.out" 2> "$work/$who/pellomar.err") &
    loggers+=($!)
    pids+=($!)
done

echo "two_loggers: two loggers unpaced for $seconds s on a $fs_size tmpfs, --keep-free $keep" >&2
bench_lowest_free "$card" "$seconds"
for p in "${loggers[@]}"; do kill -TERM "$p"; done
for p in "${loggers[@]}"; do wait "$p" || true; done

bench_verify "$card"
cat "$work"/engine/pellomar.err "$work"/gearbox/pellomar.err > "$work/all.err"

echo "| figure | value |"
echo "|---|---|"
echo "| run | $seconds s, two loggers unpaced, tmpfs of $fs_size, --keep-free $keep, a dropout every $drive samples |"
echo "| lowest free space seen (every 0.1 s) | $(bench_mib "$min_free") |"
for who in engine gearbox; do
    made=$(grep -o 'creating yurnlog [^[:space:]]*' "$work/$who/pellomar.out" | cut -d' ' -f3 || true)
    created=$(grep -c . <<< "$made" || true)
    by_self=$(grep -c '^keep-free: deleted' "$work/$who/pellomar.err" || true)
    removed=$(grep -c 'the file was removed' "$work/$who/pellomar.err" || true)
    lost=0
    left=0
    deleted=0
    for name in $made; do
        if [ -e "$card/$name" ]; then
            left=$((left + 1))
        elif grep -q "^keep-free: deleted $name " "$work/all.err"; then
            deleted=$((deleted + 1))
        else
            lost=$((lost + 1))
        fi
    done
    other=$(grep -vc '^keep-free: deleted' "$work/$who/pellomar.err" || true)
    echo "| $who: recordings made / left / deleted closed by keep-free / deleted by it | $created / $left / $deleted / $by_self |"
    echo "| $who: recordings lost (removed while open, or gone unsaid) / other lines on stderr | $((removed + lost)) / $other |"
done
echo "| files left that verify | $sound of ${#files[@]} ($verified sound) |"
