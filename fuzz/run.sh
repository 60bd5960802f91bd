#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 60), all at
# once, each on a copy of its seed corpus in a temporary folder so that the
# committed corpus stays as it is. The reproducers kept under
# fuzz/regressions/<target>/ are replayed first. Any finding fails the run;
# its input is kept under build/fuzz/findings/<target>/.
#   usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
targets=(receiver records yurnlog_reader ecusim_decoder)
build=build/fuzz
cxx="${FUZZ_CXX:-clang++-14}"

cmake --preset fuzz -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build"

failed=0

echo "-- replaying fuzz/regressions"
for t in "${targets[@]}"; do
    dir="fuzz/regressions/$t"
    [ -d "$dir" ] || continue
    mapfile -t cases < <(find "$dir" -type f ! -name '.*' | sort)
    [ ${#cases[@]} -gt 0 ] || continue
    if "$build/fuzz/fuzz_$t" "${cases[@]}" >"$build/regressions-$t.log" 2>&1; then
        echo "$t: ${#cases[@]} reproducers pass"
    else
        echo "$t: a reproducer fails (log: $build/regressions-$t.log)"
        tail -n 40 "$build/regressions-$t.log"
        failed=1
    fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "-- fuzzing each target for ${seconds}s"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$work/$t/corpus" "$build/findings/$t"
    cp -r "fuzz/corpus/$t/." "$work/$t/corpus/"
    "$build/fuzz/fuzz_$t" "$work/$t/corpus" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$t/" >"$work/$t/log" 2>&1 &
    pids+=($!)
done

for i in "${!targets[@]}"; do
    t="${targets[$i]}"
    status=0
    wait "${pids[$i]}" || status=$?
    runs="$(grep -m1 '^stat::number_of_executed_units' "$work/$t/log" | awk '{print $2}' || true)"
    rate="$(grep -m1 '^stat::average_exec_per_sec' "$work/$t/log" | awk '{print $2}' || true)"
    if [ "$status" -eq 0 ]; then
        echo "$t: ${runs:-?} executions (${rate:-?}/s), no finding"
    else
        echo "$t: FINDING (exit $status); inputs kept in $build/findings/$t/"
        tail -n 60 "$work/$t/log"
        failed=1
    fi
done

if [ "$failed" -ne 0 ]; then
    echo "fuzzing found problems"
    exit 1
fi
echo "fuzzing: ${#targets[@]} targets, no finding"
