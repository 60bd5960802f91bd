#!/usr/bin/env bash
# Installs pellomar-ingest's npm dependencies (DuckDB's @duckdb/node-api at
# the version pinned in package-lock.json, checked against the lock's
# hashes) into NODE_DIR/node_modules, once, and again when the pin changes:
# for the tests and benchmarks, which install into their build folder and
# never into the tree.
#
# Usage: npm-install.sh NODE_DIR
# Exit status 0 when installed, 3 when no node or npm is here or the npm
# registry cannot be reached (a reason to skip), 1 for any other failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node_dir=$1
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "no node or npm on this machine (apt-get install nodejs npm)"
    exit 3
fi
mkdir -p "$node_dir"
if cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" &&
    [ -d "$node_dir/node_modules/@duckdb/node-api" ]; then
    exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
(cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error) && exit 0
rm -f "$node_dir/package-lock.json"
if ! (cd "$node_dir" && npm ping --loglevel=silent >/dev/null 2>&1); then
    echo "the npm registry cannot be reached: @duckdb/node-api not installed"
    exit 3
fi
echo "npm could not install @duckdb/node-api into $node_dir" >&2
exit 1
