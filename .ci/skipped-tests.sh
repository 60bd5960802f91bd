#!/usr/bin/env bash
# Says which tests were skipped and why, after a CTest run, since CTest's
# own summary gives their names alone. The names come from that summary
# (CTEST_OUTPUT, what ctest printed), the reasons from the run's log in
# BUILD_DIR: a GoogleTest skip's message, else the test's first line of
# output (the script tests say why before they exit 77).
#
# Usage: .ci/skipped-tests.sh CTEST_OUTPUT BUILD_DIR
set -euo pipefail
output=$1 log=$2/Testing/Temporary/LastTest.log

mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$output")
[ ${#skipped[@]} -gt 0 ] || exit 0
echo "skipped: ${#skipped[@]} test(s)"
for name in "${skipped[@]}"; do
    reason=$(awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); mine = ($0 == name); out = 0; next }
        !mine { next }
        /^<end of output>$/ { exit }
        out == 0 && /^Output:$/ { out = 1; next }
        out == 1 { out = 2; next }   # the rule under "Output:"
        out == 2 && first == "" && NF { first = $0 }
        out == 2 && gtest { print; found = 1; exit }
        out == 2 && /: Skipped$/ { gtest = 1 }
        END { if (!found) print first }' "$log" 2>/dev/null || true)
    echo "  $name: ${reason:-no reason given}"
done
