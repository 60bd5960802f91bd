#!/usr/bin/env bash
# full_card: the logger's CPU while its card is full, against a healthy
# card, at the line's pace (ecusim at 19200 baud). Each run logs for
# FULLCARD_SECONDS [20] into a tmpfs of its own, once with room and once
# filled to the last byte before the logger starts its recording; CPU time
# from /proc, and the lines the logger wrote on standard error. Needs root
# (the tmpfs is mounted in a private mount namespace).
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_begin fullcard Pellomar ecusim

seconds=${FULLCARD_SECONDS:-20}
hz=$(getconf CLK_TCK)

echo "| card | CPU of Pellomar | samples sent by the ECU | lines on stderr |"
echo "|---|---|---|---|"
for mode in healthy full; do
    card=$work/card-$mode
    mkdir -p "$work/aux-$mode"
    bench_card "$card" 1m
    if [ "$mode" = full ]; then
        dd if=/dev/zero of="$card/filler" bs=4k 2> /dev/null || true
        # A file that fits its header and pages, then nothing.
        rm "$card/filler"
        dd if=/dev/zero of="$card/filler" bs=4k count=$((1024 / 4 - 3)) 2> /dev/null || true
    fi
    aux=$work/aux-$mode
    "$build/tools/ecusim/ecusim" --ready --link "$aux/tty" --stats "$aux/ecusim.json" \
        > "$aux/ecusim.out" 2> "$aux/ecusim.err" &
    sim=$!
    pids+=("$sim")
    bench_wait_for "$aux/tty"
    (cd "$card" && exec "$build/src/Pellomar" "$aux/tty" > "$aux/pellomar.out" 2> "$aux/pellomar.err") &
    logger=$!
    pids+=("$logger")
    sleep 2 # the recording under way: header and pages written
    read -r -a before < "/proc/$logger/stat"
    sleep "$seconds"
    read -r -a after < "/proc/$logger/stat"
    kill -TERM "$logger"
    wait "$logger" || true
    kill -TERM "$sim"
    wait "$sim" || true
    ticks=$((after[13] + after[14] - before[13] - before[14]))
    cpu=$(awk -v t="$ticks" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f %% of a core (%d ticks in %d s)", 100 * t / hz / s, t, s}')
    sent=$(grep -o '"samples_sent": [0-9]*' "$aux/ecusim.json" | grep -o '[0-9]*$')
    echo "| $mode | $cpu | $sent | $(wc -l < "$aux/pellomar.err") |"
    sed "s/^/    stderr: /" "$aux/pellomar.err" >&2
done
