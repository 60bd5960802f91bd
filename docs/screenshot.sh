#!/usr/bin/env bash
# Makes docs/report.png, the README's picture of the report: the last
# recording of ./demo.sh's demo-logs/ (the longer one, after the ECU's
# dropout), drawn by yurnlog report and photographed by headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
files=(demo-logs/*.yurnlog)
[ ${#files[@]} -gt 0 ] || { echo "docs/screenshot.sh: run ./demo.sh first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/release/tools/yurnlog/yurnlog report --channels channels/ecusim.toml \
    -o "$work/report.html" "${files[-1]}"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$work/profile")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
chromium "${flags[@]}" --window-size=1000,1180 --screenshot="$PWD/docs/report.png" \
    "file://$work/report.html" 2>/dev/null
ls -l docs/report.png
