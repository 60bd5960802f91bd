#!/usr/bin/env bash
# The README's queries of a season in DuckDB, run as written: the CSV of two
# recordings read as one table, then exported to Parquet and read back with
# the same counts. DuckDB is npm's @duckdb/node-api (the version pinned in
# duckdb/package-lock.json), run by node and installed at test time into
# NODE_DIR in the build folder, never into the tree.
#
# Usage: duckdb_test.sh YURNLOG DRIVE_GEN DEFINITION README NODE_DIR
# Exit status 77 (skipped) without node and npm (Debian's nodejs and npm) or
# when the registry cannot be reached, unless PELLOMAR_REQUIRE_DUCKDB is set,
# as CI does.
set -euo pipefail
yurnlog=$1 gen=$2 definition=$3 readme=$4 node_dir=$5
here=$(cd "$(dirname "$0")" && pwd)
read -r -a emulator <<<"${PELLOMAR_EMULATOR:-}"

# Installed once a build folder (exit status 77 and the reason when it cannot be).
"$here/duckdb/install.sh" "$node_dir" || exit $?

work=$(mktemp -d "${TMPDIR:-/tmp}/yurnlog-duckdb.XXXXXX")
trap 'rm -rf "$work"' EXIT
"${emulator[@]}" "$gen" "$work/first.yurnlog" 300
"${emulator[@]}" "$gen" "$work/second.yurnlog" 500 200:1500
# As the README does it: the CSV files in csv/, the queries run from there.
(cd "$work" && "${emulator[@]}" "$yurnlog" csv --channels "$definition" --absolute-time \
    --out-dir csv first.yurnlog second.yurnlog)
(cd "$work" && NODE_PATH="$node_dir/node_modules" node "$here/duckdb_test.js" "$readme")
