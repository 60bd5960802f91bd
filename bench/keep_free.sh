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
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || { echo "keep_free: needs root (a tmpfs of its own)" >&2; exit 1; }
    cmake --preset release > /dev/null
    cmake --build --preset release --target Pellomar ecusim yurnlog > /dev/null
    exec unshare -m --propagation private "$0" --inside
fi

seconds=${KEEPFREE_SECONDS:-600}
fs_size=${KEEPFREE_FS:-64M}
keep=${KEEPFREE_KEEP:-16M}
drive=${KEEPFREE_DRIVE_SAMPLES:-100000}
build=$root/build/release
work=$(mktemp -d /tmp/pellomar-keepfree.XXXXXX)
card=$work/card
mkdir -p "$card" "$work/aux"
mount -t tmpfs -o "size=$fs_size" tmpfs "$card"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
    wait 2> /dev/null || true
    umount "$card" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

bytes() { # 16M -> bytes
    local n=${1%[kKmMgG]} s=${1: -1}
    case $s in k | K) echo $((n << 10)) ;; m | M) echo $((n << 20)) ;; g | G) echo $((n << 30)) ;; *) echo "$1" ;; esac
}
keep_bytes=$(bytes "$keep")

silences=()
for ((k = 1; k <= 2000; ++k)); do silences+=(--silence "$((k * drive)):300"); done
"$build/tools/ecusim/ecusim" --baud 0 --ready --link "$work/aux/tty" --stats "$work/aux/ecusim.json" \
    "${silences[@]}" > "$work/aux/ecusim.out" 2> "$work/aux/ecusim.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/aux/tty" ] && break; sleep 0.05; done
(cd "$card" && exec "$build/src/Pellomar" --keep-free "$keep" "$work/aux/tty" \
    > "$work/aux/pellomar.out" 2> "$work/aux/pellomar.err") &
logger=$!
pids+=("$logger")

echo "keep_free: logging unpaced for $seconds s on a $fs_size tmpfs, --keep-free $keep" >&2
min_free=
end=$((SECONDS + seconds))
while [ $SECONDS -lt $end ]; do
    read -r avail bsize < <(stat -f -c '%a %S' "$card")
    free=$((avail * bsize))
    if [ -z "$min_free" ] || [ "$free" -lt "$min_free" ]; then min_free=$free; fi
    sleep 0.1
done
kill -TERM "$logger"
wait "$logger" || true
read -r avail bsize < <(stat -f -c '%a %S' "$card")
end_free=$((avail * bsize))

shopt -s nullglob
files=("$card"/*.yurnlog)
verify=$("$build/tools/yurnlog/yurnlog" verify "${files[@]}" 2>&1) && verified=all || verified=NOT
sound=$(grep -c ': OK: ' <<< "$verify" || true)
samples=$(grep -o '[0-9]* samples' <<< "$verify" | awk '{s += $1} END {print s + 0}')
created=$(grep -c 'creating yurnlog' "$work/aux/pellomar.out" || true)
deleted=$(grep -c '^keep-free: deleted' "$work/aux/pellomar.err" || true)
lost=$(grep -c 'blockwrite\|not written\|cannot create' "$work/aux/pellomar.err" || true)
other=$(grep -vc '^keep-free: deleted' "$work/aux/pellomar.err" || true)
whole=yes
for f in "${files[@]}"; do [ $(($(stat -c %s "$f") % 512)) -eq 0 ] || whole=no; done
mib() { awk -v b="$1" 'BEGIN {printf "%.2f MiB", b / 1048576}'; }

echo "| figure | value |"
echo "|---|---|"
echo "| run | $seconds s unpaced, tmpfs of $fs_size, --keep-free $keep ($(mib "$keep_bytes")), a dropout every $drive samples |"
echo "| lowest free space seen (every 0.1 s) | $(mib "$min_free") |"
echo "| free space at the end | $(mib "$end_free") |"
echo "| recordings made / deleted by keep-free / left | $created / $deleted / ${#files[@]} |"
echo "| files left that verify / whole blocks | $sound of ${#files[@]} ($verified sound) / $whole |"
echo "| samples in the files left | $samples |"
echo "| lines on stderr besides the deletions / about lost blocks or files | $other / $lost |"
