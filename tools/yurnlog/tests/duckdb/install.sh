#!/usr/bin/env bash
# Installs npm's @duckdb/node-api at the version pinned in package-lock.json
# into NODE_DIR (a build folder, never the tree): once, and again when the
# pinned version changes. Exit status 77 (skipped) without node and npm
# (Debian's nodejs and npm) or when the registry cannot be reached, unless
# PELLOMAR_REQUIRE_DUCKDB is set, as CI does; the reason on standard output.
#
# Usage: install.sh NODE_DIR
set -euo pipefail
node_dir=$1
here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "$*"
    [ -n "${PELLOMAR_REQUIRE_DUCKDB:-}" ] && exit 1
    exit 77
}
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    skip "no node or npm on this machine (apt-get install nodejs npm)"
fi
mkdir -p "$node_dir"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" ||
    [ ! -d "$node_dir/node_modules/@duckdb/node-api" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
    if ! (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error); then
        rm -f "$node_dir/package-lock.json"
        # Only a registry out of reach is a reason to skip.
        (cd "$node_dir" && npm ping --loglevel=silent >/dev/null 2>&1) ||
            skip "the npm registry cannot be reached: @duckdb/node-api not installed"
        echo "npm could not install @duckdb/node-api into $node_dir" >&2
        exit 1
    fi
fi
