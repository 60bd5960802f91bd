#!/usr/bin/env bash
# pellomar-ingest over a season of the simulated ECU's recordings from two
# serials and three days (two months), with a recording that does not
# verify, a transfer's temporary file and the leftover of a stopped run
# beside them: the partitions and row counts expected, the same after a
# second run (nothing added twice), and the README's question of the season
# run through DuckDB as written. DuckDB is npm's @duckdb/node-api at the
# version of tools/pellomar-ingest/package-lock.json, installed at test time
# into NODE_DIR in the build folder, never into the tree.
#
# Usage: ingest_test.sh YURNLOG DRIVE_GEN DEFINITION README NODE_DIR
# Exit status 77 (skipped) without node and npm or when the registry cannot
# be reached, unless PELLOMAR_REQUIRE_DUCKDB is set, as CI does.
set -euo pipefail
yurnlog=$1 gen=$2 definition=$3 readme=$4 node_dir=$5
here=$(cd "$(dirname "$0")" && pwd)
tool=$here/../pellomar-ingest.js

skip() {
    echo "$*"
    [ -n "${PELLOMAR_REQUIRE_DUCKDB:-}" ] && exit 1
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
status=0
why=$("$here/../npm-install.sh" "$node_dir") || status=$?
[ "$status" = 3 ] && skip "$why"
[ "$status" = 0 ] || fail "$why"
export NODE_PATH=$node_dir/node_modules

work=$(mktemp -d "${TMPDIR:-/tmp}/pellomar-ingest.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir received
# serial day samples: ECU-A drives on 1 and 2 May and 10 June, ECU-B on
# 1 May and 10 June, and a board whose serial holds a path separator.
# (The logger names a recording as below: a path separator in the serial
# becomes '_', and so does a leading dot.)
while read -r serial day samples; do
    name="$(printf '%s' "$serial" | tr / _ | sed 's/^\./_/')-${day//-/.}-08.00.00"
    "$gen" --serial "$serial" --start "$day 08:00:00" "received/$name.yurnlog" "$samples"
done <<'SEASON'
ECU-A 2024-05-01 300
ECU-A 2024-05-02 200
ECU-A 2024-06-10 100
ECU-B 2024-05-01 250
ECU-B 2024-06-10 150
../up/and/out 2024-06-11 50
SEASON
# A recording damaged in transit (a byte in a block's zero fill), rsync's
# temporary file of one being received, and a file that is no recording.
"$gen" --serial ECU-B --start "2024-06-12 08:00:00" received/ECU-B-2024.06.12-08.00.00.yurnlog 80
printf 'x' | dd of=received/ECU-B-2024.06.12-08.00.00.yurnlog bs=1 seek=2000 conv=notrunc status=none
cp received/ECU-A-2024.05.01-08.00.00.yurnlog received/.ECU-A-2024.07.01-08.00.00.yurnlog.Xa91Qz
echo notes >received/notes.txt
# The leftover of a run stopped while writing (its process is gone).
mkdir -p "fleet/serial=ECU-A/date=2024-05-01"
echo half >"fleet/serial=ECU-A/date=2024-05-01/.ECU-A-2024.05.01-08.00.00.999999999.parquet.tmp"

ingest() { node "$tool" --channels "$definition" --yurnlog "$yurnlog" --out fleet received; }

status=0
ingest >first.out 2>first.err || status=$?
cat first.out first.err
[ "$status" = 1 ] || fail "a recording that does not verify gives status 1, not $status"
grep -q "ECU-B-2024.06.12-08.00.00.yurnlog: does not verify, kept out" first.err ||
    fail "the damaged recording is not reported"
grep -q "^6 added (1050 samples), 0 already in fleet, 1 kept out, 0 failed$" first.out ||
    fail "the first run's summary"
[ -z "$(find fleet -name '.*')" ] || fail "a temporary file is left: $(find fleet -name '.*')"
(cd fleet && find . -name '*.parquet' | sort) >files.txt
cat >expected.txt <<'FILES'
./serial=%2E.%2Fup%2Fand%2Fout/date=2024-06-11/_._up_and_out-2024.06.11-08.00.00.parquet
./serial=ECU-A/date=2024-05-01/ECU-A-2024.05.01-08.00.00.parquet
./serial=ECU-A/date=2024-05-02/ECU-A-2024.05.02-08.00.00.parquet
./serial=ECU-A/date=2024-06-10/ECU-A-2024.06.10-08.00.00.parquet
./serial=ECU-B/date=2024-05-01/ECU-B-2024.05.01-08.00.00.parquet
./serial=ECU-B/date=2024-06-10/ECU-B-2024.06.10-08.00.00.parquet
FILES
diff expected.txt files.txt || fail "the data set's files"

status=0
ingest >second.out 2>second.err || status=$?
[ "$status" = 1 ] || fail "the second run: status $status"
grep -q "^0 added (0 samples), 6 already in fleet, 1 kept out, 0 failed$" second.out ||
    fail "the second run adds again: $(cat second.out)"
(cd fleet && find . -name '*.parquet' | sort) | diff expected.txt - || fail "files after the second run"

# A transfer cut half-way leaves its part under the recording's name (a
# last block cut short, which verifies as after a power cut): it is added
# as it is, and again, whole, once the transfer is carried on to its end.
"$gen" --serial ECU-C --start "2024-07-01 08:00:00" whole.yurnlog 400
head -c 5000 whole.yurnlog >received/ECU-C-2024.07.01-08.00.00.yurnlog
touch -d '2024-07-01 09:00:00' received/ECU-C-2024.07.01-08.00.00.yurnlog
ingest >third.out 2>&1 || true
grep -q "^added serial=ECU-C/date=2024-07-01/ECU-C-2024.07.01-08.00.00.parquet" third.out ||
    fail "the part is not added: $(cat third.out)"
cp whole.yurnlog received/ECU-C-2024.07.01-08.00.00.yurnlog
touch -d '2024-07-01 09:30:00' received/ECU-C-2024.07.01-08.00.00.yurnlog
ingest >fourth.out 2>&1 || true
grep -q "^added serial=ECU-C/date=2024-07-01/ECU-C-2024.07.01-08.00.00.parquet (400 samples)" fourth.out ||
    fail "the whole recording does not replace its part: $(cat fourth.out)"
grep -q "^1 added (400 samples), 6 already in fleet" fourth.out || fail "the fourth run: $(cat fourth.out)"
rm -r "fleet/serial=ECU-C"

node "$here/ingest_test.js" "$readme"
