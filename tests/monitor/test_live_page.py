"""The live page: a board fed as a followed record is, served by the page
server, read in headless Chromium (started here, as a user's browser); and
kavelin-score --follow --serve. The tests that load pages or start the
command take a second or a few each: a page loads BokehJS, the command an
interpreter."""

import contextlib
import json
import select
import signal
import socket
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor.errors import ParameterError
from kavelin_monitor.live import Board, PageServer, ServeError, Window, parse_address, parse_window
from kavelin_monitor.scoring import Scorer

from test_report import CALIBRATION, COLUMNS, flat_model

pytest.importorskip("bokeh", reason="the live page needs bokeh (the 'live' extra)")

NORMAL = [0.1, 0.1, 0.1, 0.1]          # Q 0.04, the limit is 1
FAULT = [0.2, 0.2, 1.0, 0.2]           # Q 1.12, led by c
START = pd.Timestamp("2018-01-02 06:00")

# The page's models, as the browser holds them.
DOC = "Bokeh.documents[0]"
MODEL = DOC + ".get_model_by_name('{}')"
LAST_SAMPLE = f"(s => s[s.length - 1])({MODEL.format('trend')}.data.sample)"
TEXT = """(function text(node) {
    let t = '';
    for (const n of node.childNodes)
        t += n.nodeType === 3 ? n.textContent : ['STYLE', 'SCRIPT'].includes(n.nodeName) ? ''
            : text(n);
    return node.shadowRoot ? t + text(node.shadowRoot) : t;
})(document.body)"""


class Feed:
    """Rows scored as kavelin-score --follow scores them, each batch
    published to the board."""

    def __init__(self, model_path, index_column="time", **board):
        self.scorer = Scorer.load(model_path, index_column=index_column)
        self.board = Board(self.scorer.model, index_column=index_column, **board)
        self.stream = self.scorer.stream()
        self.rows = 0

    def __call__(self, *values, count=1):
        for _ in range(count):
            frame = pd.DataFrame([values[0] if len(values) == 1 else values], columns=COLUMNS,
                                 index=[self.rows])
            frame.insert(0, "time", str(START + pd.Timedelta(minutes=5 * self.rows)))
            self.board.publish_frame(frame, self.stream.advance(frame))
            self.rows += 1


@pytest.fixture
def feed(tmp_path):
    path = flat_model(tmp_path / "model.json", COLUMNS, residual_scale=np.sqrt(CALIBRATION))
    document = json.loads(path.read_text())
    document["result"] |= {"train_min": [0.0, 0.05, 0.0, -0.5],
                           "train_max": [0.5, 0.5, 0.25, 0.5]}
    path.write_text(json.dumps(document))
    return Feed(path)


@contextlib.contextmanager
def serving(board, host="127.0.0.1", **kw):
    server = PageServer(board, host, 0, title="rows.csv against model.json", **kw)
    server.start()
    try:
        yield server
    finally:
        server.stop()


def _open(browser, url):
    page = browser.open(url)
    page.wait(f"!!(window.Bokeh && Bokeh.documents.length && {MODEL.format('state')})")
    return page


def test_the_page_shows_the_newest_row_the_state_and_the_episodes(browser, feed):
    feed(NORMAL, count=5)
    with serving(feed.board) as server:
        page = _open(browser, f"http://127.0.0.1:{server.port}/")
        try:
            assert page.wait(f"{LAST_SAMPLE} === 4")
            assert page.evaluate(f"{MODEL.format('state')}.tags[0]") == "normal"
            assert "NORMAL" in page.evaluate(TEXT)
            # Rows arrive without a reload: the trend grows, an alarm turns the
            # state line and opens an episode, led by the column that moved.
            feed(NORMAL)
            page.wait(f"{LAST_SAMPLE} === 5")
            feed(FAULT)
            page.wait(f"{MODEL.format('state')}.tags[0] === 'alarm' && "
                      f"{TEXT}.includes('2018-01-02 06:30, ongoing–1')")
            feed(FAULT)
            # As drawn, not only as held: the table shows the episode's second
            # alarm though its count of rows is the same.
            page.wait(f"{TEXT}.includes('2018-01-02 06:30, ongoing5 min2')")
            text = page.evaluate(TEXT)
            assert "IN ALARM" in text
            assert "in alarm since 2018-01-02 06:30:00 (sample 6), 5 min so far; leading c " \
                in text
            assert page.evaluate(f"{MODEL.format('episodes')}.data.when") == [
                "2018-01-02 06:30, ongoing"]
            assert page.evaluate(f"{MODEL.format('parts')}.data.column.at(-1)") == "c"
            assert page.evaluate(f"{MODEL.format('leader_fig0')}.title.text") == (
                "c: training range 0 to 0.25")
            # Back to normal for more than the episode gap: the episode ends.
            feed(NORMAL, count=4)
            page.wait(f"{MODEL.format('state')}.tags[0] === 'normal' && "
                      f"{MODEL.format('episodes')}.data.when[0] === '2018-01-02 06:30 to 06:35'")
            assert ("normal since 2018-01-02 06:40:00 (sample 8); the last episode ended at "
                    "2018-01-02 06:35:00 (sample 7)") in page.evaluate(TEXT)
            assert page.evaluate(f"{MODEL.format('trend')}.data.q_alarm.filter(v => v > 0)"
                                 ".length") == 2
            # The operator narrows the trends to the last 15 minutes, and back.
            assert page.evaluate(f"{MODEL.format('span')}.labels") == [
                "15 min", "1 h", "4 h", "8 h"]
            span = f"(r => r.end - r.start)({MODEL.format('x_range')})"
            page.evaluate(f"{MODEL.format('span')}.active = 0")
            page.wait(f"{span} === 15 * 60 * 1000")
            page.evaluate(f"{MODEL.format('span')}.active = 3")
            page.wait(f"{span} > 50 * 60 * 1000")     # the 55 minutes of the rows, padded
        finally:
            page.close()


class _Proxy:
    """A TCP relay on loopback between the browser and the page server, whose
    connections the test can cut, and hold while rows arrive."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.open = threading.Event()
        self.open.set()
        self.pairs = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        self.open.wait()
        server = socket.create_connection(("127.0.0.1", self.target))
        with self.lock:
            self.pairs.append((client, server))
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)

    def cut(self):
        self.open.clear()
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for client, server in pairs:
            for s in (client, server):
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)
                s.close()

    def close(self):
        self.open.set()
        self.cut()
        self.listener.close()


def test_a_page_that_loses_its_connection_catches_up_and_viewers_are_many(
        browser, feed, monkeypatch):
    feed(NORMAL, count=3)
    with serving(feed.board) as server:
        proxy = _Proxy(server.port)
        # The page through the relay has the relay's origin: let it connect.
        monkeypatch.setenv("BOKEH_ALLOW_WS_ORIGIN",
                           f"127.0.0.1:{proxy.port},127.0.0.1:{server.port}")
        page = None
        try:
            page = _open(browser, f"http://127.0.0.1:{proxy.port}/")
            other = _open(browser, f"http://127.0.0.1:{server.port}/")
            page.wait(f"{LAST_SAMPLE} === 2")
            proxy.cut()                       # the connection drops; reconnecting is held
            page.wait(f"{TEXT}.includes('The connection to the scorer was lost')")
            feed(NORMAL, count=3)
            feed(FAULT)
            other.wait(f"{LAST_SAMPLE} === 6")     # the other viewer follows meanwhile
            assert page.evaluate(LAST_SAMPLE) == 2
            proxy.open.set()                  # the page reconnects and catches up
            page.wait(f"!!(window.Bokeh && Bokeh.documents.length && {MODEL.format('trend')})"
                      f" && {LAST_SAMPLE} === 6 && {MODEL.format('state')}.tags[0] === 'alarm'")
            assert page.evaluate(f"{MODEL.format('trend')}.data.sample.length") == 7
            other.close()
            # A page that closed and opens again starts from the window.
            page.close()
            feed(NORMAL)
            page = _open(browser, f"http://127.0.0.1:{server.port}/")
            page.wait(f"{LAST_SAMPLE} === 7")
            assert page.evaluate(f"{MODEL.format('trend')}.data.sample.length") == 8
        finally:
            if page is not None:
                page.close()
            proxy.close()


def _connection(port, token, cookie=None, receive_buffer=None):
    """The page's connection opened by hand: the socket and the server's
    status line."""
    sock = socket.socket()
    if receive_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect(("127.0.0.1", port))
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Origin: http://127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: bokeh, {token}\r\n"
                  + (f"Cookie: {cookie}\r\n" if cookie else "") + "\r\n").encode())
    return sock, sock.recv(12)


def _session_token(url):
    page = urllib.request.urlopen(url, timeout=10).read().decode()
    return page.split('"token":"', 1)[1].split('"', 1)[0]


def _stalled_viewer(port):
    """A viewer that opens the page's connection and then reads nothing: its
    receive buffer is tiny, so the server's writes to it soon block."""
    sock, status = _connection(port, _session_token(f"http://127.0.0.1:{port}/"),
                               receive_buffer=1024)
    assert status == b"HTTP/1.1 101"
    return sock


def test_a_stalled_viewer_holds_up_neither_the_board_nor_other_viewers(browser, feed):
    with serving(feed.board) as server:
        stalled = _stalled_viewer(server.port)
        page = _open(browser, f"http://127.0.0.1:{server.port}/")
        try:
            # Enough rows, published without pause, to fill every buffer on the
            # way to the stalled viewer many times over.
            for k in range(40):
                feed(NORMAL if k % 7 else FAULT, count=25)
            assert feed.board.view(-1).seq == 1000
            page.wait(f"{LAST_SAMPLE} === 999")
        finally:
            page.close()
            stalled.close()


def test_a_page_on_another_address_asks_for_its_token(browser, feed, tmp_path):
    feed(NORMAL, count=2)
    with pytest.raises(ParameterError, match="would be open to other machines: give a token"):
        PageServer(feed.board, "0.0.0.0", 0)
    with serving(feed.board, "0.0.0.0", token="s3cret-token") as server:
        base = f"http://127.0.0.1:{server.port}"
        # Neither the page nor its connection without the token.
        opened = urllib.request.urlopen(f"{base}/")
        assert opened.url.startswith(f"{base}/login") and b"asks for the token" in opened.read()
        # Bokeh completes the handshake, then closes the connection before a
        # word of the page is sent.
        sock, _ = _connection(server.port, "anything")
        sock.settimeout(10)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        sock.close()
        assert answer.endswith(b"\r\n\r\n")
        page = browser.open(f"{base}/")
        try:
            page.wait("!!document.querySelector('input[name=token]')")
            page.evaluate("document.querySelector('input[name=token]').value = 'wrong'; "
                          "document.forms[0].submit()")
            page.wait("document.body.innerText.includes('That is not the token.')")
            page.evaluate("document.querySelector('input[name=token]').value = "
                          "'s3cret-token'; document.forms[0].submit()")
            page.wait(f"window.Bokeh && Bokeh.documents.length && {LAST_SAMPLE} === 1")
        finally:
            page.close()


@pytest.mark.parametrize("text, expected", [
    ("8050", ("127.0.0.1", 8050)), ("0.0.0.0:80", ("0.0.0.0", 80)),
    ("[::1]:8050", ("::1", 8050)), ("localhost:0", ("localhost", 0)),
    ("65535", ("127.0.0.1", 65535)), ("65536", None), ("host:", None), (":80", None),
    ("eight", None),
])
def test_serve_addresses(text, expected):
    if expected is None:
        with pytest.raises(ParameterError):
            parse_address(text)
    else:
        assert parse_address(text) == expected


@pytest.mark.parametrize("text, window", [
    ("8h", Window(seconds=28800.0)), ("30min", Window(seconds=1800.0)), ("90s", Window(seconds=90.0)),
    ("2", Window(samples=2)), ("30000", Window(samples=30000)), ("1", None), ("30001", None),
    ("0h", None), ("8 hours", None), ("-5", None),
])
def test_windows(text, window):
    if window is None:
        with pytest.raises(ParameterError):
            parse_window(text)
    else:
        assert parse_window(text) == window


def test_a_port_in_use_is_said_before_anything_is_served(feed):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        with pytest.raises(ServeError, match=f"on 127.0.0.1:{port}: the port is in use"):
            PageServer(feed.board, "127.0.0.1", port)


@pytest.mark.parametrize("window, timed, kept", [
    (Window(samples=10), True, 10),
    (Window(seconds=3600.0), True, 13),          # 5-minute rows: the hour and its end
    (Window(seconds=3600.0), False, 40),         # no stamps: the default of samples
])
def test_the_board_keeps_the_window(tmp_path, window, timed, kept):
    path = flat_model(tmp_path / "model.json", COLUMNS, residual_scale=np.sqrt(CALIBRATION))
    feed = Feed(path, index_column="time" if timed else None, window=window)
    feed(NORMAL, count=30)
    feed(FAULT, count=10)
    whole = feed.board.view(-1)
    assert len(whole.rows["sample"]) == whole.kept == min(kept, 40)
    assert whole.rows["sample"][-1] == 39 and whole.seq == 40
    # A reader that has the first 35 rows gets the 5 after; one whose rows
    # have left the window, the window afresh.
    later = feed.board.view(35)
    assert not later.reset and later.rows["sample"].tolist() == [35, 36, 37, 38, 39]
    assert feed.board.view(max(0, 40 - kept - 1)).reset == (kept < 40)
    assert whole.state.kind == "alarm" and "leading c " in whole.state.line


# ---------------------------------------------------------------- kavelin-score --serve

WAIT = 60.0   # seconds a line may take to come before the test gives up


def _command(model, *extra):
    return subprocess.Popen([sys.executable, "-m", "kavelin_monitor", "score", str(model), "-",
                             "--follow", "--index-column", "time", *extra],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)


def _line(stream, timeout=WAIT):
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no line came"
    return stream.readline().decode()


def _row(k, values):
    return (",".join([str(START + pd.Timedelta(minutes=5 * k)), *map(repr, values)])
            + "\n").encode()


ROWS = [FAULT if 20 <= k < 26 else NORMAL for k in range(40)]


def _scored(model, viewers, *extra):
    """The score lines of ROWS written one at a time, each read back before
    the next is written; with viewers, the page served and viewers(port)
    called once the page is up."""
    child = _command(model, "--serve", "0", *extra) if viewers else _command(model, *extra)
    lines, watching = [], None
    try:
        if viewers:
            note = _line(child.stderr)
            while "the model was trained with a warning" in note:   # the model's notes first
                note = _line(child.stderr)
            assert note.startswith("kavelin-score: note: the live page: http://127.0.0.1:")
            watching = viewers(int(note.rsplit(":", 1)[1].strip(" /\n")))
        child.stdin.write(b"time," + ",".join(COLUMNS).encode() + b"\n")
        for k, values in enumerate(ROWS):
            child.stdin.write(_row(k, values))
            lines.append(_line(child.stdout))
            if k == 0:                          # the header came with the first row
                lines.append(_line(child.stdout))
        child.stdin.close()
        if viewers:
            # The input has ended: the page stays up until SIGTERM.
            assert "the input has ended; the live page" in _line(child.stderr)
            assert child.poll() is None
            child.send_signal(signal.SIGTERM)
        assert child.wait(WAIT) == 0
        return lines, child.stderr.read().decode(), watching
    finally:
        child.kill()
        child.wait()


def test_scores_are_the_same_whoever_watches_and_a_stalled_viewer_delays_none(
        browser, feed, tmp_path):
    model = tmp_path / "model.json"      # the feed fixture's, with training ranges
    alone, said_alone, _ = _scored(model, None)
    pages = []

    def viewers(port):
        stalled = _stalled_viewer(port)
        pages.append(_open(browser, f"http://127.0.0.1:{port}/"))
        # Requests that are none of the page's own change nothing either.
        for method, path in (("POST", "/"), ("DELETE", "/"), ("PUT", "/ws"), ("GET", "/ws"),
                             ("GET", "/static/../../../../etc/passwd"),
                             ("GET", "/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd")):
            with socket.create_connection(("127.0.0.1", port)) as odd:
                odd.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n".encode())
                odd.settimeout(10)
                answer = b""
                while chunk := odd.recv(65536):
                    answer += chunk
            assert not answer.startswith(b"HTTP/1.1 2") and b"root:" not in answer, (
                method, path, answer[:80])
        return stalled

    watched, said, stalled = _scored(model, viewers)
    try:
        assert watched == alone and len(alone) == 1 + len(ROWS)
        summary = [x for x in said.splitlines() if "samples of standard input" in x]
        assert summary == [x for x in said_alone.splitlines() if "samples of" in x]
        assert "alarms 6 (15.0%)" in summary[0]
    finally:
        stalled.close()
        for page in pages:
            page.close()


@pytest.mark.parametrize("extra, fragment", [
    (["--serve", "{port}"], "cannot serve the page on 127.0.0.1:{port}: the port is in use"),
    (["--serve", "0.0.0.0:0"], "would be open to other machines: give a token with "
                               "--serve-token-file, or serve on 127.0.0.1"),
    (["--serve", "80000"], "--serve 80000: give a port (8050)"),
    (["--serve", "0", "--window", "8 hours"], "--window 8 hours: give a span of time"),
    (["--window", "8h"], "--window is for the live page: give --serve [HOST:]PORT"),
    (["--serve", "0", "--serve-token-file", "{tmp}/none"],
     "cannot read the token file {tmp}/none: no such file"),
])
def test_a_page_that_cannot_be_served_stops_the_command_before_any_row(feed, tmp_path,
                                                                      extra, fragment):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        fill = {"port": port, "tmp": tmp_path}
        child = _command(tmp_path / "model.json", *[e.format(**fill) for e in extra])
        out, err = child.communicate(b"time," + ",".join(COLUMNS).encode() + b"\n"
                                     + _row(0, NORMAL), timeout=WAIT)
    assert child.returncode == 2 and out == b""
    lines = err.decode().strip().splitlines()
    assert len(lines) == 1 and fragment.format(**fill) in lines[0], lines


def test_serve_needs_follow(feed, tmp_path, capsys):
    from kavelin_monitor.cli import score

    assert score.main([str(tmp_path / "model.json"), str(tmp_path / "model.json"),
                       "--serve", "8050"]) == 2
    assert capsys.readouterr().err.strip() == (
        "kavelin-score: error: --serve shows a record as it is followed: give --follow with it")


@pytest.mark.parametrize("mode, warned", [(0o600, False), (0o640, True), (0o604, True)])
def test_a_token_file_others_can_read_is_warned_of(feed, tmp_path, mode, warned):
    token = tmp_path / "token"
    token.write_text("s3cret\n")
    token.chmod(mode)
    child = _command(tmp_path / "model.json", "--serve", "0.0.0.0:0", "--serve-token-file",
                     str(token), "--summary-only")
    try:
        first = _line(child.stderr)
        if warned:
            assert first == (f"kavelin-score: warning: the token file {token} can be read by "
                             f"others than its owner (mode {mode:o}): anyone who can read it "
                             f"can open the page; chmod 600 {token}\n")
            first = _line(child.stderr)
        assert first.startswith("kavelin-score: note: the live page: http://")
        port = int(first.rsplit(":", 1)[1].strip(" /\n"))
        opened = urllib.request.urlopen(f"http://127.0.0.1:{port}/")
        assert opened.url == f"http://127.0.0.1:{port}/login?next=%2F"
    finally:
        child.send_signal(signal.SIGTERM)
        child.communicate(timeout=WAIT)


def test_a_record_without_time_stamps_is_shown_by_sample(browser, tmp_path):
    feed = Feed(flat_model(tmp_path / "model.json", COLUMNS,
                           residual_scale=np.sqrt(CALIBRATION)), index_column=None)
    feed(NORMAL, count=3)
    feed(FAULT, count=2)
    with serving(feed.board) as server:
        page = _open(browser, f"http://127.0.0.1:{server.port}/")
        try:
            page.wait(f"{LAST_SAMPLE} === 4")
            assert page.evaluate(f"{MODEL.format('trend_t2')}.below[0].axis_label") == "sample"
            assert page.evaluate(f"Array.from({MODEL.format('trend')}.data.x)") == [0, 1, 2, 3, 4]
            assert "in alarm since sample 3, 2 samples in alarm so far; leading c " in \
                page.evaluate(TEXT)
            assert page.evaluate(f"{MODEL.format('episodes')}.data.when") == [
                "sample 3, ongoing"]
        finally:
            page.close()


@pytest.mark.parametrize("how", ["episodes", "now"])
def test_the_board_shows_the_runs_own_episodes_as_its_diagnosis_ranks_them(tmp_path, how):
    from kavelin_monitor.scoring import tally_for

    path = flat_model(tmp_path / "model.json", COLUMNS, residual_scale=np.sqrt(CALIBRATION))
    scorer = Scorer.load(path, index_column="time")
    board = Board(scorer.model, index_column="time")
    stream, tally = scorer.stream(explain=True), tally_for(scorer)
    for k, values in enumerate(ROWS[:24]):
        frame = pd.DataFrame([values], columns=COLUMNS, index=[k])
        frame.insert(0, "time", str(START + pd.Timedelta(minutes=5 * k)))
        scores = stream.advance(frame)
        tally.add(scores, scores["time"].to_numpy(), explained=stream.explained)
        board.publish_frame(frame, scores, tally.episodes if how == "episodes"
                            else tally.episodes.now())
    (shown,) = board.view(-1).episodes
    current = tally.episodes.current()
    assert shown.ongoing and shown.explained == current.explained is not None
    assert list(shown.leaders) == current.leaders and shown.leaders[0].column == "c"
    assert shown.leading.startswith("c ")


def test_stamps_with_a_zone_are_drawn_at_their_time_in_utc(tmp_path):
    import warnings

    path = flat_model(tmp_path / "model.json", COLUMNS, residual_scale=np.sqrt(CALIBRATION))
    scorer = Scorer.load(path, index_column="time")
    xs = []
    for zone in ("", "+00:00", "+02:00"):
        board = Board(scorer.model, index_column="time")
        frame = pd.DataFrame([NORMAL, NORMAL], columns=COLUMNS)
        frame.insert(0, "time", [f"2018-01-02 0{h}:00:00{zone}" for h in (6, 7)])
        with warnings.catch_warnings():
            warnings.simplefilter("error")        # numpy's about datetime64 and zones
            board.publish_frame(frame, scorer.stream().advance(frame))
        xs.append(list(board.view(-1).rows["x"]))
    hour = 3_600_000.0
    assert xs[0] == xs[1] == [v + 2 * hour for v in xs[2]]
    assert xs[0][1] - xs[0][0] == hour


@pytest.mark.parametrize("rows_before", [0, 1])
def test_an_index_column_the_record_names_is_drawn_once_known_before_any_row(tmp_path,
                                                                             rows_before):
    # As a header with an empty first cell names it: the board was told of
    # none, and learns it with the first rows; after a row shown by sample
    # the axis stays as it is.
    feed = Feed(flat_model(tmp_path / "model.json", COLUMNS,
                           residual_scale=np.sqrt(CALIBRATION)))
    feed.board = Board(feed.scorer.model)
    feed(NORMAL, count=rows_before)
    feed.board.found_index("time")
    feed(NORMAL, count=2)
    x = feed.board.view(-1).rows["x"]
    if rows_before:
        assert not feed.board.timed and list(x) == [0, 1, 2]
    else:
        assert feed.board.timed and x[1] - x[0] == 5 * 60_000.0
        assert x[0] == START.value / 1e6
