#!/usr/bin/env bash
# Grows the seed corpora: runs each fuzz target for SECONDS (default 1800)
# on a copy of fuzz/corpus/<target>/, all at once, each pinned to a core of
# its own taken from the last ones this process may use, and prints for each
# its executions a second, its coverage at the start and the end, and after
# how many seconds its coverage last grew. With --update it then minimises
# what the run grew into fuzz/corpus/<target>/: the inputs there stay, and
# of the rest libFuzzer's -merge=1 keeps a small set that adds all of the
# coverage they add.
#   usage: fuzz/grow.sh [--update] [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

update=false
if [ "${1:-}" = "--update" ]; then
    update=true
    shift
fi
seconds="${1:-1800}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(receiver records yurnlog_reader ecusim_decoder)
build=build/fuzz
cxx="${FUZZ_CXX:-clang++-14}"

cmake --preset fuzz -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" > /dev/null

# The CPUs this process may run on, as a list, and the last ones of them.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
[ ${#cpus[@]} -ge ${#targets[@]} ] || {
    echo "grow: ${#targets[@]} targets need as many CPUs, ${#cpus[@]} allowed" >&2
    exit 1
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Lines of libFuzzer's log, each prefixed with the seconds since the start.
stamp() {
    local start=$SECONDS line
    while IFS= read -r line; do printf '%d %s\n' $((SECONDS - start)) "$line"; done
}

pids=()
for i in "${!targets[@]}"; do
    t="${targets[$i]}"
    cpu="${cpus[${#cpus[@]} - 1 - i]}"
    mkdir -p "$work/$t/corpus" "$work/$t/findings"
    cp -r "fuzz/corpus/$t/." "$work/$t/corpus/"
    # The whole log is kept in build/fuzz/grow-<target>.log; its progress
    # lines (which may follow a target's own output on the same line),
    # stamped, are read below.
    (
        set +e
        taskset -c "$cpu" "$build/fuzz/fuzz_$t" "$work/$t/corpus" -max_total_time="$seconds" \
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$work/$t/findings/" 2>&1 | tee "$build/grow-$t.log" |
            grep --line-buffered -oE '#[0-9]+\s+(INITED|NEW|REDUCE|pulse|DONE) .*|stat::.*' |
            stamp > "$work/$t/log"
        exit "${PIPESTATUS[0]}"
    ) &
    pids+=($!)
    echo "grow: $t on CPU $cpu for ${seconds}s"
done

failed=0
for i in "${!targets[@]}"; do
    t="${targets[$i]}"
    status=0
    wait "${pids[$i]}" || status=$?
    log="$work/$t/log"
    if [ "$status" -ne 0 ] || compgen -G "$work/$t/findings/*" > /dev/null; then
        echo "$t: ended with status $status (log: $build/grow-$t.log)"
        tail -n 20 "$build/grow-$t.log"
        echo "$t: FINDING, inputs kept in $build/findings/$t/"
        mkdir -p "$build/findings/$t"
        cp "$work/$t/findings/"* "$build/findings/$t/" 2> /dev/null || true
        failed=1
        continue
    fi
    rate="$(awk '$2 == "stat::average_exec_per_sec:" { print $3 }' "$log")"
    awk -v t="$t" -v rate="${rate:-?}" '
        $3 == "INITED" { for (i = 3; i < NF; i++) if ($i == "cov:") first = $(i + 1) }
        $3 ~ /^(NEW|REDUCE|pulse|DONE)$/ {
            for (i = 3; i < NF; i++) if ($i == "cov:") c = $(i + 1)
            if (c > last) { last = c; when = $1 }
            end = $1
        }
        END {
            if (last < first) last = first
            printf "%s: %s executions/s, coverage %s at the start, %s at the end, last grew after %ss of %ss\n",
                t, rate, first, last, when + 0, end
        }' "$log"
    if $update; then
        fresh="$work/$t/minimised"
        mkdir -p "$fresh"
        # make_seeds's seeds first (named for what they hold; what libFuzzer
        # adds is named by its SHA-1), so that they stay whatever the run found.
        find "fuzz/corpus/$t" -type f -regextype posix-extended ! -regex '.*/[0-9a-f]{40}' \
            -exec cp {} "$fresh/" \;
        # Edges only, not how often each is hit: a small corpus that
        # reaches everything the grown one reaches.
        "$build/fuzz/fuzz_$t" -merge=1 -use_counters=0 "$fresh" "$work/$t/corpus" \
            > "$work/$t/merge.log" 2>&1
        rm -f "fuzz/corpus/$t/"*
        cp "$fresh/"* "fuzz/corpus/$t/"
        echo "$t: fuzz/corpus/$t/ now $(find "fuzz/corpus/$t" -type f | wc -l) inputs," \
            "$(cat "fuzz/corpus/$t/"* | wc -c) bytes"
    fi
done
exit "$failed"
