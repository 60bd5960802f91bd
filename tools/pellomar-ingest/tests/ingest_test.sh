#!/usr/bin/env bash
# pellomar-ingest over a season of the simulated ECU's drives from two
# serials on three days, in two folders, with a recording cut short and
# files that are no recordings: the partitions and row counts expected,
# the same after a second run, nothing half-written left in sight, and the
# README's question over the season run as written (ingest_test.js).
# DuckDB as for the README's other queries (tools/yurnlog/tests/duckdb).
#
# Usage: ingest_test.sh YURNLOG DRIVE_GEN DEFINITION README NODE_DIR
set -euo pipefail
yurnlog=$1 gen=$2 definition=$3 readme=$4 node_dir=$5
here=$(cd "$(dirname "$0")" && pwd)
read -r -a emulator <<<"${PELLOMAR_EMULATOR:-}"
"$here/../../yurnlog/tests/duckdb/install.sh" "$node_dir" || exit $?

work=$(mktemp -d "${TMPDIR:-/tmp}/pellomar-ingest.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/car1" "$work/car2" "$work/bin"
# yurnlog as pellomar-ingest runs it, through the emulator of a cross build.
printf '#!/bin/sh\nexec %s "$@"\n' "${emulator[*]} $yurnlog" >"$work/bin/yurnlog"
chmod +x "$work/bin/yurnlog"
drive() { "${emulator[@]}" "$gen" "$1" "$2" --serial "$3" --start "$4"; }
drive "$work/car1/CAR-1-2024.05.01-08.00.00.yurnlog" 300 CAR-1 "2024-05-01 08:00:00"
drive "$work/car1/CAR-1-2024.05.01-17.30.00.yurnlog" 200 CAR-1 "2024-05-01 17:30:00"
drive "$work/car1/CAR-1-2024.06.02-09.15.00.yurnlog" 100 CAR-1 "2024-06-02 09:15:00"
drive "$work/car2/CAR-2-2024.05.03-07.45.00.yurnlog" 250 CAR-2 "2024-05-03 07:45:00"
# Cut short in a block, as a transfer that has not ended leaves it.
drive "$work/car2/CAR-2-2024.05.04-07.45.00.yurnlog" 250 CAR-2 "2024-05-04 07:45:00"
truncate -s 3000 "$work/car2/CAR-2-2024.05.04-07.45.00.yurnlog"
echo "not a recording" >"$work/car2/notes.txt"
cp "$work/car1/CAR-1-2024.05.01-08.00.00.yurnlog" "$work/car1/.CAR-1-2024.05.01-08.00.00.yurnlog.x1"

cd "$work"
NODE_PATH="$node_dir/node_modules" node "$here/ingest_test.js" "$here/../pellomar-ingest.js" \
    "$definition" "$readme" "$work/bin/yurnlog"
