#!/usr/bin/env python3
"""Opens a page in headless Chromium, waits until the page says it is drawn,
and prints as JSON what it found: the page's own figures, the console
messages and exceptions, the JavaScript heap, the resident size of the
page's renderer process (at the end, and the largest seen four times a
second from the start), and the value of an expression evaluated in the
page.

    page_probe.py [--chromium PATH] [--eval JS] [--timeout S] [--window W,H]
                  [--screenshot PNG] URL

The expression may be a promise; its value is what it resolves to. The
timeout (90 s) is for all of it: drawn, loaded and the expression's value.
With --screenshot, the window is photographed once the expression has its
value.

Chromium is driven over its DevTools protocol on a pipe (fds 3 and 4), in a
fresh profile, so that nothing listens on the network. The page is drawn
when the footer `#status` has data-ready="yes"; it is looked at once it has
loaded completely and its footer no longer says data-drawing="yes".
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time


class Browser:
    def __init__(self, chromium, window):
        self.profile = tempfile.mkdtemp(prefix="page-probe.")
        to_chromium = os.pipe()
        from_chromium = os.pipe()
        # Above the descriptors a child may use for itself; the shell moves
        # them to the 3 and 4 Chromium reads and writes.
        cmd_r = os.dup2(to_chromium[0], 30)
        res_w = os.dup2(from_chromium[1], 31)
        os.close(to_chromium[0])
        os.close(from_chromium[1])
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--remote-debugging-pipe",
                 "--enable-precise-memory-info", "--window-size=" + window,
                 "--user-data-dir=" + self.profile, "about:blank"]
        if os.getuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses its sandbox as root.
        self.proc = subprocess.Popen(
            ["bash", "-c", 'exec "$0" "$@" 3<&30 4>&31 30<&- 31>&-', chromium] + flags,
            pass_fds=(cmd_r, res_w), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=None if os.environ.get("PAGE_PROBE_DEBUG") else subprocess.DEVNULL)
        os.close(cmd_r)
        os.close(res_w)
        self.write = to_chromium[1]
        self.read = from_chromium[0]
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from chromium")
            chunk = os.read(self.read, 1 << 20)
            if not chunk:
                raise EOFError("chromium closed its pipe")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, timeout=60, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.write, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def evaluate(self, expression, timeout=60):
        result = self.call("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True,
                            "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in result:
            raise RuntimeError("in the page: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=10)
        except (EOFError, TimeoutError, OSError, RuntimeError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def renderer_rss(root):
    """The largest resident size (bytes) of a renderer below process `root`."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    largest, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"--type=renderer" not in f.read():
                    continue
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        largest = max(largest, int(line.split()[1]) * 1024)
        except OSError:
            continue
    return largest


def messages(events):
    out = []
    for e in events:
        p = e.get("params", {})
        if e["method"] == "Runtime.consoleAPICalled":
            out.append("console." + p["type"] + ": " +
                       " ".join(str(a.get("value", a.get("description", ""))) for a in p["args"]))
        elif e["method"] == "Runtime.exceptionThrown":
            d = p["exceptionDetails"]
            out.append("exception: " + d.get("exception", {}).get("description", d.get("text", "")))
        elif e["method"] == "Log.entryAdded":
            out.append("log." + p["entry"]["level"] + ": " + p["entry"]["text"])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    ap.add_argument("--eval", default="null")
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--window", default="1400,1000")
    ap.add_argument("--screenshot")
    args = ap.parse_args()
    browser = Browser(args.chromium, args.window)
    peak, done = [0], threading.Event()

    def watch():
        while not done.wait(0.25):
            peak[0] = max(peak[0], renderer_rss(browser.proc.pid))
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"}, session=False)
        browser.session = browser.call("Target.attachToTarget",
                                       {"targetId": target["targetId"], "flatten": True},
                                       session=False)["sessionId"]
        for domain in ("Runtime", "Log", "Page"):
            browser.call(domain + ".enable")
        browser.call("Page.navigate", {"url": args.url})
        deadline = time.monotonic() + args.timeout
        ready = "(function(){var s=document.getElementById('status');" \
                "return !!s && s.dataset.ready==='yes';})()"
        while not browser.evaluate(ready):
            if time.monotonic() > deadline:
                raise TimeoutError("the page did not say it was drawn within %g s" % args.timeout)
            time.sleep(0.05)
        # What loads after the first drawing (every sample of a long
        # recording) is in, and drawn, before the page is looked at.
        done_loading = "document.readyState === 'complete' && (document.getElementById(" \
                       "'status') || {dataset: {}}).dataset.drawing !== 'yes'"
        while not browser.evaluate(done_loading):
            if time.monotonic() > deadline:
                raise TimeoutError("the page did not finish loading and drawing within %g s"
                                   % args.timeout)
            time.sleep(0.05)
        status = browser.evaluate("Object.assign({}, document.getElementById('status').dataset)")
        value = browser.evaluate(args.eval, timeout=max(60, deadline - time.monotonic()))
        if args.screenshot:
            shot = browser.call("Page.captureScreenshot", {"format": "png"})
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        heap = browser.call("Runtime.getHeapUsage")
        rss = renderer_rss(browser.proc.pid)
        print(json.dumps({"status": status, "value": value,
                          "heap_used": heap.get("usedSize"), "heap_total": heap.get("totalSize"),
                          "renderer_rss": rss, "renderer_rss_peak": max(peak[0], rss),
                          "messages": messages(browser.events)}))
    except (RuntimeError, TimeoutError, EOFError) as e:
        print("page_probe: " + args.url + ": " + str(e), file=sys.stderr)
        return 1
    finally:
        done.set()
        watcher.join()
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
