"""Headless Chromium, driven through its DevTools protocol over a pipe.

    with Browser(tmp_path) as browser:
        page = browser.open("http://127.0.0.1:8050/")
        page.wait("document.title != ''")
        page.evaluate("1 + 1")                      # 2
        page.screenshot(tmp_path / "page.png")

The browser is the one a user runs (Debian's ``chromium``), started by the
test with a profile in the test's folder and ended with it. Its DevTools
protocol is spoken over the pipe Chromium opens with --remote-debugging-pipe
(file descriptors 3 and 4, messages ended by a NUL byte): no port, no
driver binary, no client library. :func:`chromium` says why it cannot run.
"""

from __future__ import annotations

import base64
import fcntl
import json
import os
import shutil
import subprocess
import threading
import time

CHROMIUM_NAMES = ("chromium", "chromium-browser", "google-chrome")


def chromium():
    """The browser's path, or None."""
    found = os.environ.get("KAVELIN_CHROMIUM")
    if found:
        return found
    for name in CHROMIUM_NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


MISSING = ("headless Chromium is not installed (apt-get install chromium, or name one in "
           "KAVELIN_CHROMIUM); CI installs it")


class BrowserError(RuntimeError):
    pass


class Browser:
    def __init__(self, folder, width=1280, height=900):
        path = chromium()
        if path is None:
            raise BrowserError(MISSING)
        self.width, self.height = width, height
        # The browser's ends above 9, so that placing them at 3 and 4 never
        # closes one with the other.
        low_read, self._commands = os.pipe()
        self._replies, low_write = os.pipe()
        commands_read = fcntl.fcntl(low_read, fcntl.F_DUPFD, 10)
        replies_write = fcntl.fcntl(low_write, fcntl.F_DUPFD, 10)
        os.close(low_read)
        os.close(low_write)

        # The browser is not under test: none of the sanitizer's preloads,
        # nor the suite's memory limit, which Chromium's reservations exceed.
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}

        profile = os.path.join(folder, "chromium-profile")
        log = open(os.path.join(folder, "chromium.log"), "wb")
        # bash (dash reads one digit of a descriptor) puts the pipes at 3 and
        # 4 and lifts the data limit, then becomes the browser (no preexec_fn:
        # the test process has threads).
        launch = (f'ulimit -S -d unlimited 2>/dev/null; exec "$0" "$@" '
                  f"3<&{commands_read} 4>&{replies_write} {commands_read}<&- {replies_write}>&-")
        self.process = subprocess.Popen(
            [shutil.which("bash") or "/bin/bash", "-c", launch, path, "--headless=new", "--remote-debugging-pipe",
             "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--hide-scrollbars",
             "--disable-background-networking", "--disable-component-update",
             "--disable-features=Translate,MediaRouter", "--mute-audio",
             f"--user-data-dir={profile}", f"--window-size={width},{height}", "about:blank"],
            pass_fds=(commands_read, replies_write), env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        os.close(commands_read)
        os.close(replies_write)
        self._id = 0
        self._lock = threading.Lock()
        self._replies_by_id = {}
        self.console = []          # what the pages wrote to their console
        self._arrived = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        pending = b""
        while True:
            try:
                data = os.read(self._replies, 1 << 20)
            except OSError:
                data = b""
            if not data:
                with self._arrived:
                    self._replies_by_id[None] = "closed"
                    self._arrived.notify_all()
                return
            pending += data
            *messages, pending = pending.split(b"\0")
            with self._arrived:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._replies_by_id[message["id"]] = message
                    elif message.get("method") == "Runtime.consoleAPICalled":
                        self.console.append(" ".join(
                            str(a.get("value", a.get("description", "")))
                            for a in message["params"].get("args", [])))
                self._arrived.notify_all()

    def send(self, method, params=None, session=None, timeout=30.0):
        with self._lock:
            self._id += 1
            number = self._id
            message = {"id": number, "method": method, "params": params or {}}
            if session is not None:
                message["sessionId"] = session
            os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._arrived:
            while number not in self._replies_by_id:
                if None in self._replies_by_id:
                    raise BrowserError(f"{method}: the browser has gone")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BrowserError(f"{method}: no answer within {timeout} s")
                self._arrived.wait(left)
            reply = self._replies_by_id.pop(number)
        if "error" in reply:
            raise BrowserError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def open(self, url):
        """A new tab at url."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, target, session)
        page.send("Page.enable")
        page.send("Runtime.enable")
        page.send("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1,
                   "mobile": False})
        page.go(url)
        return page

    def close(self):
        try:
            self.send("Browser.close", timeout=5.0)
        except BrowserError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
        for fd in (self._commands, self._replies):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Page:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    def send(self, method, params=None, timeout=30.0):
        return self.browser.send(method, params, session=self.session, timeout=timeout)

    def go(self, url):
        self.send("Page.navigate", {"url": url})

    def evaluate(self, expression, timeout=30.0):
        """The value of a JavaScript expression in the page (awaited when it
        is a promise)."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError(f"{expression[:60]}: {text}")
        return result["result"].get("value")

    def wait(self, expression, timeout=60.0, every=0.05):
        """Wait until the expression is true in the page; its value. The
        timeout only ends a wait for what will never come: a loaded machine
        may take many seconds to load a page."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.evaluate(expression)
            except BrowserError as exc:
                last = exc
            else:
                if last:
                    return last
            time.sleep(every)
        raise AssertionError(f"not true within {timeout} s: {expression} (last: {last!r})")

    def screenshot(self, path, full=False):
        params = {"format": "png"}
        if full:
            params["captureBeyondViewport"] = True
            size = self.evaluate("[document.documentElement.scrollWidth, "
                                 "document.documentElement.scrollHeight]")
            params["clip"] = {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 1}
        data = self.send("Page.captureScreenshot", params)["data"]
        with open(path, "wb") as handle:
            handle.write(base64.b64decode(data))

    def close(self):
        self.browser.send("Target.closeTarget", {"targetId": self.target})
