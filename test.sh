#!/usr/bin/env bash
# The README's test command: installs the Debian packages that the build,
# the demo and the tests need (packages.txt; see .ci/install-packages.sh),
# then builds everything and runs every test (the debug build, warnings as
# errors: cmake --workflow --preset default), and ends with each skipped
# test and why.
set -euo pipefail
cd "$(dirname "$0")"
.ci/install-packages.sh build demo tests

out=$(mktemp "${TMPDIR:-/tmp}/pellomar-test.XXXXXX")
trap 'rm -f "$out"' EXIT
status=0
cmake --workflow --preset default 2>&1 | tee "$out" || status=$?
.ci/skipped-tests.sh "$out" build/default
exit "$status"
