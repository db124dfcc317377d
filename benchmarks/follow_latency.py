#!/usr/bin/env python
"""Latency of kavelin-score --follow: from a row's arrival on standard input
to its score line on standard output, with and without the live page and
its viewers.

    python benchmarks/follow_latency.py                 # 100 rows at 10 a second, every case
    python benchmarks/follow_latency.py --rows 300 --rate 20 --cases plain,stalled

A small model is trained on scikit-learn's wine data; the scorer then reads a
pipe to which the rows are written one at a time at the given rate, and each
row's latency is the time from its write to the moment its score line can be
read. The median, the 95th percentile and the largest are printed for each
case (target: the 95th percentile at most 50 ms at 10 rows a second, in
every case):

- plain: kavelin-score --follow, no page;
- served: with --serve, nobody watching;
- browser: with --serve and headless Chromium showing the page; for this
  case also the page's latency, from a row's write to the page's trend
  holding it (the page is read every 10 ms through Chromium's DevTools
  protocol, tests/browser.py);
- stalled: with --serve, the page in Chromium and a viewer that opened the
  page's connection and reads nothing (its writes soon block);
- slow: with --serve and ten pages in Chromium, its CPU throttled 20 times.

Chromium (Debian's chromium) is needed for the last three.
"""

import argparse
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

CASES = ("plain", "served", "browser", "stalled", "slow")
LAST_SAMPLE = ("(s => s.length ? s[s.length - 1] : -1)(Bokeh.documents[0]"
               ".get_model_by_name('trend').data.sample)")


def _stalled(port):
    """A viewer that opens the page's connection and reads nothing."""
    page = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10).read().decode()
    token = page.split('"token":"', 1)[1].split('"', 1)[0]
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    sock.connect(("127.0.0.1", port))
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Origin: http://127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: bokeh, {token}\r\n"
                  "\r\n").encode())
    return sock


class _Watcher(threading.Thread):
    """Reads the page's newest sample every 10 ms; seen[i] is when sample i
    was first on the page."""

    def __init__(self, page):
        super().__init__(daemon=True)
        self.page, self.seen, self.done = page, {}, threading.Event()

    def run(self):
        last = -1
        while not self.done.is_set():
            try:
                newest = self.page.evaluate(LAST_SAMPLE)
            except Exception:
                newest = None
            now = time.perf_counter()
            if isinstance(newest, (int, float)) and newest > last:
                for i in range(last + 1, int(newest) + 1):
                    self.seen.setdefault(i, now)
                last = int(newest)
            time.sleep(0.01)


def _case(name, model, frame, opts, folder):
    argv = [sys.executable, "-m", "kavelin_monitor", "score", model, "-", "--follow"]
    if name != "plain":
        argv += ["--serve", "0"]
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0)
    browser = watcher = stalled = None
    pages = []
    try:
        if name != "plain":
            note = ""
            while "the live page: http" not in note:   # after the model's own notes
                note = child.stderr.readline().decode()
                if not note:
                    raise SystemExit(f"{name}: the page was not served")
            port = int(note.rsplit(":", 1)[1].strip(" /\n"))
        if name in ("browser", "stalled", "slow"):
            from browser import Browser

            browser = Browser(folder)
            for _ in range(10 if name == "slow" else 1):
                page = browser.open(f"http://127.0.0.1:{port}/")
                page.wait("!!(window.Bokeh && Bokeh.documents.length)")
                if name == "slow":
                    page.send("Emulation.setCPUThrottlingRate", {"rate": 20})
                pages.append(page)
            if name == "stalled":
                stalled = _stalled(port)
            watcher = _Watcher(pages[0])
            watcher.start()
        rows = [",".join(repr(float(v)) for v in frame.iloc[i % len(frame)]) + "\n"
                for i in range(opts.rows)]
        child.stdin.write((",".join(frame.columns) + "\n").encode())
        latencies, sent_at = [], []
        pending = b""
        header_seen = False
        period = 1.0 / opts.rate
        start = time.perf_counter()
        for i, row in enumerate(rows):
            time.sleep(max(0.0, start + i * period - time.perf_counter()))
            sent = time.perf_counter()
            sent_at.append(sent)
            child.stdin.write(row.encode())
            while True:
                ready, _, _ = select.select([child.stdout], [], [], 30.0)
                if not ready:
                    raise SystemExit(f"{name}: row {i}: no score line within 30 s")
                pending += os.read(child.stdout.fileno(), 1 << 16)
                lines = pending.split(b"\n")
                complete = [line for line in lines[:-1] if line]
                if not header_seen and complete:
                    header_seen = True
                    complete = complete[1:]
                    pending = b"\n".join(lines[1:])
                    lines = pending.split(b"\n")
                if complete:
                    pending = lines[-1]
                    latencies.append(time.perf_counter() - sent)
                    break
        page_ms = None
        if watcher is not None:
            deadline = time.perf_counter() + 10.0
            while len(watcher.seen) < opts.rows and time.perf_counter() < deadline:
                time.sleep(0.05)
            watcher.done.set()
            page_ms = np.asarray([watcher.seen[i] - sent_at[i] for i in range(opts.rows)
                                  if i in watcher.seen]) * 1000.0
        child.stdin.close()
        if name != "plain":
            child.terminate()
        child.wait(30)
    finally:
        if stalled is not None:
            stalled.close()
        if browser is not None:
            browser.close()
        child.kill()
    ms = np.asarray(latencies) * 1000.0
    figures = {"case": name, "median_ms": float(np.median(ms)),
               "p95_ms": float(np.percentile(ms, 95)), "max_ms": float(ms.max())}
    if page_ms is not None and len(page_ms):
        figures |= {"page_rows": int(len(page_ms)), "page_median_ms": float(np.median(page_ms)),
                    "page_p95_ms": float(np.percentile(page_ms, 95)),
                    "page_max_ms": float(page_ms.max())}
    return figures


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=100)
    p.add_argument("--rate", type=float, default=10.0, help="rows a second")
    p.add_argument("--cases", default=",".join(CASES),
                   help=f"comma-separated, of {', '.join(CASES)}")
    p.add_argument("--json", help="also write the figures here")
    opts = p.parse_args(argv)
    from sklearn.datasets import load_wine

    frame = load_wine(as_frame=True).data
    results = []
    with tempfile.TemporaryDirectory() as folder:
        data, model = os.path.join(folder, "wine.csv"), os.path.join(folder, "model.json")
        frame.to_csv(data, index=False)
        subprocess.run([sys.executable, "-m", "kavelin_monitor", "train", data, "--hidden", "6,3",
                        "--epochs", "50", "--seed", "0", "--quiet", "--out", model],
                       check=True, capture_output=True)
        for name in opts.cases.split(","):
            results.append(_case(name, model, frame, opts, folder))
    print(f"kavelin-score --follow, {opts.rows} rows at {opts.rate:g} a second "
          "(target: 95th percentile at most 50 ms)")
    print("| case | score line median ms | 95th percentile | largest | page median ms | "
          "page 95th percentile | page largest |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for f in results:
        page = (f"{f['page_median_ms']:.0f} | {f['page_p95_ms']:.0f} | {f['page_max_ms']:.0f}"
                if "page_median_ms" in f else "– | – | –")
        print(f"| {f['case']} | {f['median_ms']:.1f} | {f['p95_ms']:.1f} | {f['max_ms']:.1f} | "
              f"{page} |")
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as fh:
            json.dump({"rows": opts.rows, "rate": opts.rate, "cases": results}, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
