#!/usr/bin/env python3
"""pellomar-web through its real binary and real sockets: the files as they
are on the card (whole and resumed with Range), the CSV and report of the
command line, a table of hostile requests, the access key beyond loopback,
many live streams with one client that never reads, and clients that send
their request too slowly.

    web_test.py PELLOMAR_WEB YURNLOG DRIVE_GEN DEFINITION

A cross build's programs start through its emulator (PELLOMAR_EMULATOR).
"""
import atexit
import hashlib
import http.client
import os
import re
import select
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

web, yurnlog, gen, definition = sys.argv[1:5]
emulator = shlex.split(os.environ.get("PELLOMAR_EMULATOR", ""))
work = tempfile.mkdtemp(prefix="pellomar-web-test.")
atexit.register(lambda: subprocess.run(["rm", "-rf", work]))
logs = os.path.join(work, "logs")
os.mkdir(logs)
failed = []
BLOCK = 512


def check(ok, what):
    if not ok:
        failed.append(what)
        print("FAIL:", what, file=sys.stderr)


class Web:
    """pellomar-web on a free port, its standard error collected; ended with
    the test whatever happens."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(emulator + [web, "--listen"] + list(args) + [logs],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        atexit.register(lambda p=self.proc: p.poll() is None and p.kill())
        line = self.proc.stdout.readline()
        m = re.search(r"on http://([^/]+):(\d+)/", line)
        if not m:
            raise SystemExit("pellomar-web did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(m.group(2))
        self.err = []
        self.err_cv = threading.Condition()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_err(self):
        for line in self.proc.stderr:
            with self.err_cv:
                self.err.append(line)
                self.err_cv.notify_all()

    def wait_err(self, pattern, count=1, timeout=90):
        with self.err_cv:
            ok = self.err_cv.wait_for(
                lambda: sum(1 for l in self.err if re.search(pattern, l)) >= count, timeout)
        return ok

    def get(self, path, headers=None, method="GET"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r, body

    def raw(self, request):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        s.sendall(request)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        s.close()
        m = re.match(rb"HTTP/1\.[01] (\d{3})", out)
        return int(m.group(1)) if m else None

    def rss(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)


def run(*args):
    return subprocess.run(emulator + list(args), check=True, stdout=subprocess.PIPE).stdout


name = "ECUSIM-0001-2027.01.04-10.00.00"
log = os.path.join(logs, name + ".yurnlog")
run(gen, log, "600", "400:2000")
data = open(log, "rb").read()
# What lies beside the recordings, and must never be served: a secret
# outside the directory, a link to it and a FIFO under recordings' names,
# the logger's order file.
secret = os.path.join(work, "secret.yurnlog")
open(secret, "w").write("secret\n")
os.symlink(secret, os.path.join(logs, "LINK-0001-2027.01.04-10.00.00.yurnlog"))
os.mkfifo(os.path.join(logs, "FIFO-0001-2027.01.04-10.00.00.yurnlog"))
open(os.path.join(logs, ".Pellomar-order"), "w").write(name + ".yurnlog\n")

w = Web("127.0.0.1:0", "--channels", definition)

# ---------------------------------------------------------------- files
r, body = w.get("/recordings/%s.yurnlog" % name)
check(r.status == 200 and body == data, "the download is the file byte for byte")
tag, modified = r.getheader("ETag"), r.getheader("Last-Modified")
check(tag and modified and r.getheader("Accept-Ranges") == "bytes",
      "the download has ETag, Last-Modified, Accept-Ranges: %r" % r.getheaders())
# Interrupted after 10000 bytes, resumed.
r1, part = w.get("/recordings/%s.yurnlog" % name, {"Range": "bytes=0-9999"})
r2, rest = w.get("/recordings/%s.yurnlog" % name, {"Range": "bytes=10000-", "If-Range": tag})
check(r1.status == 206 and r2.status == 206 and part + rest == data and
      r2.getheader("Content-Range") == "bytes 10000-%d/%d" % (len(data) - 1, len(data)),
      "a Range request resumes the download: %d %d %r" % (r1.status, r2.status,
                                                          r2.getheader("Content-Range")))
r, _ = w.get("/recordings/%s.yurnlog" % name, {"Range": "bytes=-100"})
check(r.status == 206 and r.getheader("Content-Length") == "100", "the last 100 bytes")
r, _ = w.get("/recordings/%s.yurnlog" % name, {"Range": "bytes=10000-", "If-Range": '"other"'})
check(r.status == 200, "a range of another version of the file gets the whole file")
r, _ = w.get("/recordings/%s.yurnlog" % name, {"Range": "bytes=%d-" % len(data)})
check(r.status == 416 and r.getheader("Content-Range") == "bytes */%d" % len(data),
      "a range past the end: 416, %d" % r.status)
r, _ = w.get("/recordings/%s.yurnlog" % name, {"If-None-Match": tag})
check(r.status == 304, "an unchanged file: 304, %d" % r.status)
r, body = w.get("/recordings/%s.yurnlog" % name, method="HEAD")
check(r.status == 200 and body == b"" and r.getheader("Content-Length") == str(len(data)),
      "HEAD: the headers alone")

r, body = w.get("/recordings/%s.csv" % name)
csv = run(yurnlog, "csv", "--channels", definition, log)
check(r.status == 200 and body == csv, "the CSV is yurnlog csv --channels, byte for byte")
r, body = w.get("/recordings/%s.html" % name)
check(r.status == 200 and b"Dygraph" in body and (name + ".yurnlog").encode() in body and
      work.encode() not in body, "the report of the recording, named without folders")
# The figures come once the recording has been read, behind the page.
deadline = time.monotonic() + 60
while True:
    r, body = w.get("/")
    page = body.decode()
    if "being read" not in page or time.monotonic() > deadline:
        break
    time.sleep(0.05)
check(r.status == 200 and name + ".yurnlog" in page and ">600<" in page and
      "1, 2.04" in page and "free on the card" in page,
      "the listing shows the recording, its samples, its gap and the free space")
check("LINK-" not in page and "FIFO-" not in page and "Pellomar-order" not in page,
      "the listing shows recordings only")

# --------------------------------------------------------------- hostile
n = name.encode()
hostile = [
    (b"GET /recordings/../secret.yurnlog", {404}),
    (b"GET /recordings/%2e%2e/secret.yurnlog", {404}),
    (b"GET /recordings/%2E%2E%2Fsecret.yurnlog", {404}),
    (b"GET /recordings/..%2fsecret.yurnlog", {404}),
    (b"GET /recordings/" + os.path.realpath(secret).encode(), {404}),
    (b"GET //" + os.path.realpath(secret).encode(), {404}),
    (b"GET http://127.0.0.1" + os.path.realpath(secret).encode(), {400, 404}),
    (b"GET /recordings/LINK-0001-2027.01.04-10.00.00.yurnlog", {404}),
    (b"GET /recordings/LINK-0001-2027.01.04-10.00.00.csv", {404}),
    (b"GET /recordings/FIFO-0001-2027.01.04-10.00.00.yurnlog", {404}),
    (b"GET /recordings/.Pellomar-order", {404}),
    (b"GET /recordings/" + n + b".yurnlog%00.html", {404}),
    (b"GET /recordings/" + n + b".yurnlog\0.html", {400}),
    (b"GET /recordings/" + n + b".yurnlog\0?key=1", {400}),
    (b"GET /recordings/" + b"A" * 200 + b".yurnlog", {404}),
    (b"GET /recordings/\xff\xfe.yurnlog", {400, 404}),
    (b"GET /recordings/a b.yurnlog", {400, 404, None}),
    (b"GET /" + b"a" * 600, {414}),
    (b"GET /" + b"a" * 40000, {414}),
    (b"POST /", {405}),
    (b"PUT /recordings/" + n + b".yurnlog", {405}),
    (b"DELETE /recordings/" + n + b".yurnlog", {405}),
    (b"OPTIONS *", {400, 405}),
    (b"TRACE /", {405}),
]
for line, expected in hostile:
    status = w.raw(line + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    check(status in expected, "%r: %s, expected %s" % (line[:60], status, expected))
big_header = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 40000 + b"\r\n\r\n"
many_headers = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(4000)) + b"\r\n"
for what, request in (("an oversized header", big_header), ("too many headers", many_headers)):
    status = w.raw(request)
    check(status == 431, "%s: %s, expected 431" % (what, status))
check(b"secret" not in b"".join(w.get(p)[1] for p in ("/recordings/../secret.yurnlog",)),
      "the secret never comes back")

# ------------------------------------------------------ many live streams
live_name = "ECUSIM-0001-2027.01.04-11.00.00"
source = os.path.join(work, "source.yurnlog")
run(gen, source, "15000")
blocks = open(source, "rb").read()
total = len(blocks) // BLOCK
live = open(os.path.join(logs, live_name + ".yurnlog"), "wb")
live.write(blocks[:BLOCK])
live.flush()


class Reader(threading.Thread):
    """An EventSource's part: the block ids of the live recording, in order."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", w.port), timeout=120)
        self.sock.sendall(b"GET /live/events HTTP/1.1\r\nHost: x\r\n\r\n")
        self.blocks = []
        self.cv = threading.Condition()

    def recv(self):
        try:
            return self.sock.recv(65536)
        except OSError:
            return b""

    def run(self):
        raw, body = b"", b""
        while b"\r\n\r\n" not in raw:
            chunk = self.recv()
            if not chunk:
                return
            raw += chunk
        raw = raw.split(b"\r\n\r\n", 1)[1]
        while True:
            # The chunks of HTTP/1.1, taken apart.
            while True:
                head = raw.find(b"\r\n")
                if head < 0:
                    break
                size = int(raw[:head], 16)
                if len(raw) < head + 2 + size + 2:
                    break
                body += raw[head + 2:head + 2 + size]
                raw = raw[head + 2 + size + 2:]
            while b"\n\n" in body:
                event, body = body.split(b"\n\n", 1)
                m = re.search(rb"^id: " + live_name.encode() + rb"\.yurnlog/(\d+)$", event, re.M)
                if m:
                    with self.cv:
                        self.blocks.append(int(m.group(1)))
                        self.cv.notify_all()
            chunk = self.recv()
            if not chunk:
                return
            raw += chunk

    def seen(self):
        with self.cv:
            return self.blocks[-1] if self.blocks else 0


# The one that never reads: a small receive buffer, and no recv at all.
idle = socket.socket()
idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
idle.connect(("127.0.0.1", w.port))
idle.sendall(b"GET /live/events HTTP/1.1\r\nHost: x\r\n\r\n")
readers = [Reader() for _ in range(12)]
for rd in readers:
    rd.start()
check(w.wait_err(r"opened the live stream \(13 open\)"), "13 streams open")
rss_before = w.rss()
# Appended a few blocks at a time, never more than 128 ahead of the slowest
# reader: the readers keep up, the idle one falls behind the ring.
written = 1
while written < total:
    slowest = min(rd.seen() for rd in readers)
    if written - slowest > 128:
        with readers[0].cv:
            readers[0].cv.wait(0.05)
        continue
    k = min(total, written + 8)
    live.write(blocks[written * BLOCK:k * BLOCK])
    live.flush()
    written = k
deadline = time.monotonic() + 120
while min(rd.seen() for rd in readers) < total - 1 and time.monotonic() < deadline:
    time.sleep(0.05)
for i, rd in enumerate(readers):
    check(rd.blocks == list(range(1, total)),
          "reader %d: every block once and in order (%d of %d, last %s)"
          % (i, len(rd.blocks), total - 1, rd.blocks[-1:]))
check(w.wait_err(r"closed the live stream|fell behind", 1, timeout=120),
      "the client that does not read is dropped")
rss_after = w.rss()
print("RSS %.1f MB with 13 streams, %.1f MB after %d blocks"
      % (rss_before / 1e6, rss_after / 1e6, total))
check(rss_after - rss_before < 24e6, "memory stays bounded: RSS grew by %.1f MB"
      % ((rss_after - rss_before) / 1e6))
# A browser back after a drop: the stream goes on after the block it had.
back = socket.create_connection(("127.0.0.1", w.port), timeout=60)
back.sendall(b"GET /live/events HTTP/1.0\r\nLast-Event-ID: %s.yurnlog/%d\r\n\r\n"
             % (live_name.encode(), total - 11))
got = b""
while got.count(b"\nid: ") < 10 and b"/%d\n" % (total - 1) not in got:
    chunk = back.recv(65536)
    if not chunk:
        break
    got += chunk
back.close()
ids = [int(m) for m in re.findall(rb"\nid: " + live_name.encode() + rb"\.yurnlog/(\d+)\n", got)]
check(ids == list(range(total - 10, total)), "Last-Event-ID resumes after its block: %r" % ids[:3])
r, body = w.get("/")
check(r.status == 200, "the server still answers")
for rd in readers:
    rd.sock.close()
idle.close()

# ---------------------------------------------------------- slow clients
# A request is due whole 10 s after the accept, however it trickles in.
DEADLINE = 10


class Trickler(threading.Thread):
    """Sends a request a byte a second, well within the idle timeout, until
    the server closes (60 s at most); with `first`, after a whole request."""

    def __init__(self, first):
        super().__init__(daemon=True)
        self.first = first
        self.sock = socket.create_connection(("127.0.0.1", w.port), timeout=60)
        self.start_time = time.monotonic()
        self.served = None
        self.lasted = None  # seconds from the accept or the response to the close

    def run(self):
        if self.first:
            self.sock.sendall(b"GET /recordings/none HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while not got.endswith(b"not found\n"):
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                got += chunk
            self.served = got.startswith(b"HTTP/1.1 404")
            self.start_time = time.monotonic()
        request = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 26
        for byte in request:
            try:
                self.sock.send(bytes([byte]))
                readable, _, _ = select.select([self.sock], [], [], 1.0)
                if readable and not self.sock.recv(4096):
                    break
            except OSError:
                break
        self.lasted = time.monotonic() - self.start_time
        self.sock.close()


stream = socket.create_connection(("127.0.0.1", w.port), timeout=60)
stream.sendall(b"GET /live/events HTTP/1.1\r\nHost: x\r\n\r\n")
fresh, kept = Trickler(False), Trickler(True)
fresh.start()
kept.start()
meanwhile = set()
while fresh.is_alive() or kept.is_alive():
    meanwhile.add(w.get("/")[0].status)
    fresh.join(1.0)
    kept.join(1.0)
check(DEADLINE - 0.5 <= fresh.lasted <= DEADLINE + 20,
      "a request that trickles in is closed %d s after the accept: after %.1f s"
      % (DEADLINE, fresh.lasted))
check(w.wait_err(r"127\.0\.0\.1: closed: its request was not whole within 10 s", 1, 10),
      "the close is told, with the peer")
# One deadline a connection is enough while each carries one request.
check(kept.served and kept.lasted < DEADLINE,
      "after its response the connection closes: served %s, after %.1f s"
      % (kept.served, kept.lasted))
check(meanwhile == {200}, "a normal client is served meanwhile: %r" % meanwhile)
# The stream, served all along, still takes its status events.
stream.setblocking(False)
try:
    while stream.recv(65536):
        pass
except BlockingIOError:
    pass
stream.settimeout(60)
got = b""
while b"event: status" not in got:
    chunk = stream.recv(65536)
    if not chunk:
        break
    got += chunk
check(b"event: status" in got, "the event stream stays open past the deadlines")
stream.close()
check(w.stop() == 0, "SIGTERM ends it with status 0")

# ------------------------------------------------------------ the key
key = "k" + hashlib.sha256(os.urandom(16)).hexdigest()
key_file = os.path.join(work, "web-key")
open(key_file, "w").write(key + "\n")
w = Web("0.0.0.0:0", "--key-file", key_file)
for what, path, headers in (
        ("no key", "/", {}),
        ("no key, a recording", "/recordings/%s.yurnlog" % name, {}),
        ("a wrong key", "/?key=" + key[:-1] + "x", {}),
        ("a key too short", "/?key=" + key[:-1], {}),
        ("a key too long", "/?key=" + key + "k", {}),
        ("an empty key", "/?key=", {}),
        ("a wrong cookie", "/", {"Cookie": "pellomar_key=" + key[:-1] + "x"}),
        ("the key in another cookie", "/", {"Cookie": "other=" + key}),
        ("no key, live events", "/live/events", {})):
    r, body = w.get(path, headers)
    check(r.status == 403 and name.encode() not in body, "beyond loopback, %s: %d" % (what, r.status))
r, _ = w.get("/live?key=" + key)
cookie = r.getheader("Set-Cookie") or ""
check(r.status == 303 and r.getheader("Location") == "/live" and
      cookie.startswith("pellomar_key=" + key + ";") and "HttpOnly" in cookie and
      "SameSite=Strict" in cookie,
      "the key is taken once and kept in a cookie: %d %r %r" % (r.status, r.getheader("Location"), cookie))
r, body = w.get("/recordings/%s.yurnlog" % name, {"Cookie": "pellomar_key=" + key})
check(r.status == 200 and body == data, "with the cookie, the download")
check(w.stop() == 0, "SIGTERM ends the keyed one with status 0")
missing = subprocess.run(emulator + [web, "--listen", "0.0.0.0:0", "--key-file",
                                     os.path.join(work, "none"), logs],
                         capture_output=True, text=True, timeout=60)
check(missing.returncode == 2 and "cannot read the access key" in missing.stderr,
      "beyond loopback without its key file it does not start: %r" % missing.stderr)

if failed:
    sys.exit(1)
print("pellomar-web: files, CSV, report, %d hostile requests, the key, 13 streams and slow "
      "clients: passed" % (len(hostile) + 2))
