#!/usr/bin/env bash
# Runs the whole test suite RUNS times in a row (default 20) on two cores
# that two busy loops keep loaded, as on a slow two-core machine. Any failed
# run stops the loop and fails the script. STRESS_CORES picks the two cores
# (default 0,1), e.g. two that nothing else on a shared machine is pinned to.
#   usage: [STRESS_CORES=a,b] tests/stress.sh [default|sanitize] [RUNS]
# The preset's build must exist (cmake --workflow --preset PRESET).
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:-default}"
runs="${2:-20}"
cores="${STRESS_CORES:-0,1}"

busy=()
stop_busy() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_busy EXIT
for core in ${cores//,/ }; do
    taskset -c "$core" bash -c 'while :; do :; done' &
    busy+=("$!")
done

cmake --build --preset "$preset" >/dev/null
for ((i = 1; i <= runs; i++)); do
    log="build/stress-$preset-$i.log"
    start=$SECONDS
    if taskset -c "$cores" ctest --preset "$preset" >"$log" 2>&1; then
        echo "run $i/$runs: passed: $(grep -o 'tests passed.*' "$log" || true) ($((SECONDS - start)) s)"
        rm -f "$log"
    else
        echo "run $i/$runs: FAILED (log: $log)"
        grep -E '\(Failed\)|\(Timeout\)|\(SEGFAULT\)|Exception' "$log" || true
        exit 1
    fi
done
echo "$preset: $runs runs in a row passed on cores $cores beside two busy loops"
