#!/usr/bin/env bash
# Makes the README's pictures after ./demo.sh: docs/report.png, the report
# of the last recording of demo-logs/ (the longer one, after the ECU's
# dropout), drawn by yurnlog report and photographed by headless Chromium;
# and docs/live.png, pellomar-web's /live while that recording is played
# into a folder of its own block by block, at ten times the logger's pace,
# photographed (through tools/yurnlog/tests/page_probe.py) once the page
# has drawn its last block.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
files=(demo-logs/*.yurnlog)
[ ${#files[@]} -gt 0 ] || { echo "docs/screenshot.sh: run ./demo.sh first" >&2; exit 1; }
work=$(mktemp -d)
# shellcheck source=tools/yurnlog/tests/browser_lib.sh
source tools/yurnlog/tests/browser_lib.sh
trap browser_cleanup EXIT
build/release/tools/yurnlog/yurnlog report --channels channels/ecusim.toml \
    -o "$work/report.html" "${files[-1]}"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$work/profile")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
chromium "${flags[@]}" --window-size=1000,1180 --screenshot="$PWD/docs/report.png" \
    "file://$work/report.html" 2>/dev/null
ls -l docs/report.png

mkdir "$work/logs"
live=$work/logs/$(basename "${files[-1]}")
mkfifo "$work/out"
build/release/tools/pellomar-web/pellomar-web --listen 127.0.0.1:0 \
    --channels channels/ecusim.toml "$work/logs" >"$work/out" 2>/dev/null &
server=$!
read -r line <"$work/out"
url=${line##* on }
blocks=$(($(stat -c %s "${files[-1]}") / 512))
python3 tools/yurnlog/tests/page_probe.py --window 1000,1180 --screenshot docs/live.png \
    --eval "new Promise(done => { const s = document.getElementById('status');
      (function wait() { if (+s.dataset.block >= $((blocks - 1))) requestAnimationFrame(() => setTimeout(done, 300));
                         else setTimeout(wait, 50); })(); })" "${url}live" >/dev/null &
probe=$!
for b in $(seq 0 $((blocks - 1))); do
    dd if="${files[-1]}" bs=512 skip="$b" count=1 status=none >>"$live"
    sleep 0.022
    kill -0 "$probe" 2>/dev/null || break
done
wait "$probe"
ls -l docs/live.png
