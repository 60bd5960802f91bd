#!/usr/bin/env bash
# ten_thousand: a card that holds years of drives. TEN_OLD old recordings
# (default 10000, a header and one block each) are on a tmpfs of TEN_FS
# (default 64M) when the release Pellomar starts against ecusim at the
# line's pace, with a --keep-free two pages short of the whole card, so that
# every old one has to go. Measured, with no old recordings and with them:
# the time from the start to the first realtime request (the new drive's
# first sample), SIGTERM to exit while the deleting is under way, and, in a
# run to the last deletion, the longest gap between two keep-alives on the
# service manager's socket (WATCHDOG_USEC of 2 s: one is due every second)
# and how long the deleting took. Prints one markdown table.
#
# Needs root and python3 (the socket's listener): the tmpfs is mounted in a
# private mount namespace (unshare -m).
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bench_begin ten Pellomar ecusim

old=${TEN_OLD:-10000}
fs_size=${TEN_FS:-64M}
card=$work/card
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# One run: $1 old recordings, $2 "first" (SIGTERM at the first sample),
# "early" (SIGTERM at the first deletion, while deleting) or "all" (SIGTERM
# once every old one is gone). Sets first_ms, term_ms, deleted, alives,
# gap_ms, all_ms.
run() {
    local n=$1 mode=$2
    bench_card "$card" "$fs_size"
    python3 - "$card" "$n" << 'PY'
import sys
d, n = sys.argv[1], int(sys.argv[2])
block = bytearray(1024)
title = b"# Yurn Log Header, 512 byte\nBlockSize=512\nLogVersion=2\n"
block[:len(title)] = title
block[511] = block[1023] = 10
for i in range(n):
    with open(f"{d}/OLD-2020.01.{1 + i // 86400 % 28:02d}-{i // 3600 % 24:02d}.{i // 60 % 60:02d}.{i % 60:02d}.yurnlog", "wb") as f:
        f.write(block)
PY
    rm -f "$work/notify" "$work/keepalive" "$work/tty"
    python3 - "$work/notify" "$work/keepalive" << 'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "w") as out:
    while True:
        m = s.recv(4096)
        if b"WATCHDOG=1" in m:
            out.write(f"{time.monotonic()}\n")
            out.flush()
PY
    local listener=$!
    pids+=("$listener")
    "$build/tools/ecusim/ecusim" --ready --trace --link "$work/tty" > /dev/null 2> "$work/trace" &
    local ecusim=$!
    pids+=("$ecusim")
    bench_wait_for "$work/tty" "$work/notify"
    local size keep t0 t1 t2
    size=$(stat -f -c '%b %S' "$card" | awk '{print $1 * $2}')
    keep=$((size - 8192))
    t0=$(now_ms)
    (cd "$card" && NOTIFY_SOCKET=$work/notify WATCHDOG_USEC=2000000 exec "$build/src/Pellomar" \
        --keep-free "$keep" "$work/tty" > "$work/out" 2> "$work/err") &
    local logger=$!
    pids+=("$logger")
    if [ "$mode" = early ]; then
        until grep -q '^keep-free: deleted' "$work/err"; do sleep 0.001; done
    else
        until grep -q 'rx rt (A0)' "$work/trace"; do sleep 0.005; done
    fi
    t1=$(now_ms)
    first_ms=$((t1 - t0))
    if [ "$mode" = all ]; then
        until [ "$(stat -f -c '%c %d' "$card" | awk '{print $1 - $2}')" -le 3 ]; do sleep 0.01; done
        all_ms=$(($(now_ms) - t0))
        sleep 3 # and a few keep-alives after it
    fi
    t2=$(now_ms)
    kill -TERM "$logger"
    wait "$logger" || true
    term_ms=$(($(now_ms) - t2))
    deleted=$(grep -c '^keep-free: deleted' "$work/err" || true)
    kill -TERM "$ecusim" "$listener" 2> /dev/null || true
    wait "$ecusim" "$listener" 2> /dev/null || true
    alives=$(grep -c . "$work/keepalive" || true)
    gap_ms=$(awk 'NR > 1 {g = ($1 - p) * 1000; if (g > m) m = g} {p = $1} END {printf "%d", m}' "$work/keepalive")
}

echo "ten_thousand: $old old recordings on a $fs_size tmpfs, ecusim at 19200 baud" >&2
run 0 first
base_first=$first_ms base_term=$term_ms
run "$old" early
old_term=$term_ms old_deleted=$deleted
run "$old" all

echo "| figure | value |"
echo "|---|---|"
echo "| start to the first sample, no old recordings / $old to delete | $base_first ms / $first_ms ms |"
echo "| SIGTERM to exit, no old recordings / while deleting ($old_deleted of $old gone) | $base_term ms / $old_term ms |"
echo "| all $old deleted after the start ($deleted lines said) | $all_ms ms |"
echo "| longest gap between keep-alives (one due every 1000 ms) over that run and 3 s after | $gap_ms ms ($alives keep-alives) |"
