#!/usr/bin/env bash
# The report in a real browser: headless Chromium loads the page made from a
# known recording of the simulated ECU's drive, with no console message at
# all, and every plot reads back the points it drew and the break of the
# recording's one gap. A second, longer recording checks that the overview
# (a pixel's worth of samples as its minimum and maximum) keeps the break.
#
# Usage: browser_test.sh YURNLOG DRIVE_GEN DEFINITION
# Exit status 77 (skipped) when there is no chromium, unless
# PELLOMAR_REQUIRE_BROWSER is set, as CI does.
set -euo pipefail
yurnlog=$1 gen=$2 definition=$3
# A cross build's programs start through its emulator: CMake passes the
# command in PELLOMAR_EMULATOR (empty on a native build).
read -r -a emulator <<<"${PELLOMAR_EMULATOR:-}"
chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$chromium" ]; then
    echo "no chromium on this machine (apt-get install chromium)"
    [ -n "${PELLOMAR_REQUIRE_BROWSER:-}" ] && exit 1
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/yurnlog-browser.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Loads the page and leaves its DOM, after the page's script ran, in $1.dom.
load() {
    local page=$1
    local flags=(--headless --disable-gpu --disable-quic --no-first-run
        --disable-background-networking --disable-component-update --disable-sync
        --user-data-dir="$work/profile-$(basename "$page")" --enable-logging=stderr --v=0
        "--window-size=1200,900")
    # Chromium refuses to run as root inside its sandbox.
    [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
    timeout 90 "$chromium" "${flags[@]}" --dump-dom "file://$page" >"$page.dom" 2>"$page.err" ||
        fail "chromium failed on $page: $(tail -n 5 "$page.err")"
    if grep -q 'CONSOLE' "$page.err"; then
        fail "console messages on $page: $(grep 'CONSOLE' "$page.err")"
    fi
    grep -q '<footer id="status"[^>]*data-ready="yes"' "$page.dom" ||
        fail "the page's script did not finish: $(grep -o '<footer.*</footer>' "$page.dom")"
}

# plots PAGE: one line a plot, "SAMPLES POINTS BREAKS".
plots() {
    grep -o '<div class="plot"[^>]*>' "$1.dom" |
        sed 's/.*data-samples="\([0-9]*\)" data-points="\([0-9]*\)" data-breaks="\([0-9]*\)".*/\1 \2 \3/'
}

# 600 samples, 2 s held back after sample 400: one gap.
"${emulator[@]}" "$gen" "$work/drive.yurnlog" 600 400:2000
"${emulator[@]}" "$yurnlog" report --channels "$definition" -o "$work/drive.html" "$work/drive.yurnlog"
load "$work/drive.html"
count=$(plots "$work/drive.html" | wc -l)
[ "$count" -eq 6 ] || fail "expected the 6 plots of $definition, found $count"
bad=$(plots "$work/drive.html" | grep -v '^600 600 1$' || true)
[ -z "$bad" ] || fail "plots that are not 600 samples, 600 points and 1 break: $bad"
grep -q '<th>gaps</th><td>1, 2.04[34] s in all' "$work/drive.html.dom" ||
    fail "the summary does not show the gap: $(grep -o '<th>gaps</th><td>[^<]*' "$work/drive.html.dom")"

# 20000 samples, more than two a pixel: drawn as an overview, the gap kept.
"${emulator[@]}" "$gen" "$work/long.yurnlog" 20000 12000:5000
"${emulator[@]}" "$yurnlog" report --channels "$definition" -o "$work/long.html" "$work/long.yurnlog"
load "$work/long.html"
plots "$work/long.html" | while read -r samples points breaks; do
    [ "$samples" -eq 20000 ] || fail "long recording: $samples samples, expected 20000"
    [ "$points" -lt 5000 ] || fail "long recording: $points points drawn, expected an overview"
    [ "$breaks" -eq 1 ] || fail "long recording: $breaks breaks, expected 1"
done
drew() { grep -o '<footer[^>]*>Drew [^;.]*' "$1.dom" | sed 's/.*>//'; }
echo "in chromium: $(drew "$work/drive.html"); long recording: $(drew "$work/long.html")"
