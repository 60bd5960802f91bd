#!/usr/bin/env bash
# pellomar-web in a real browser: headless Chromium (driven by the report's
# page_probe.py) opens /live while a recording has four data blocks (there
# before the server started, so not shown), the rest of the recording is
# then appended block by block, and the page must draw every sample that
# arrived after it opened, the last one at the recording's last time, and
# then say "ECU silent for N s", with no console message (the page's content
# policy allows what it does and no more). The browser's own fetch then takes the recording whole and in two
# parts with Range, and both are the file byte for byte; and the
# recording's report page opens and draws.
#
# Usage: live_browser_test.sh PELLOMAR_WEB YURNLOG DRIVE_GEN DEFINITION
# Exit status 77 (skipped) when there is no chromium, unless
# PELLOMAR_REQUIRE_BROWSER is set, as CI does.
set -euo pipefail
web=$1 yurnlog=$2 gen=$3 definition=$4
tests=$(cd "$(dirname "$0")/../../yurnlog/tests" && pwd)
probe=$tests/page_probe.py
# shellcheck source=tools/yurnlog/tests/browser_lib.sh
source "$tests/browser_lib.sh"
read -r -a emulator <<<"${PELLOMAR_EMULATOR:-}"
browser_find
work=$(mktemp -d "${TMPDIR:-/tmp}/pellomar-web-browser.XXXXXX")
trap browser_cleanup EXIT
run() { "${emulator[@]}" "$@"; }

name=ECUSIM-0001-2027.01.04-12.00.00
run "$gen" "$work/source.yurnlog" 600
blocks=$(($(stat -c %s "$work/source.yurnlog") / 512))
last=$(run "$yurnlog" csv --channels "$definition" "$work/source.yurnlog" | tail -n 1 | cut -d, -f1)
mkdir "$work/logs"
dd if="$work/source.yurnlog" bs=512 count=5 status=none >"$work/logs/$name.yurnlog"
# The samples of the blocks that land once the page is open.
before=$(run "$yurnlog" csv --channels "$definition" "$work/logs/$name.yurnlog" | wc -l)
samples=$((600 - (before - 1)))

mkfifo "$work/out"
"${emulator[@]}" "$web" --listen 127.0.0.1:0 --channels "$definition" "$work/logs" >"$work/out" 2>"$work/err" &
server=$!
read -r line <"$work/out"
port=${line##*127.0.0.1:}
port=${port%%/*}
url=http://127.0.0.1:$port

# The page waits for every sample, then fetches the file as a browser does.
cat >"$work/eval.js" <<JS
new Promise(done => {
  const s = document.getElementById('status');
  const t0 = Date.now();
  (function wait() {
    if (+s.dataset.drawn >= $samples || Date.now() - t0 > 90000) done(); else setTimeout(wait, 50);
  })();
}).then(() => new Promise(done => {
  // Once no block comes, the page says so.
  const t0 = Date.now();
  (function wait() {
    if (document.getElementById('state').textContent.startsWith('ECU silent') ||
        Date.now() - t0 > 30000) done(); else setTimeout(wait, 50);
  })();
})).then(async () => {
  const hex = async b => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)))
    .map(x => x.toString(16).padStart(2, '0')).join('');
  const file = '/recordings/$name.yurnlog';
  const whole = await (await fetch(file)).arrayBuffer();
  const first = await fetch(file, {headers: {Range: 'bytes=0-9999'}});
  const rest = await fetch(file, {headers: {Range: 'bytes=10000-'}});
  const parts = new Uint8Array(whole.byteLength);
  parts.set(new Uint8Array(await first.arrayBuffer()), 0);
  parts.set(new Uint8Array(await rest.arrayBuffer()), 10000);
  const s = document.getElementById('status').dataset;
  return JSON.stringify({
    samples: +s.samples, drawn: +s.drawn, last: +s.last,
    points: Array.from(document.querySelectorAll('div.plot')).map(d => +d.dataset.points),
    state: document.getElementById('state').textContent,
    whole: await hex(whole), parts: await hex(parts.buffer), statuses: [first.status, rest.status]});
})
JS
"$python" "$probe" --chromium "$chromium" --timeout 120 --eval "$(cat "$work/eval.js")" \
    "$url/live" >"$work/live.json" &
page=$!
# The rest of the recording lands after the page has opened its stream.
for _ in $(seq 600); do
    grep -q 'opened the live stream' "$work/err" && break
    sleep 0.1
done
grep -q 'opened the live stream' "$work/err" || { echo "FAIL: the page opened no stream"; exit 1; }
for b in $(seq 5 $((blocks - 1))); do
    dd if="$work/source.yurnlog" bs=512 skip="$b" count=1 status=none >>"$work/logs/$name.yurnlog"
done
wait "$page" || { echo "FAIL: chromium on /live"; cat "$work/err"; exit 1; }
"$python" "$probe" --chromium "$chromium" --timeout 120 "$url/recordings/$name.html" \
    >"$work/report.json" || { echo "FAIL: chromium on the report"; exit 1; }

"$python" - "$work" "$samples" "$last" "$(sha256sum <"$work/source.yurnlog" | cut -d' ' -f1)" <<'PY'
import json, re, sys
work, samples, last, digest = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
failed = []
def check(ok, what):
    if not ok:
        failed.append(what)
        print("FAIL:", what, file=sys.stderr)
live = json.load(open(work + "/live.json"))
v = json.loads(live["value"])
check(live["messages"] == [], "/live: console messages: %r" % live["messages"])
check(v["samples"] == samples and v["drawn"] == samples,
      "/live: every sample received and drawn: %r" % v)
check(v["points"] and all(p == samples for p in v["points"]),
      "/live: each plot drew every sample: %r" % v["points"])
check(abs(v["last"] - last) < 1e-6, "/live: the last sample at %r s, expected %r" % (v["last"], last))
check(re.fullmatch(r"ECU silent for \d+ s", v["state"]) is not None,
      "/live: the state once no block comes: %r" % v["state"])
check(v["whole"] == digest, "the browser's download is the file byte for byte")
check(v["parts"] == digest and v["statuses"] == [206, 206],
      "the browser's download in two Range parts is the file: %r" % v["statuses"])
report = json.load(open(work + "/report.json"))
check(report["messages"] == [], "the report page: console messages: %r" % report["messages"])
check(report["status"].get("ready") == "yes", "the report page is drawn")
if failed:
    sys.exit(1)
print("in chromium: /live drew %d samples (%d plots) as they came; the download whole and "
      "resumed with Range; the report drawn" % (v["drawn"], len(v["points"])))
PY
