#!/usr/bin/env bash
# run: the logger's benchmark figures from one command, printed as one
# markdown table.
#
# Builds the release preset, then runs the release Pellomar against the
# simulated ECU (ecusim) on pseudo-terminals, as it would run on the board:
#   rate      paced at 19200 baud for BENCH_SECONDS: sample rate against what
#             the wire can carry, CPU, peak RSS, syncs, allocations;
#   steady    the same with every sample alike (ecusim --constant-samples,
#             a steady engine): the sample rate against the wire's;
#   silent    two short recordings, then an ECU that answers nothing: CPU;
#   unplugged a short recording, then the device goes away for good: CPU;
#   unpaced   no pacing (--baud 0), once with real syncs and once with the
#             syncs made no-ops: what the logger itself can do, and what its
#             durability costs;
# and bench/verify_throughput.sh for `yurnlog verify` and `yurnlog csv`
# against cat.
#
# Pellomar always runs with two preloaded shims (built from bench/): one
# counts heap allocations, one counts fsync/fdatasync (and in one unpaced
# run skips them). A reading sends SIGUSR1/SIGUSR2 and the shims append the
# count to a file. Allocations "in the loop" are the growth from the reading
# taken once the first sample is in the log file to the last reading: what
# start-up allocates (stdio's buffer at the first printf among it) is
# before the first reading and counted apart.
#
# Environment (defaults in brackets): BENCH_SECONDS [20] paced logging
# window; BENCH_IDLE_SECONDS [15] silent and unplugged windows;
# BENCH_UNPACED_SECONDS [10] each unpaced window; BENCH_VERIFY_MB [400] size
# of the verified log; BENCH_TMPDIR [$TMPDIR or /tmp] where the temporary
# folder (logs included: its file system is the one synced) goes. The
# folder is removed at the end. Progress goes to standard error, the table
# to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${BENCH_SECONDS:-20}
idle_seconds=${BENCH_IDLE_SECONDS:-15}
unpaced_seconds=${BENCH_UNPACED_SECONDS:-10}
verify_mb=${BENCH_VERIFY_MB:-400}
build=$root/build/release
pellomar=$build/src/Pellomar
ecusim=$build/tools/ecusim/ecusim
yurnlog=$build/tools/yurnlog/yurnlog
alloc_shim=$build/bench/liballoc_count.so
sync_shim=$build/bench/libsync_count.so
# Samples in a short recording (about 1.7 s at the wire's pace).
short_samples=40

work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/pellomar-bench.XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

say() { echo "bench: $*" >&2; }
die() {
    say "$*"
    exit 1
}

say "building the release preset (log: build/release/bench-build.log)"
buildlog=$work/build.log
cmake --preset release > "$buildlog" 2>&1 || {
    cat "$buildlog" >&2
    die "configuring the release preset failed"
}
if ! cmake --build --preset release >> "$buildlog" 2>&1; then
    # Another part of the tree may be broken while it is being worked on;
    # the figures need only these targets.
    tail -n 15 "$buildlog" >&2
    say "the full release build failed; building only what the benchmarks need"
    cmake --build --preset release --target Pellomar ecusim yurnlog yurnlog_gen alloc_count \
        sync_count >> "$buildlog" 2>&1 || {
        tail -n 30 "$buildlog" >&2
        die "building the benchmark targets failed"
    }
fi
cp "$buildlog" "$build/bench-build.log"
for f in "$pellomar" "$ecusim" "$yurnlog" "$alloc_shim" "$sync_shim"; do
    [ -e "$f" ] || die "missing after the build: $f"
done

now_ns() { date +%s%N; }

# wait_until SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds;
# fails when SECONDS have passed.
wait_until() {
    local deadline=$(($(now_ns) + $1 * 1000000000))
    shift
    until "$@"; do
        [ "$(now_ns)" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

lines_in() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
more_lines() { [ "$(lines_in "$1")" -gt "$2" ]; }
last_count() { tail -n 1 "$1" | awk '{ print $2 }'; }

# The realtime samples in the log files of a folder, as csv rows.
samples_csv() {
    local f
    for f in "$1"/*.yurnlog; do
        [ -e "$f" ] && "$yurnlog" csv "$f" 2> /dev/null | tail -n +2
    done
    return 0
}
has_samples() { [ -n "$(samples_csv "$1" | head -n 1)" ]; }

# "COUNT RATE": the samples of the folder's longest recording and their rate
# from the timestamps the logger stored with them.
log_rate() {
    local f best='' size=0
    for f in "$1"/*.yurnlog; do
        [ -e "$f" ] || continue
        if [ "$(stat -c %s "$f")" -gt "$size" ]; then
            size=$(stat -c %s "$f")
            best=$f
        fi
    done
    [ -n "$best" ] || {
        echo "0 0"
        return
    }
    "$yurnlog" csv "$best" 2> /dev/null | awk -F, 'NR > 1 { if (n == 0) first = $1; last = $1; n++ }
        END { printf "%d %.2f\n", n, (n > 1 && last > first) ? (n - 1) * 1000 / (last - first) : 0 }'
}

# utime + stime of a process, in clock ticks.
cpu_ticks() {
    local s
    s=$(< "/proc/$1/stat")
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    echo $((${12} + ${13}))
}
clk_tck=$(getconf CLK_TCK)

# start_session NAME [ENV=VALUE...] -- ECUSIM-ARGS...: ecusim behind the link
# NAME/tty, and Pellomar logging from that link into NAME/logs with the
# shims preloaded. Sets logger_pid and ecusim_pid.
start_session() {
    local name=$1 d=$work/$1
    shift
    local env_extra=()
    while [ "$1" != "--" ]; do
        env_extra+=("$1")
        shift
    done
    shift
    mkdir -p "$d/logs"
    "$ecusim" --link "$d/tty" --stats "$d/ecusim.json" "$@" > "$d/ecusim.out" 2> "$d/ecusim.err" &
    ecusim_pid=$!
    pids+=("$ecusim_pid")
    wait_until 10 test -L "$d/tty" || die "$name: ecusim made no device"
    (cd "$d/logs" && exec env LD_PRELOAD="$alloc_shim:$sync_shim" ALLOC_COUNT_FILE="$d/alloc" \
        SYNC_COUNT_FILE="$d/sync" "${env_extra[@]}" "$pellomar" "$d/tty" \
        > "$d/pellomar.out" 2> "$d/pellomar.err") &
    logger_pid=$!
    pids+=("$logger_pid")
    wait_until 30 has_samples "$d/logs" || die "$name: no sample reached the log file"
}

# reading NAME LABEL: the counters now, kept as R[LABEL.t] (ns), .cpu
# (ticks), .run (ns on a CPU, from schedstat), .wake (times the logger went
# to sleep and woke again), .hwm (kB), .alloc, .sync, and .ecpu (ecusim's
# ticks).
declare -A R
reading() {
    local d=$work/$1 label=$2 na ns
    na=$(lines_in "$d/alloc")
    ns=$(lines_in "$d/sync")
    R[$label.t]=$(now_ns)
    R[$label.cpu]=$(cpu_ticks "$logger_pid")
    R[$label.run]=$(awk '{ print $1 }' "/proc/$logger_pid/schedstat")
    R[$label.wake]=$(awk '/^voluntary_ctxt_switches:/ { print $2 }' "/proc/$logger_pid/status")
    R[$label.hwm]=$(awk '/^VmHWM:/ { print $2 }' "/proc/$logger_pid/status")
    R[$label.ecpu]=$(cpu_ticks "$ecusim_pid")
    kill -USR1 "$logger_pid"
    kill -USR2 "$logger_pid"
    wait_until 5 more_lines "$d/alloc" "$na" || die "$1: no reading from the allocation shim"
    wait_until 5 more_lines "$d/sync" "$ns" || die "$1: no reading from the sync shim"
    R[$label.alloc]=$(last_count "$d/alloc")
    R[$label.sync]=$(last_count "$d/sync")
}

# Between two readings: wall seconds, CPU percent of one core, allocations,
# syncs per minute.
span_s() { awk -v a="${R[$1.t]}" -v b="${R[$2.t]}" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }
cpu_pct() {
    awk -v a="${R[$1.t]}" -v b="${R[$2.t]}" -v ta="${R[$1.cpu]}" -v tb="${R[$2.cpu]}" \
        -v hz="$clk_tck" 'BEGIN { printf "%.2f", 100 * (tb - ta) / hz / ((b - a) / 1e9) }'
}
cpu_ticks_between() { echo $((${R[$2.cpu]} - ${R[$1.cpu]})); }
run_pct() {
    awk -v a="${R[$1.t]}" -v b="${R[$2.t]}" -v ra="${R[$1.run]}" -v rb="${R[$2.run]}" \
        'BEGIN { printf "%.3f", 100 * (rb - ra) / (b - a) }'
}
wakes_per_s() {
    awk -v a="${R[$1.t]}" -v b="${R[$2.t]}" -v wa="${R[$1.wake]}" -v wb="${R[$2.wake]}" \
        'BEGIN { printf "%.0f", (wb - wa) / ((b - a) / 1e9) }'
}
ecusim_pct() {
    awk -v a="${R[$1.t]}" -v b="${R[$2.t]}" -v ta="${R[$1.ecpu]}" -v tb="${R[$2.ecpu]}" \
        -v hz="$clk_tck" 'BEGIN { printf "%.0f", 100 * (tb - ta) / hz / ((b - a) / 1e9) }'
}
# "PCT TICKS SPAN RUN_PCT WAKES_PER_S" between two readings.
cpu_figures() {
    echo "$(cpu_pct "$1" "$2") $(cpu_ticks_between "$1" "$2") $(span_s "$1" "$2")" \
        "$(run_pct "$1" "$2") $(wakes_per_s "$1" "$2")"
}
allocs_between() { echo $((${R[$2.alloc]} - ${R[$1.alloc]})); }
syncs_per_min() {
    awk -v a="${R[$1.t]}" -v b="${R[$2.t]}" -v sa="${R[$1.sync]}" -v sb="${R[$2.sync]}" \
        'BEGIN { printf "%.0f", 60 * (sb - sa) / ((b - a) / 1e9) }'
}

stop_session() {
    kill -TERM "$logger_pid" 2> /dev/null || true
    wait "$logger_pid" || say "Pellomar ended with status $?"
    kill -TERM "$ecusim_pid" 2> /dev/null || true
    wait "$ecusim_pid" || say "ecusim ended with status $?"
    pids=() # both waited for: their ids may now belong to someone else
}

# window_session NAME SECONDS [ENV=VALUE...] -- ECUSIM-ARGS...: a session
# read once the first sample is in the log file ("first") and again SECONDS
# later ("end"), then stopped.
window_session() {
    local name=$1 window=$2
    shift 2
    start_session "$name" "$@"
    reading "$name" first
    sleep "$window"
    reading "$name" end
    stop_session
}

# ratio A B [FORMAT]: A / B, to three decimals unless told otherwise.
ratio() { awk -v a="$1" -v b="$2" -v f="${3:-%.3f}" 'BEGIN { printf f, a / b }'; }

json_number() { sed -n "s/.*\"$2\": \([0-9]*\).*/\1/p" "$1" | head -n 1; }
# command_stat FILE SECTION COMMAND: a count from one of the per-command
# sections of ecusim's stats ("requests", "request_bytes", "reply_bytes").
command_stat() {
    sed -n "s/^ *\"$2\": {\(.*\)},*\$/\1/p" "$1" | tr ',' '\n' |
        sed -n "s/^ *\"$3\": \([0-9]*\)\$/\1/p"
}
# section_sum FILE SECTION: the counts of a per-command section added up.
section_sum() {
    sed -n "s/^ *\"$2\": {\(.*\)},*\$/\1/p" "$1" | tr ',' '\n' |
        awk -F': ' '{ s += $2 } END { print s + 0 }'
}

# wire_figures STATS: "REQUEST_MEAN REPLY_MEAN LIMIT": the realtime
# exchanges' mean request and reply frames on the line as ecusim counted
# them (escapes, checks and end flags included), and the samples a second
# that 1920 bytes a second can carry of them.
wire_figures() {
    local requests request_bytes reply_bytes replies
    requests=$(command_stat "$1" requests rt)
    request_bytes=$(command_stat "$1" request_bytes rt)
    reply_bytes=$(command_stat "$1" reply_bytes rt)
    replies=$(json_number "$1" samples_sent) # no faults here: every reply is a sample
    if [ "${replies:-0}" -eq 0 ] || [ "${requests:-0}" -eq 0 ]; then
        die "no realtime reply in ecusim's stats $1"
    fi
    awk -v q="$request_bytes" -v nq="$requests" -v r="$reply_bytes" -v n="$replies" \
        'BEGIN { printf "%.2f %.2f %.3f\n", q / nq, r / n, 1920 / (q / nq + r / n) }'
}

# ------------------------------------------------------------------ rate
say "rate: logging from ecusim at 19200 baud for ${seconds} s"
window_session rate "$seconds" --
read -r rate_n rate_sps < <(log_rate "$work/rate/logs")
read -r rate_cpu rate_ticks rate_span rate_run rate_wakes < <(cpu_figures first end)
rate_allocs=$(allocs_between first end)
rate_startup_allocs=${R[first.alloc]}
rate_hwm=${R[end.hwm]}
rate_syncs=$(syncs_per_min first end)

# The realtime exchanges as ecusim counted them: the line bytes of the
# requests and of the replies (escapes, checks and end flags included).
stats=$work/rate/ecusim.json
rt_requests=$(command_stat "$stats" requests rt)
rt_replies=$(json_number "$stats" samples_sent)
all_reply_bytes=$(section_sum "$stats" reply_bytes)
bytes_sent=$(json_number "$stats" bytes_sent)
read -r req_mean reply_mean limit < <(wire_figures "$stats")
rate_ratio=$(ratio "$rate_sps" "$limit")
# Milliseconds a sample takes beyond its bytes' time on the wire: from the
# reply's end flag to the next request, on both sides of the pty.
rate_excess=$(awk -v a="$rate_sps" -v l="$limit" 'BEGIN { printf "%.2f", 1000 / a - 1000 / l }')
sent_check="= ecusim's bytes_sent"
[ "$all_reply_bytes" = "$bytes_sent" ] ||
    sent_check="but the replies add up to $all_reply_bytes bytes, ecusim's bytes_sent is $bytes_sent"

# ---------------------------------------------------------------- steady
# Every sample alike: each must still be taken at the wire's pace, none
# held back to see whether it was a copy of the one before.
say "steady: every sample alike (ecusim --constant-samples) at 19200 baud for ${seconds} s"
window_session steady "$seconds" -- --constant-samples
read -r steady_n steady_sps < <(log_rate "$work/steady/logs")
read -r _ _ steady_limit < <(wire_figures "$work/steady/ecusim.json")
steady_ratio=$(ratio "$steady_sps" "$steady_limit")

# ---------------------------------------------------------------- silent
# The first silence is long enough to end the recording and short enough for
# a second one to begin under a new name: the second opening shows whether
# opening a recording allocates each time or only once.
say "silent: two recordings of ${short_samples} samples, then an ECU that answers nothing," \
    "for ${idle_seconds} s"
start_session silent -- --trace --silence "$short_samples:1500" \
    --silence "$((2 * short_samples)):86400000"
reading silent first
# Two identity requests unanswered after the last sample: the logger is back
# to waiting for the ECU.
idle_tries() {
    awk -v last="silence after sample $((2 * short_samples))" 'index($0, last) { on = 1 }
        on && /rx serial \(.*silence, no reply/ { n++ } END { exit !(n >= 2) }' \
        "$work/silent/ecusim.err"
}
wait_until 30 idle_tries || die "silent: the logger did not go back to asking for the ECU"
reading silent idle
sleep "$idle_seconds"
reading silent end
stop_session
silent_files=$(find "$work/silent/logs" -name '*.yurnlog' | wc -l)
silent_n=$(samples_csv "$work/silent/logs" | wc -l)
read -r silent_cpu silent_ticks silent_span silent_run silent_wakes < <(cpu_figures idle end)
silent_allocs=$(allocs_between first end)
silent_startup_allocs=${R[first.alloc]}

# ------------------------------------------------------------- unplugged
say "unplugged: ${short_samples} samples, then the device goes away, for ${idle_seconds} s"
start_session unplugged -- --hangup "$short_samples"
reading unplugged first
device_lost() { grep -q 'lost' "$work/unplugged/pellomar.err"; }
wait_until 30 device_lost || die "unplugged: the logger did not notice the hang-up"
reading unplugged idle
sleep "$idle_seconds"
reading unplugged end
stop_session
read -r unplugged_cpu unplugged_ticks unplugged_span unplugged_run unplugged_wakes < <(cpu_figures idle end)
unplugged_allocs=$(allocs_between first end)

# --------------------------------------------------------------- unpaced
say "unpaced: no pacing, with syncs, for ${unpaced_seconds} s"
window_session unpaced "$unpaced_seconds" -- --baud 0
read -r unpaced_n unpaced_sps < <(log_rate "$work/unpaced/logs")
unpaced_cpu=$(cpu_pct first end)
unpaced_ecusim=$(ecusim_pct first end)
unpaced_allocs=$(allocs_between first end)
unpaced_syncs=$(syncs_per_min first end)

say "unpaced: no pacing, syncs made no-ops, for ${unpaced_seconds} s"
window_session nosync "$unpaced_seconds" SYNC_COUNT_NOOP=1 -- --baud 0
read -r nosync_n nosync_sps < <(log_rate "$work/nosync/logs")
nosync_allocs=$(allocs_between first end)

# ---------------------------------------------------------------- verify
say "verify: a ${verify_mb} MB log, yurnlog verify and csv against cat"
TMPDIR=$work bench/verify_throughput.sh --values "$verify_mb" "$build" > "$work/verify.txt"
verify_value() { awk -v name="$1" '$1 == name { print $2 }' "$work/verify.txt"; }
verify_bytes=$(verify_value bytes)
mb_per_s() { awk -v b="$verify_bytes" -v ns="$1" 'BEGIN { printf "%.0f", (ns > 0 ? b / 1e6 / (ns / 1e9) : 0) }'; }
cat_ns=$(verify_value cat_ns)
verify_ns=$(verify_value verify_ns)
one_ns=$(verify_value one_core_ns)
one_cat_ns=$(verify_value one_core_cat_ns)
one_cpu=$(verify_value cpu)
csv_ns=$(verify_value csv_ns)
csv_channels_ns=$(verify_value csv_channels_ns)
cat_mbs=$(mb_per_s "$cat_ns")
verify_mbs=$(mb_per_s "$verify_ns")
verify_vs=$(ratio "$cat_ns" "$verify_ns" %.2f)
one_mbs=$(mb_per_s "$one_ns")
one_vs=0 # no taskset: no one-core run
[ "$one_ns" = 0 ] || one_vs=$(ratio "$one_cat_ns" "$one_ns" %.2f)
one_cat_mbs=$(mb_per_s "$one_cat_ns")
csv_mbs=$(mb_per_s "$csv_ns")
csv_vs=$(ratio "$one_cat_ns" "$csv_ns" %.3f)
csv_channels_mbs=$(mb_per_s "$csv_channels_ns")
csv_channels_vs=$(ratio "$one_cat_ns" "$csv_channels_ns" %.3f)
verify_mb_real=$(awk -v b="$verify_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')

# ----------------------------------------------------------------- table
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
verdict() { # CONDITION-COMMAND... -- REASON
    local cmd=()
    while [ "$1" != "--" ]; do
        cmd+=("$1")
        shift
    done
    shift
    if "${cmd[@]}"; then echo "yes"; else echo "no: $*"; fi
}
cpu_row() { # LABEL PCT TICKS SPAN RUN_PCT WAKES_PER_S REASON
    echo "| 2. CPU of Pellomar, $1 | $2 % of a core ($3 ticks of 1/${clk_tck} s in $4 s;" \
        "schedstat $5 %; $6 wake-ups/s) | <= 0.5 % | $(verdict le "$2" 0.5 -- "${@:7}") |"
}

fs_type=$(df -T "$work" | awk 'NR == 2 { print $2 }')
cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
nosync_ratio=$(ratio "$unpaced_sps" "$nosync_sps")
all_allocs=$((rate_allocs + silent_allocs + unplugged_allocs + unpaced_allocs + nosync_allocs))

echo "Command: BENCH_SECONDS=$seconds BENCH_IDLE_SECONDS=$idle_seconds" \
    "BENCH_UNPACED_SECONDS=$unpaced_seconds BENCH_VERIFY_MB=$verify_mb bench/run.sh"
echo "Machine: $(nproc) CPUs, ${cpu_model:-unknown CPU}, Linux $(uname -r); logs on $fs_type;" \
    "$(git rev-parse --short HEAD 2> /dev/null || echo unknown) release build"
echo
echo "| figure | measured | goal | met? |"
echo "|---|---|---|---|"
echo "| 1. sample rate / wire limit, 19200 baud, 75-byte samples | $rate_sps samples/s ($rate_n in" \
    "the log) / $limit limit = $rate_ratio; limit = 1920 B/s / ($req_mean B mean request frame" \
    "+ $reply_mean B mean reply frame, as ecusim counted them on the line: $rt_requests requests," \
    "$rt_replies replies, all replies' bytes $sent_check); $rate_excess ms a sample" \
    "beyond the wire time | >= 0.99 |" "$(verdict ge "$rate_ratio" 0.99 -- "$rate_excess ms" \
    "a sample go between a reply's end flag and the next request reaching ecusim") |"
echo "| 1. the same with every sample alike (ecusim --constant-samples) | $steady_sps samples/s" \
    "($steady_n in the log) / $steady_limit limit = $steady_ratio | >= 0.99 |" \
    "$(verdict ge "$steady_ratio" 0.99 -- "samples alike are held back") |"
wakes_per_sample=$(awk -v w="$rate_wakes" -v r="$rate_sps" 'BEGIN { printf "%.0f", w / r }')
bytes_per_wake=$(awk -v b="$reply_mean" -v w="$wakes_per_sample" 'BEGIN { printf "%.1f", b / w }')
cpu_row "logging at that rate" "$rate_cpu" "$rate_ticks" "$rate_span" "$rate_run" "$rate_wakes" \
    "it wakes $wakes_per_sample times a sample, once per ~1 ms USB transfer of a reply" \
    "(~$bytes_per_wake bytes), and polls and reads each time"
cpu_row "ECU silent" "$silent_cpu" "$silent_ticks" "$silent_span" "$silent_run" "$silent_wakes" \
    "it spins or wakes too often while waiting for the ECU"
cpu_row "device unplugged (link gone)" "$unplugged_cpu" "$unplugged_ticks" "$unplugged_span" \
    "$unplugged_run" "$unplugged_wakes" "it spins or wakes too often while the device is gone"
echo "| 3. heap allocations after the first sample is in the log file | +$rate_allocs paced" \
    "${rate_span} s ($rate_n samples); +$silent_allocs $silent_files short recordings" \
    "($silent_n samples) then silent; +$unplugged_allocs short then unplugged;" \
    "+$unpaced_allocs / +$nosync_allocs unpaced" \
    "($unpaced_n / $nosync_n samples). Before the first reading (start-up and the first" \
    "opening of a recording): $rate_startup_allocs, $silent_startup_allocs | 0 growth |" \
    "$(verdict test "$all_allocs" -eq 0 -- "the loop allocates") |"
echo "| 4. peak RSS while logging (VmHWM) | $rate_hwm kB | — | — |"
echo "| 5. unpaced (ecusim --baud 0) | $unpaced_sps samples/s ($unpaced_n samples) =" \
    "$(ratio "$unpaced_sps" "$limit" %.0f) × the wire limit; Pellomar at $unpaced_cpu %," \
    "ecusim at $unpaced_ecusim % of a core | — | — |"
echo "| 6. durability: syncs per minute | $rate_syncs paced, $unpaced_syncs unpaced | — | — |"
echo "| 6. durability: unpaced rate with syncs / with no-op syncs | $unpaced_sps / $nosync_sps" \
    "samples/s = $nosync_ratio | — | — |"
echo "| 7. yurnlog verify vs cat, ${verify_mb_real} MB log, warm cache | $verify_mbs MB/s vs" \
    "$cat_mbs MB/s = $verify_vs of cat ($(nproc) CPUs); one core (CPU $one_cpu): $one_mbs MB/s" \
    "vs cat's $one_cat_mbs MB/s there = $one_vs | all cores >= 0.6 of cat; one core >= 0.25" \
    "of cat and 3000 MB/s |" \
    "$(verdict eval "ge $verify_vs 0.6 && ge $one_vs 0.25 && ge $one_mbs 3000" -- \
        "the record check and the walk take longer than reading") |"
echo "| 7. yurnlog csv on that core, the same log | $csv_mbs MB/s of input = $csv_vs of cat;" \
    "csv --channels (channels/ecusim.toml): $csv_channels_mbs MB/s = $csv_channels_vs of cat |" \
    ">= 200 MB/s; --channels >= 100 MB/s |" \
    "$(verdict eval "ge $csv_mbs 200 && ge $csv_channels_mbs 100" -- "formatting the rows") |"
