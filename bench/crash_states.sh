#!/usr/bin/env bash
# crash_states: every state a power cut can leave of the logger's files.
# Runs the logger against ecusim through four scenarios (a recording at the
# line's pace with an ECU dropout and a new file, a full card, keep-free
# deleting on a small card, unpaced logging) with bench/crash/fs_trace.c
# preloaded, which records every operation that changes the card; builds
# from each trace the states an ext4 (data=ordered) power cut can leave,
# and checks each one with `yurnlog verify` and by starting the logger on
# it (bench/crash/crash_states.cpp says how). Ends with the line
# "N crash states, M violations"; exits 1 on any violation.
#   CRASH_STATES  states to check across the scenarios (default 1000)
#   CRASH_SEED    the sample's seed (default 1)
#   CRASH_JOBS    states checked side by side (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release > /dev/null
cmake --build --preset release --target crash_states fs_trace Pellomar ecusim yurnlog > /dev/null
b=build/release
exec "$b/bench/crash/crash_states" --states "${CRASH_STATES:-1000}" \
    --seed "${CRASH_SEED:-1}" --jobs "${CRASH_JOBS:-2}" \
    --pellomar "$b/src/Pellomar" --ecusim "$b/tools/ecusim/ecusim" \
    --yurnlog "$b/tools/yurnlog/yurnlog" --trace-lib "$b/bench/crash/libfs_trace.so"
