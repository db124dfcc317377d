"""The OPC UA source against a real server (the client library's own, on a
free local port, started by each test): a row per tick from the latest
values, bad statuses and values of the wrong type as missing values, a
lost connection tried again and its gap left a gap, and the bad input
refused before any row."""

import math
import queue
import threading
import time

import numpy as np
import pytest

pytest.importorskip("asyncua")

from kavelin_monitor.errors import DataError, ParameterError, ReadError, SourceError, render
from kavelin_monitor.live.opcua import (Manual, OpcUaSource, Security, parse_security,
                                        read_password, read_tags)
from kavelin_monitor.scoring import Scorer
from opcua_plant import Plant
from plant import COLUMNS

WAIT = 30.0  # seconds an event may take before the test gives up
FAST = (0.02, 0.1)  # back-off of the tests: tried again within a tenth of a second
QUIET = {"note": lambda text: None, "warn": lambda text: None}


def _tags(tmp_path, lines, name="tags.csv"):
    path = tmp_path / name
    path.write_text("column,node\n" + "".join(f"{line}\n" for line in lines))
    return read_tags(str(path))


def _until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen"
        time.sleep(0.005)


class Reading:
    """A source's batches and notes, read on a thread of their own."""

    def __init__(self, source, columns):
        self.source, self.batches, self.said = source, queue.Queue(), queue.Queue()
        source.note = lambda text: self.said.put(("note", render(text)))
        source.warn = lambda text: self.said.put(("warning", render(text)))
        self.stopped = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._read, args=(columns,), daemon=True)
        self.thread.start()

    def _read(self, columns):
        try:
            for batch in self.source.batches(columns, self.stopped.is_set):
                self.batches.put(batch)
        except Exception as exc:
            self.error = exc
        self.batches.put(None)

    def rows(self, count):
        """The next count rows, as (number, values, resumed)."""
        out = []
        while len(out) < count:
            batch = self.batches.get(timeout=WAIT)
            assert batch is not None, self.error
            out += [(int(n), row.tolist(), batch.resumed and i == 0)
                    for i, (n, row) in enumerate(zip(batch.numbers, batch.values))]
        return out

    def complete(self):
        """The first row that holds every value: on a real clock the first
        rows of a connection come an interval after it at the latest, with
        the values the server has not sent by then missing."""
        while True:
            [row] = self.rows(1)
            if np.isfinite(row[1]).all():
                return row

    def wait_for(self, words):
        """The next thing said that holds words (what was said before it is passed over)."""
        while True:
            kind, text = self.said.get(timeout=WAIT)
            if words in text:
                return kind, text

    def stop(self):
        self.stopped.set()
        self.thread.join(WAIT)
        assert not self.thread.is_alive()


def _plant():
    return Plant({"temp": 300.0, "pressure": 1e5, "flow": 2.0, "level": 0.5}).start()


@pytest.fixture(scope="module")
def plant():
    """A server the tests share: they set values, never statuses, and never stop it."""
    started = _plant()
    yield started
    started.close()


@pytest.fixture
def own_plant():
    started = _plant()
    yield started
    started.close()


@pytest.fixture
def tags(tmp_path):
    return _tags(tmp_path, [f"{c},ns=2;s={c}" for c in COLUMNS])


def _latest(source, column, value):
    got = source.latest().get(column)
    return got is not None and (got == value or (math.isnan(value) and math.isnan(got)))


def test_each_tick_takes_one_row_of_the_latest_values_and_it_is_scored(plant, tags, files):
    clock = Manual()
    source = OpcUaSource(plant.url, tags, 0.5, clock=clock, backoff=FAST)
    reading = Reading(source, COLUMNS)
    scorer = Scorer.load(files["model"])
    stream = scorer.stream()
    frame = files["frame"]
    try:
        assert reading.wait_for("anonymously")[0] == "warning"
        for k in range(4):
            for c in COLUMNS:
                plant.set(c, float(frame[c].iloc[k]))
            _until(lambda: all(_latest(source, c, float(frame[c].iloc[k])) for c in COLUMNS),
                   f"row {k}'s values reaching the client")
            clock.tick()
            [(number, values, resumed)] = reading.rows(1)
            assert number == k + 1 and not resumed
            assert values == [float(frame[c].iloc[k]) for c in COLUMNS]
            # Scored as the same row read from a file is.
            import pandas as pd

            got = stream.advance(pd.DataFrame([values], columns=COLUMNS))
            want = scorer.score(frame[COLUMNS].iloc[k:k + 1])
            np.testing.assert_allclose(got["q"], want["q"])
        assert reading.batches.empty()            # no row without a tick
    finally:
        reading.stop()
    assert not [t for t in threading.enumerate() if t.name == "kavelin-opcua"]


def test_a_bad_status_or_a_value_of_another_type_is_missing_and_said_once(own_plant, tags):
    plant = own_plant
    clock = Manual()
    source = OpcUaSource(plant.url, tags, 0.5, clock=clock, backoff=FAST)
    reading = Reading(source, COLUMNS)
    try:
        _until(lambda: _latest(source, "temp", 300.0), "the first values")
        for value, status, said in [(7.0, "BadSensorFailure", "reports status BadSensorFailure"),
                                    ("Open", None, "holds a String ('Open'), not a number"),
                                    (True, None, "holds a Boolean (true), not a number"),
                                    (float("inf"), None, "holds inf, not a finite number")]:
            plant.set("flow", value, status)
            kind, text = reading.wait_for(said)
            assert kind == "note" and "column 'flow' (node 'ns=2;s=flow')" in text
            _until(lambda: _latest(source, "flow", math.nan), "flow missing")
            for _ in range(2):                     # said once, however many rows
                clock.tick()
                [(_, values, _)] = reading.rows(1)
                assert math.isnan(values[2]) and values[0] == 300.0
        plant.set("flow", 2.5)
        _until(lambda: _latest(source, "flow", 2.5), "flow back")
        clock.tick()
        assert reading.rows(1)[0][1][2] == 2.5
        plant.set("flow", 1.0, "UncertainLastUsableValue")   # used, and said
        assert "its values are used as they are" in reading.wait_for("Uncertain")[1]
        _until(lambda: _latest(source, "flow", 1.0), "the uncertain value")
        clock.tick()
        assert reading.rows(1)[0][1][2] == 1.0
        assert reading.said.empty()                # each spell said once
    finally:
        reading.stop()


def test_a_lost_connection_is_tried_again_and_its_gap_has_no_rows(own_plant, tags):
    plant = own_plant
    clock = Manual()
    source = OpcUaSource(plant.url, tags, 0.5, clock=clock, backoff=FAST)
    reading = Reading(source, COLUMNS)
    try:
        _until(lambda: _latest(source, "temp", 300.0), "the first values")
        for number in (1, 2):
            clock.tick()
            assert reading.rows(1)[0][0] == number
        plant.stop()
        kind, text = reading.wait_for("lost the connection")
        assert kind == "warning" and "no rows until it is back" in text
        for _ in range(3):                         # the plant is down: no rows
            clock.tick()
        plant.values["temp"] = 310.0               # the server that comes back
        plant.start()
        _until(lambda: _latest(source, "temp", 310.0), "the values after the gap")
        clock.tick()
        [(number, values, resumed)] = reading.rows(1)
        assert (number, values[0], resumed) == (6, 310.0, True)
        kind, text = reading.wait_for("connected again")
        assert kind == "note" and text.endswith("intervals 3 to 5 have no rows")
        clock.tick()
        assert reading.rows(1)[0][::2] == (7, False)
    finally:
        reading.stop()


def test_a_server_back_that_refuses_is_said_once_and_tried_until_it_lets_in(tags):
    plant = Plant({c: 1.0 for c in COLUMNS}, user="operator", password="right").start()
    clock = Manual()
    source = OpcUaSource(plant.url, tags, 0.5, user="operator", password="right", clock=clock,
                         backoff=FAST)
    reading = Reading(source, COLUMNS)
    try:
        _until(lambda: _latest(source, "temp", 1.0), "the first values")
        plant.stop()
        reading.wait_for("lost the connection")
        plant.password = "changed"                 # the user's password changed meanwhile
        plant.start()
        kind, text = reading.wait_for("not connected again")
        assert kind == "warning" and "refused the connection: BadUserAccessDenied" in text
        plant.stop()
        plant.password, plant.values["temp"] = "right", 2.0
        plant.start()
        _until(lambda: _latest(source, "temp", 2.0), "the values after the gap")
        clock.tick()
        assert reading.rows(1)[0][1][0] == 2.0
        said = []
        while not reading.said.empty():
            said.append(reading.said.get()[1])
        assert len(said) == 1 and "connected again after" in said[0]   # refused: said once
    finally:
        reading.stop()
        plant.close()


def test_rows_come_at_the_interval_on_their_own(plant, tags):
    source = OpcUaSource(plant.url, tags, 0.05, backoff=FAST)
    reading = Reading(source, COLUMNS)
    try:
        rows = [reading.complete()] + reading.rows(4)
    finally:
        reading.stop()
    numbers = [r[0] for r in rows]
    assert numbers == sorted(set(numbers)) and numbers[0] >= 1
    assert all(r[1] == rows[0][1] and np.isfinite(r[1]).all() for r in rows)


class _Out:
    """Where the live loop writes its score lines: each write kept, in order."""

    def __init__(self):
        self.lines = queue.Queue()

    def write(self, data):
        for line in data.decode().splitlines():
            self.lines.put(line)

    def flush(self):
        pass


@pytest.mark.filterwarnings("ignore::kavelin_monitor.notices.KavelinWarning")  # a short fit's
def test_the_live_loop_scores_the_rows_and_a_model_in_time_begins_anew_after_a_gap(tmp_path):
    from kavelin_monitor import AutoencoderMonitor, live
    from plant import record

    frame = record()
    monitor = AutoencoderMonitor(hidden=(3, 2), epochs=3, batch_size=16, seed=2, lags=1,
                                 calibration=0.4).fit(frame)
    plant = Plant({c: float(frame[c].iloc[0]) for c in "abc"}).start()
    clock, out, said, stop = Manual(), _Out(), queue.Queue(), live.Stop()
    source = OpcUaSource(plant.url, _tags(tmp_path, ["a,ns=2;s=a", "b,ns=2;s=b", "c,ns=2;s=c"]),
                         0.5, clock=clock, backoff=FAST, note=said.put, warn=said.put)
    notes = queue.Queue()
    outcome = []
    running = threading.Thread(target=lambda: outcome.append(live.run(
        Scorer(monitor.model_), source, out=out, stop=stop, note=notes.put, warn=notes.put)))
    running.start()

    def row():
        line = out.lines.get(timeout=WAIT)
        return dict(zip(header, line.split(",")))

    def wait_said(words):
        while words not in render(said.get(timeout=WAIT)):
            pass

    try:
        _until(lambda: _latest(source, "a", float(frame["a"].iloc[0])), "the first values")
        clock.tick()
        header = out.lines.get(timeout=WAIT).split(",")
        assert header[:3] == ["sample", "time", "warmup"]
        assert row()["warmup"] == "true"             # a lag needs a row before it
        clock.tick()
        assert row()["warmup"] == "false"
        plant.stop()
        wait_said("lost the connection")
        plant.start()
        _until(lambda: not math.isnan(source.latest()["a"]), "the values after the gap")
        clock.tick()
        after = row()
        assert (after["sample"], after["warmup"]) == ("2", "true")
        assert "the rows after the gap begin anew" in notes.get(timeout=WAIT)
    finally:
        stop.set()
        running.join(WAIT)
        plant.close()
    assert outcome[0].tally.rows == 3 and outcome[0].name == plant.url


@pytest.mark.parametrize("lines, message", [
    (["temp,ns=2;s=temp", "pressure,ns=2;s=pressure", "flow,ns=2;s=flow", "level,ns=2;s=level",
      "lvl,ns=2;s=lvl"],
     "tags.csv: line 6 maps node 'ns=2;s=lvl' to column 'lvl', which the model does not have"),
    (["temp,ns=2;s=temp", "pressure,ns=2;s=pressure"],
     "tags.csv maps no node to the model's columns 'flow', 'level'"),
])
def test_a_tag_map_that_does_not_fit_the_model_is_refused_before_connecting(tmp_path, lines,
                                                                           message):
    # No server at all: the map is refused before any connection is tried.
    source = OpcUaSource("opc.tcp://127.0.0.1:9", _tags(tmp_path, lines), 0.1, **QUIET)
    with pytest.raises(DataError) as caught:
        next(source.batches(COLUMNS))
    assert str(caught.value).startswith(message.replace("tags.csv", str(tmp_path / "tags.csv")))


@pytest.mark.parametrize("text, message", [
    ("", "is empty"),
    ("tag,address\nflow,ns=2;s=flow\n", "line 1 is 'tag,address'; a tag map's header is "
                                        "'column,node'"),
    ("column,node\n", "has a header and no line"),
    ("column,node\nflow\n", "line 2 holds 1 field; each line is a column and its node"),
    ("column,node\nflow,\n", "line 2 holds 2 fields with one empty"),
    ("column,node\nflow,ns=2;s=a\n\nflow,ns=2;s=b\n",
     "line 4 maps column 'flow' again (line 2 maps it already)"),
    ("column,node\nflow,ns=2;x=flow\n", "line 2: column 'flow' names 'ns=2;x=flow', which is "
                                        "no node id"),
])
def test_a_tag_map_that_is_not_one_is_refused_naming_its_line(tmp_path, text, message):
    path = tmp_path / "tags.csv"
    path.write_text(text)
    with pytest.raises(DataError) as caught:
        read_tags(str(path))
    assert message in str(caught.value) and str(path) in str(caught.value)


def test_a_tag_map_reads_quoted_node_ids_and_a_byte_order_mark(tmp_path):
    path = tmp_path / "tags.csv"
    path.write_bytes('\ufeffColumn,Node\r\nflow,"ns=2;s=line 1,flow"\r\n'.encode())
    [tag] = read_tags(str(path)).tags
    assert (tag.column, tag.node, tag.line) == ("flow", "ns=2;s=line 1,flow", 2)
    with pytest.raises(ReadError, match="no such file"):
        read_tags(str(tmp_path / "none.csv"))


@pytest.mark.parametrize("node, message", [
    ("ns=2;s=flw", "line 4: column 'flow' names node 'ns=2;s=flw', which the server does not "
                   "have (BadNodeIdUnknown)"),
    ("ns=2;s=plant", "line 4: column 'flow' names node 'ns=2;s=plant', an Object, not a "
                     "variable"),
    ("nsu=urn:elsewhere;s=flow", "line 4: column 'flow' names 'nsu=urn:elsewhere;s=flow', "
                                 "whose namespace the server does not have"),
])
def test_a_node_the_server_lacks_is_refused_before_subscribing(plant, tmp_path, node, message):
    tags = _tags(tmp_path, ["temp,ns=2;s=temp", "pressure,ns=2;s=pressure", f"flow,{node}",
                            "level,nsu=urn:kavelin:test-plant;s=level"])
    source = OpcUaSource(plant.url, tags, 0.1, **QUIET)
    with pytest.raises(DataError) as caught:
        next(source.batches(COLUMNS))
    assert str(caught.value) == f"{tmp_path / 'tags.csv'}: {message} at {plant.url}"


def test_a_server_that_refuses_is_one_error_with_its_reason(tmp_path, tags):
    plant = Plant({c: 1.0 for c in COLUMNS}, user="operator", password="right").start()
    try:
        source = OpcUaSource(plant.url, tags, 0.1, user="operator", password="wrong", **QUIET)
        with pytest.raises(SourceError) as caught:
            next(source.batches(COLUMNS))
        assert str(caught.value) == (f"{plant.url} refused the connection: BadUserAccessDenied "
                                     "(User does not have permission to perform the requested "
                                     "operation)")
        # The right password lets it in; a password without encryption is warned of.
        source = OpcUaSource(plant.url, tags, 0.05, user="operator", password="right")
        reading = Reading(source, COLUMNS)
        try:
            assert reading.complete()[1] == [1.0] * 4
            assert "no security:" in reading.wait_for("password")[1]
        finally:
            reading.stop()
        url = plant.url
    finally:
        plant.close()
    with pytest.raises(SourceError, match=f"^cannot connect to {url}: connection refused$"):
        next(OpcUaSource(url, tags, 0.1, **QUIET).batches(COLUMNS))


def _certificate(tmp_path, name, uri, server):
    import asyncio

    from asyncua.crypto.cert_gen import setup_self_signed_certificate
    from cryptography.x509.oid import ExtendedKeyUsageOID

    key, cert = tmp_path / f"{name}.pem", tmp_path / f"{name}.der"
    use = [ExtendedKeyUsageOID.SERVER_AUTH if server else ExtendedKeyUsageOID.CLIENT_AUTH]
    asyncio.run(setup_self_signed_certificate(key, cert, uri, "localhost", use, {}))
    return str(cert), str(key)


def test_a_signed_and_encrypted_session_with_the_servers_own_certificate(tmp_path, tags):
    server_cert, server_key = _certificate(tmp_path, "server", "urn:kavelin:test-plant", True)
    client_cert, client_key = _certificate(tmp_path, "client", "urn:kavelin:monitor", False)
    other_cert, _ = _certificate(tmp_path, "other", "urn:kavelin:other", True)
    plant = Plant({c: 2.0 for c in COLUMNS}, user="operator", password="right",
                  certificate=server_cert, private_key=server_key).start()
    try:
        policy, mode = parse_security("basic256sha256,signandencrypt")
        secure = Security(policy, mode, client_cert, client_key, server_cert)
        source = OpcUaSource(plant.url, tags, 0.05, user="operator", password="right",
                             security=secure)
        reading = Reading(source, COLUMNS)
        try:
            assert reading.complete()[1] == [2.0] * 4
        finally:
            reading.stop()
        assert reading.said.empty()                 # nothing to warn of
        pinned = Security(policy, mode, client_cert, client_key, other_cert)
        with pytest.raises(SourceError, match="presents a certificate other than "
                                              f"server_certificate={other_cert}"):
            next(OpcUaSource(plant.url, tags, 0.05, user="operator", password="right",
                             security=pinned, **QUIET).batches(COLUMNS))
        unpinned = Security(policy, mode, client_cert, client_key)
        reading = Reading(OpcUaSource(plant.url, tags, 0.05, user="operator",
                                      password="right", security=unpinned), COLUMNS)
        try:
            reading.rows(1)
            assert "unchecked" in reading.wait_for("certificate")[1]
        finally:
            reading.stop()
    finally:
        plant.close()


@pytest.mark.parametrize("call, message", [
    (lambda t: OpcUaSource("opc.tcp://operator:secret@plant:4840", t),
     "a user or password in the address can be read by anyone on this machine"),
    (lambda t: OpcUaSource("http://plant:4840", t), "is no server address"),
    (lambda t: OpcUaSource("opc.tcp://plant:4840", t, 0), "interval is a number of seconds "
                                                          "above 0, not 0"),
    (lambda t: OpcUaSource("opc.tcp://plant:4840", t, user="operator"), "a user needs a password"),
    (lambda t: parse_security("Basic128,Sign"), "security takes POLICY,MODE"),
])
def test_settings_that_cannot_be_used_are_refused(tags, call, message):
    with pytest.raises(ParameterError, match=message):
        call(tags)


def test_a_password_file_that_others_can_read_is_warned_of(tmp_path):
    path = tmp_path / "password"
    path.write_text("s3cret\n")
    path.chmod(0o600)
    said = []
    assert read_password(str(path), said.append) == "s3cret" and said == []
    path.chmod(0o644)
    assert read_password(str(path), said.append) == "s3cret"
    assert said == [f"the password file {path} can be read by others than its owner (mode "
                    f"644); chmod 600 {path}"]
    path.write_text("\n")
    with pytest.raises(ReadError, match="holds no password"):
        read_password(str(path), said.append)


# ---------------------------------------------------------------- the command


def _score(model, url, tags, *extra, env=None):
    import os
    import subprocess
    import sys

    return subprocess.Popen([sys.executable, "-m", "kavelin_monitor", "score", str(model), url,
                             "--tags", str(tags), "--follow", *extra],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0,
                            env=dict(os.environ, **(env or {})))


class Lines:
    """A child's stream read line by line as the lines come."""

    def __init__(self, stream):
        self.stream, self.seen = stream, []

    def next(self):
        import select

        ready, _, _ = select.select([self.stream], [], [], WAIT)
        assert ready, f"no line came after {self.seen[-3:]}"
        line = self.stream.readline().decode()
        assert line, f"the stream ended after {self.seen[-3:]}"
        self.seen.append(line)
        return line

    def until(self, words):
        while True:
            line = self.next()
            if words in line:
                return line


@pytest.fixture
def tag_file(tmp_path):
    path = tmp_path / "tags.csv"
    path.write_text("column,node\n" + "".join(f"{c},ns=2;s={c}\n" for c in COLUMNS))
    return path


def test_the_command_scores_the_servers_rows_through_a_gap_and_ends_with_the_summary(
        own_plant, files, tag_file, tmp_path):
    # A few seconds: the command's start (its imports) and a server started twice.
    import pandas as pd

    plant, frame = own_plant, files["frame"]
    for c in COLUMNS:
        plant.set(c, float(frame[c].iloc[0]))
    child = _score(files["model"], plant.url, tag_file, "--interval", "0.05")
    out, err = Lines(child.stdout), Lines(child.stderr)
    try:
        assert "connecting anonymously" in err.until("anonymously")
        assert out.next().startswith("sample,time,missing,error_temp")
        first = out.next().split(",")
        assert first[0] == "0" and first[1].strip('"').endswith("+00:00")
        # The first rows come an interval after connecting at the latest,
        # without the values the server has not sent by then.
        while first[2] != "0":
            first = out.next().split(",")
        # A bad status: the row is still scored, with one value missing.
        plant.set("flow", 0.0, "BadCommunicationError")
        assert "column 'flow' (node 'ns=2;s=flow') reports status BadCommunicationError" in \
            err.until("flow")
        before = out.until(",1,").split(",")          # sample, time, missing 1
        assert before[2] == "1"
        plant.set("flow", float(frame["flow"].iloc[0]))
        while (row := out.next().split(","))[2] != "0":
            pass
        plant.stop()
        assert "no rows until it is back" in err.until("lost the connection")
        plant.start()
        assert "connected again after" in err.until("connected again")
        # The rows go on after the gap: its stamps jump (the restarted server
        # alone takes longer than three intervals to start).
        last = pd.Timestamp(row[1].strip('"'))
        while True:
            row = out.next().split(",")
            stamp = pd.Timestamp(row[1].strip('"'))
            if stamp - last > pd.Timedelta(seconds=0.15):
                break
            last = stamp
        child.send_signal(__import__("signal").SIGTERM)
        assert child.wait(WAIT) == 0
        rest = child.stderr.read().decode()
    finally:
        child.kill()
    samples = int(row[0]) + 1 + child.stdout.read().decode().count("\n")
    assert f"{samples} samples of {plant.url}" in rest


def test_the_command_refuses_a_server_it_cannot_use_in_one_line(files, tag_file, tmp_path,
                                                               capsys, monkeypatch):
    from kavelin_monitor.cli import score

    plant = Plant({c: 1.0 for c in COLUMNS}, user="operator", password="right").start()
    try:
        monkeypatch.setenv("KAVELIN_OPCUA_PASSWORD", "wrong")
        argv = [str(files["model"]), plant.url, "--tags", str(tag_file), "--follow"]
        assert score.main(argv + ["--user", "operator"]) == 2
        err = capsys.readouterr().err.splitlines()
        assert err[-1] == (f"kavelin-score: error: {plant.url} refused the connection: "
                           "BadUserAccessDenied (User does not have permission to perform the "
                           "requested operation)")
        assert sum("error:" in line for line in err) == 1
        # A node the server lacks, with the right password from a file.
        password = tmp_path / "password"
        password.write_text("right\n")
        password.chmod(0o600)
        tag_file.write_text(tag_file.read_text().replace("ns=2;s=level", "ns=2;s=lvl"))
        assert score.main(argv + ["--user", "operator", "--password-file", str(password)]) == 2
        assert capsys.readouterr().err.splitlines()[-1] == (
            f"kavelin-score: error: {tag_file}: line 5: column 'level' names node 'ns=2;s=lvl', "
            f"which the server does not have (BadNodeIdUnknown) at {plant.url}")
        url = plant.url
    finally:
        plant.close()
    tag_file.write_text(tag_file.read_text().replace("level,", "lvl,"))
    # The map's columns are checked before any connection, and before the
    # model's notes.
    assert score.main(argv) == 2
    assert capsys.readouterr().err == (
        f"kavelin-score: error: {tag_file}: line 5 maps node 'ns=2;s=lvl' to column 'lvl', "
        f"which the model does not have (did you mean 'level'?)\n")
    tag_file.write_text(tag_file.read_text().replace("lvl,", "level,"))
    assert score.main(argv) == 2
    assert capsys.readouterr().err.splitlines()[-1] == (
        f"kavelin-score: error: cannot connect to {url}: connection refused")


@pytest.mark.parametrize("extra, message", [
    (["--follow", "--interval", "0"], "--interval needs a number of seconds above 0, not '0'"),
    ([], "{url} is a server whose values are followed as they change: give --follow"),
    (["--follow", "--user", "operator"],
     "--user operator needs a password: set KAVELIN_OPCUA_PASSWORD or give --password-file"),
    (["--follow", "--password-file", "p"], "--password-file is the password of --user"),
    (["--follow", "--security", "Basic256Sha256,Sign"],
     "--security needs this client's --certificate and --private-key"),
    (["--follow", "--server-certificate", "s.der"],
     "--server-certificate is for a secured connection: give --security POLICY,MODE"),
    (["--follow", "--security", "Basic256,Sign"], "--security takes POLICY,MODE"),
    (["--follow", "--index-column", "flow"], "--index-column flow: the rows' stamps of an "
                                             "{url} source go to that column, which is one "
                                             "of the model's"),
])
def test_the_command_refuses_options_that_cannot_be_used(files, tag_file, capsys, monkeypatch,
                                                         extra, message):
    from kavelin_monitor.cli import score

    monkeypatch.delenv("KAVELIN_OPCUA_PASSWORD", raising=False)
    url = "opc.tcp://127.0.0.1:9"
    assert score.main([str(files["model"]), url, "--tags", str(tag_file), *extra]) == 2
    err = capsys.readouterr().err
    assert err.startswith("kavelin-score: error: " + message.format(url=url)), err
    assert err.count("\n") == 1


@pytest.mark.parametrize("argv, message", [
    (lambda f, t: [f["model"], "opc.tcp://127.0.0.1:9", "--follow"],
     "opc.tcp://127.0.0.1:9 needs --tags TAGS.csv"),
    (lambda f, t: [f["model"], f["data"], "--follow", "--tags", t],
     "--tags is for an OPC UA server: NEW is then opc.tcp://HOST:PORT"),
    (lambda f, t: [f["model"], "opc.tcp://operator:secret@127.0.0.1:9", "--follow", "--tags", t],
     "opc.tcp://127.0.0.1: a user or password in the address can be read by anyone on this "
     "machine; give --user and the password in KAVELIN_OPCUA_PASSWORD or --password-file"),
])
def test_the_command_refuses_a_source_given_half(files, tag_file, capsys, argv, message):
    from kavelin_monitor.cli import score

    assert score.main([str(a) for a in argv(files, tag_file)]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"kavelin-score: error: {message}") and err.count("\n") == 1, err


def test_the_command_names_the_extra_to_install_before_any_work(files, tag_file, capsys,
                                                                monkeypatch, tmp_path):
    import sys

    from kavelin_monitor.cli import score

    monkeypatch.setitem(sys.modules, "asyncua", None)      # as if it were not installed
    monkeypatch.setattr(score.Scorer, "load", None)        # nor any scoring
    out = tmp_path / "scores.csv"
    assert score.main([str(files["model"]), "opc.tcp://127.0.0.1:9", "--tags", str(tag_file),
                       "--follow", "--out", str(out)]) == 2
    err = capsys.readouterr().err
    assert err.startswith("kavelin-score: error: an opc.tcp:// source needs asyncua, which "
                          "cannot be imported") and err.count("\n") == 1
    assert err.rstrip().endswith("pip install 'kavelin[opcua]'")
    assert not out.exists()
