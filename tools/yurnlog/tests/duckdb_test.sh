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

skip() {
    echo "$*"
    [ -n "${PELLOMAR_REQUIRE_DUCKDB:-}" ] && exit 1
    exit 77
}
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    skip "no node or npm on this machine (apt-get install nodejs npm)"
fi

# Installed once a build folder, again when the pinned version changes.
mkdir -p "$node_dir"
if ! cmp -s "$here/duckdb/package-lock.json" "$node_dir/package-lock.json" ||
    [ ! -d "$node_dir/node_modules/@duckdb/node-api" ]; then
    cp "$here/duckdb/package.json" "$here/duckdb/package-lock.json" "$node_dir/"
    if ! (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error); then
        rm -f "$node_dir/package-lock.json"
        # Only a registry out of reach is a reason to skip.
        (cd "$node_dir" && npm ping --loglevel=silent >/dev/null 2>&1) ||
            skip "the npm registry cannot be reached: @duckdb/node-api not installed"
        echo "npm could not install @duckdb/node-api into $node_dir" >&2
        exit 1
    fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/yurnlog-duckdb.XXXXXX")
trap 'rm -rf "$work"' EXIT
"${emulator[@]}" "$gen" "$work/first.yurnlog" 300
"${emulator[@]}" "$gen" "$work/second.yurnlog" 500 200:1500
# As the README does it: the CSV files in csv/, the queries run from there.
(cd "$work" && "${emulator[@]}" "$yurnlog" csv --channels "$definition" --absolute-time \
    --out-dir csv first.yurnlog second.yurnlog)
(cd "$work" && NODE_PATH="$node_dir/node_modules" node "$here/duckdb_test.js" "$readme")
