#!/usr/bin/env bash
# offload: a day of recordings sent home by pellomar-offload to an sshd on
# this machine, against plain `rsync -a` of the same files over the same
# ssh in the same run: the time, the bytes on the wire, and the board
# side's CPU seconds (pellomar-offload, rsync and ssh together) a recorded
# hour. The day is HOURS recordings of an hour each at the line's pace (23
# samples a second), made as the report's benchmark makes its days
# (yurnlog_drive_gen: the simulated ECU's drive, whose samples change from
# one to the next as an engine's do). Everything runs in a network
# namespace of its own, so that its loopback's byte counters are this run's
# alone. Needs root (the namespaces; sshd wants /run/sshd, made in the
# script's private /run).
#   HOURS   recordings of an hour each (default 10)
#   ROUNDS  each way's best of ROUNDS sends (default 3)
#   LINK    KiB/s both ways are held to (rsync's --bwlimit, which counts the
#           bytes it sends: a link of that speed); default none
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${BENCH_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "offload: needs root (namespaces of its own)" >&2; exit 1; }
    cmake --preset release > /dev/null
    cmake --build --preset release --target pellomar-offload yurnlog_drive_gen > /dev/null
    BENCH_INSIDE=1 exec unshare -m -n --propagation private "$0"
fi
# shellcheck source=bench/lib.sh
. bench/lib.sh
bench_begin offload
hours=${HOURS:-10} rounds=${ROUNDS:-3} link=${LINK:-}
plain_limit=() offload_limit=()
if [ -n "$link" ]; then plain_limit=(--bwlimit="$link") offload_limit=(--rate-limit "$link"); fi
offload=$build/tools/pellomar-offload/pellomar-offload

ip link set lo up
mount -t tmpfs tmpfs /run
mkdir /run/sshd
ssh=$work/ssh logs=$work/logs far=$work/far
mkdir -p "$ssh" "$logs" "$far"
ssh-keygen -q -t ed25519 -N '' -f "$ssh/host"
ssh-keygen -q -t ed25519 -N '' -f "$ssh/board"
port=2222
cat > "$ssh/sshd_config" << EOF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh/host
AuthorizedKeysFile $ssh/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
echo "command=\"/usr/bin/rrsync -wo $far\",restrict $(cat "$ssh/board.pub")" > "$ssh/authorized_keys"
/usr/sbin/sshd -D -e -f "$ssh/sshd_config" 2> "$ssh/sshd.err" &
pids+=($!)
for _ in $(seq 100); do grep -q 'Server listening' "$ssh/sshd.err" && break; sleep 0.05; done
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$ssh/host.pub")" > "$ssh/known_hosts"

# An hour at the wire's pace: 82,800 samples of 75 bytes in records (about
# 100 bytes each with their timestamps), some 8 MiB.
made=()
for ((h = 0; h < hours; ++h)); do
    "$build/tools/yurnlog/yurnlog_drive_gen" --serial BENCH --start "2026-05-01 $(printf %02d "$h"):00:00" \
        "$logs/BENCH-2026.05.01-$(printf %02d "$h").00.00.yurnlog" 82800 &
    made+=($!)
done
wait "${made[@]}"
day_bytes=$(du -cb "$logs"/*.yurnlog | tail -n 1 | cut -f1)

rsh="ssh -F none -p $port -i $ssh/board -o IdentitiesOnly=yes -o BatchMode=yes"
rsh+=" -o StrictHostKeyChecking=yes -o UserKnownHostsFile=$ssh/known_hosts"
# The loopback's bytes sent, this namespace's (sysfs shows the machine's).
wire() { awk '$1 == "lo:" { print $10 }' /proc/net/dev; }
# run_timed CMD...: sets `secs` (wall clock), `cpu` (user + system of the
# command and its children) and `bytes` (on the loopback).
run_timed() {
    local b0 t0 t1 line
    rm -rf "${far:?}"/* "$far"/.[!.]* "$logs/.Pellomar-sent" "$work/state"
    b0=$(wire)
    t0=$(date +%s.%N)
    line=$( (
        "$@" > /dev/null
        times
    ) | tail -n 1)
    t1=$(date +%s.%N)
    bytes=$(($(wire) - b0))
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')
    cpu=$(awk -v l="$line" 'BEGIN {
        n = split(l, f, " "); s = 0
        for (i = 1; i <= n; ++i) { split(f[i], p, "m"); s += p[1] * 60 + p[2] }
        printf "%.3f", s }')
}
best() { # best NAME: keeps the round with the least wall-clock time
    if [ -z "${B[$1.secs]:-}" ] || awk -v a="$secs" -v b="${B[$1.secs]}" 'BEGIN {exit !(a < b)}'; then
        B[$1.secs]=$secs B[$1.cpu]=$cpu B[$1.bytes]=$bytes
    fi
}
declare -A B
for ((r = 0; r < rounds; ++r)); do
    run_timed rsync -a "${plain_limit[@]}" -e "$rsh" -- "$logs/" "root@127.0.0.1:"
    best plain
    run_timed "$offload" --config /dev/null --dest root@127.0.0.1: --port "$port" \
        --identity "$ssh/board" --known-hosts "$ssh/known_hosts" --state-dir "$work/state" \
        "${offload_limit[@]}" "$logs"
    cmp -s "$logs/BENCH-2026.05.01-00.00.00.yurnlog" "$far/BENCH-2026.05.01-00.00.00.yurnlog" ||
        { echo "offload: the first recording did not arrive whole" >&2; exit 1; }
    best offload
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "offload: $hours recordings, $(bench_mib "$day_bytes"), best of $rounds," \
    "link: ${link:+$link KiB/s}${link:-as fast as the loopback}"
echo "| | time | on the wire | of the recordings | CPU s | CPU s a recorded hour |"
echo "|---|---|---|---|---|---|"
for w in plain offload; do
    name="rsync -a"
    [ $w = offload ] && name="pellomar-offload"
    echo "| $name | ${B[$w.secs]} s | $(bench_mib "${B[$w.bytes]}") |" \
        "$(ratio "${B[$w.bytes]}" "$day_bytes") | ${B[$w.cpu]} |" \
        "$(awk -v c="${B[$w.cpu]}" -v h="$hours" 'BEGIN {printf "%.3f", c / h}') |"
done
echo "pellomar-offload against rsync -a: $(ratio "${B[offload.secs]}" "${B[plain.secs]}") of its time"
