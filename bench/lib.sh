# shellcheck shell=bash
# What the benchmarks with a card of their own share (sourced, after
# `set -euo pipefail`): the release build, root and a private mount
# namespace, tmpfs cards that go away with the script whatever happens,
# the processes it started stopped at the end, and a few small helpers.

# bench_begin NAME TARGET...: run from the tree's root; outside the mount
# namespace, checks for root, builds the release TARGETs and runs the script
# again inside one (unshare -m), so that its mounts are its own. Inside:
# `root`, `build` (the release build), `work` (a directory of its own,
# removed at the end) and `pids` (started processes, sent SIGTERM at the
# end if still there).
bench_begin() {
    local name=$1
    shift
    cd "$(dirname "$0")/.." || exit 1
    root=$PWD
    if [ "${BENCH_INSIDE:-}" != 1 ]; then
        [ "$(id -u)" = 0 ] || { echo "$name: needs root (a tmpfs of its own)" >&2; exit 1; }
        cmake --preset release > /dev/null
        cmake --build --preset release --target "$@" > /dev/null
        BENCH_INSIDE=1 exec unshare -m --propagation private "$0"
    fi
    # shellcheck disable=SC2034 # for the script that sources this
    build=$root/build/release
    work=$(mktemp -d "/tmp/pellomar-$name.XXXXXX")
    pids=()
    bench_cards=()
    trap bench_end EXIT
}

bench_end() {
    local p c
    for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
    wait 2> /dev/null || true
    for c in "${bench_cards[@]}"; do umount "$c" 2> /dev/null || true; done
    rm -rf "$work"
}

# bench_card DIR SIZE: a fresh, empty tmpfs of SIZE (as mount takes it:
# 64M, 1m) at DIR, made if need be; one there before is unmounted.
bench_card() {
    mkdir -p "$1"
    umount "$1" 2> /dev/null || true
    mount -t tmpfs -o "size=$2" tmpfs "$1"
    bench_cards+=("$1")
}

# bench_free DIR: the bytes free to an unprivileged writer there.
bench_free() {
    local avail bsize
    read -r avail bsize < <(stat -f -c '%a %S' "$1")
    echo $((avail * bsize))
}

# bench_wait_for PATH...: until every PATH exists (a device ecusim makes, a
# socket), for 5 s at most.
bench_wait_for() {
    local p missing
    for _ in $(seq 100); do
        missing=
        for p in "$@"; do [ -e "$p" ] || missing=1; done
        [ -z "$missing" ] && return 0
        sleep 0.05
    done
}

# bench_bytes SIZE: 16M, 4k, 1G or a plain number, in bytes.
bench_bytes() {
    local n=${1%[kKmMgG]} s=${1: -1}
    case $s in k | K) echo $((n << 10)) ;; m | M) echo $((n << 20)) ;; g | G) echo $((n << 30)) ;; *) echo "$1" ;; esac
}

# bench_mib BYTES: "15.15 MiB".
bench_mib() {
    awk -v b="$1" 'BEGIN {printf "%.2f MiB", b / 1048576}'
}

# bench_dropouts SAMPLES: sets `silences` to ecusim's options for a silence
# of 300 ms after every SAMPLES samples, so that one recording follows
# another.
bench_dropouts() {
    local k
    silences=()
    for ((k = 1; k <= 2000; ++k)); do silences+=(--silence "$((k * $1)):300"); done
}

# bench_lowest_free DIR SECONDS: looks at the free space of DIR every 0.1 s
# for SECONDS; sets `min_free` to the lowest seen.
bench_lowest_free() {
    local end=$((SECONDS + $2)) free
    min_free=
    while [ $SECONDS -lt "$end" ]; do
        free=$(bench_free "$1")
        if [ -z "$min_free" ] || [ "$free" -lt "$min_free" ]; then min_free=$free; fi
        sleep 0.1
    done
}

# bench_verify DIR: `yurnlog verify` of every recording in DIR. Sets `files`
# (the recordings), `verify` (what it said), `verified` ("all" or "NOT")
# and `sound` (how many it found OK).
# shellcheck disable=SC2034 # for the script that sources this
bench_verify() {
    shopt -s nullglob
    files=("$1"/*.yurnlog)
    verify=$("$build/tools/yurnlog/yurnlog" verify "${files[@]}" 2>&1) && verified=all || verified=NOT
    sound=$(grep -c ': OK: ' <<< "$verify" || true)
}
