#!/usr/bin/env bash
# kill_loop: power cuts at random moments. Runs the system test
# Card.SigkillAtRandomMomentsLeavesOnlySoundFiles from the release build with
# KILLS SIGKILLs (default 300), half of them at the line's pace and half
# unpaced; every file left must be whole blocks, begin with its header and
# verify. CI runs the same test with 20.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${KILLS:-300}
cmake --preset release > /dev/null
cmake --build --preset release --target system_tests Pellomar ecusim yurnlog > /dev/null
PELLOMAR_KILLS=$kills build/release/tests/system/system_tests \
    --gtest_filter=Card.SigkillAtRandomMomentsLeavesOnlySoundFiles
