#!/usr/bin/env bash
# kill_loop: power cuts at random moments. Runs the system tests
# Sigkill.AtRandomMomentsLeavesOnlySoundFiles from the release build with
# KILLS SIGKILLs of each logger (default 300), half of them at the line's
# pace and half unpaced: one logger on the card, then two on one card (as
# root on a small tmpfs of their own, both with --keep-free), each killed at
# moments of its own. Every file left must be whole blocks, begin with its
# header and verify, and nothing else may be left but the order of
# recordings. CI runs the same tests with 20.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${KILLS:-300}
cmake --preset release > /dev/null
cmake --build --preset release --target system_tests Pellomar ecusim yurnlog > /dev/null
PELLOMAR_KILLS=$kills build/release/tests/system/system_tests \
    --gtest_filter='Sigkill.AtRandomMomentsLeavesOnlySoundFiles/*'
