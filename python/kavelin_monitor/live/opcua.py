"""A plant's OPC UA server as a live source: the nodes of a tag map
subscribed to, and one row taken every interval from the latest value of
each.

    tags = read_tags("tags.csv")                 # column,node: flow,ns=2;s=flow
    source = OpcUaSource("opc.tcp://plant:4840", tags, interval=1.0,
                         user="monitor", password=password, note=print, warn=print)
    for batch in source.batches(["flow", "temp"], stop):
        batch.values, batch.numbers, batch.stamps   # the rows taken since the last batch

    live.run(scorer, source, out=sys.stdout.buffer)  # or scored as a live source (rows())

Before the first row the tag map is checked against the columns asked for
(each mapped once, none the caller lacks), the server is connected, and
every node is looked up (it exists and is a variable); a failure is one
error that names the file's line, the column and the node, or the server's
own reason for refusing the connection. Then:

- a value whose status is bad is missing (NaN); a value that is no number
  (a text, a boolean, an array, no value at all) or not finite is missing
  too; each is said once per column until the column reads a good number
  again. An uncertain value is used, and said.
- A lost connection is said in one line and tried again with back-off (the
  first retry after backoff[0] seconds, doubling up to backoff[1]). No rows
  are taken while it is down: a row's number counts the intervals since the
  first row, so the numbers (and the stamps) skip the gap, the first batch
  after it has ``resumed`` set, and a line says how long it was.
- Each row is stamped with the time it was taken (UTC, to the millisecond).

The client (asyncua) runs in an event loop on a thread of its own;
:meth:`OpcUaSource.batches` is an ordinary iterator that waits on it, so
the rest of the package stays synchronous.
"""

from __future__ import annotations

import asyncio
import contextlib
import csv
import math
import queue
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

import numpy as np

from ..errors import (DataError, KavelinError, ParameterError, ReadError,
                      SourceError, reading_file, setting)
from ..hints import did_you_mean, quoted
from ..notices import Sink, python_warning
from ..rows import Rows, Wanted
from .secretfile import read_secret

if TYPE_CHECKING:
    from asyncua import ua
    from asyncua.client.client import Client

    from ..network import Matrix

SCHEME = "opc.tcp"
# The column of the rows' stamps, unless the caller names another.
INDEX = "time"
# Seconds each request to the server waits for its answer.
TIMEOUT = 4.0
# Seconds before the first try to connect again after a lost connection, and
# the longest wait between two tries (each wait doubles the one before).
BACKOFF = (1.0, 30.0)
# The password of --user when no file is given.
PASSWORD_VARIABLE = "KAVELIN_OPCUA_PASSWORD"
POLICIES = ("Basic256Sha256", "Aes128Sha256RsaOaep", "Aes256Sha256RsaPss")
MODES = ("Sign", "SignAndEncrypt")
# The longest wait of batches() on the client before it asks stop() again.
WAKE = 0.1


def is_address(text: str) -> bool:
    """Whether a source names an OPC UA server (opc.tcp://HOST:PORT)."""
    return text.lower().startswith(SCHEME + "://")


def check_address(url: str) -> str:
    """url as a server's address, checked: opc.tcp://HOST[:PORT][/PATH],
    with no user or password in it (they would be seen by anyone who can
    list the machine's processes)."""
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError as exc:
        raise ParameterError(f"'{url}' is no server address: {exc}") from None
    if parts.scheme.lower() != SCHEME or not parts.hostname:
        raise ParameterError(f"'{url}' is no server address: give {SCHEME}://HOST:PORT")
    if parts.username is not None or parts.password is not None:
        raise ParameterError(f"{SCHEME}://{parts.hostname}: a user or password in the address "
                             f"can be read by anyone on this machine; give "
                             f"{setting('user')} and the password in "
                             f"{PASSWORD_VARIABLE} or {setting('password-file')}")
    if port == 0:
        raise ParameterError(f"'{url}' is no server address: port 0")
    return url


# ---------------------------------------------------------------- the tag map

@dataclass(frozen=True)
class Tag:
    """A line of a tag map: the column its values go to, the node they come
    from (as written: ns=2;s=flow, i=2258, nsu=URI;s=flow), the line."""
    column: str
    node: str
    line: int


@dataclass(frozen=True)
class TagMap:
    """The tags of a file, in its order."""
    path: str
    tags: tuple[Tag, ...]

    def for_columns(self, columns: Sequence[str], optional: Sequence[str] = ()) -> list[Tag]:
        """The tags of columns, in their order, then those of the optional
        columns the map names; DataError for a tag whose column is neither,
        and for a column no tag maps."""
        by_column = {t.column: t for t in self.tags}
        extra = [t for t in self.tags if t.column not in columns and t.column not in optional]
        if extra:
            t = extra[0]
            others = [c for c in columns if c not in by_column]
            more = f" (and {len(extra) - 1} more such lines)" if len(extra) > 1 else ""
            raise DataError(f"{self.path}: line {t.line} maps node '{t.node}' to column "
                            f"'{t.column}', which the model does not have"
                            f"{did_you_mean(t.column, others or list(columns))}{more}")
        unmapped = [c for c in columns if c not in by_column]
        if unmapped:
            raise DataError(f"{self.path} maps no node to the model's "
                            + (f"column '{unmapped[0]}'" if len(unmapped) == 1
                               else f"columns {quoted(unmapped, [])}"))
        return [by_column[c] for c in [*columns, *(o for o in optional if o in by_column)]]


def read_tags(path: str) -> TagMap:
    """The tag map in the CSV file at path: a header `column,node`, then a
    line per column. Refused in one line naming the file and line: another
    header, a line without both fields, a column mapped twice, a node that
    is no node id."""
    try:
        with (reading_file(f"the tag map {path}", text="UTF-8 text"),
              open(path, encoding="utf-8-sig", newline="") as handle):
            lines = list(csv.reader(handle))
    except csv.Error as exc:
        raise DataError(f"cannot read the tag map {path}: {exc}") from None
    numbered = [(n, [cell.strip() for cell in fields]) for n, fields in enumerate(lines, 1)
                if any(cell.strip() for cell in fields)]
    if not numbered:
        raise DataError(f"the tag map {path} is empty: it needs the header 'column,node' and "
                        "a line per column")
    first, header = numbered[0]
    if [h.lower() for h in header] != ["column", "node"]:
        raise DataError(f"{path}: line {first} is {','.join(header)!r}; a tag map's header is "
                        "'column,node'")
    tags: list[Tag] = []
    seen: dict[str, int] = {}
    for line, fields in numbered[1:]:
        if len(fields) != 2 or not all(fields):
            raise DataError(f"{path}: line {line} holds {len(fields)} "
                            f"field{'s' if len(fields) != 1 else ''}"
                            + (" with one empty" if len(fields) == 2 else "")
                            + "; each line is a column and its node, such as flow,ns=2;s=flow")
        column, node = fields
        if column in seen:
            raise DataError(f"{path}: line {line} maps column '{column}' again (line "
                            f"{seen[column]} maps it already)")
        problem = _node_id_problem(node)
        if problem is not None:
            raise DataError(f"{path}: line {line}: column '{column}' names '{node}', which is "
                            f"no node id ({problem}); write one as ns=2;s=flow or i=2258")
        seen[column] = line
        tags.append(Tag(column, node, line))
    if not tags:
        raise DataError(f"the tag map {path} has a header and no line: it needs a line per "
                        "column, such as flow,ns=2;s=flow")
    return TagMap(path, tuple(tags))


def _node_id_problem(text: str) -> str | None:
    from asyncua import ua
    from asyncua.ua.uaerrors import UaStringParsingError

    try:
        ua.NodeId.from_string(text)
    except UaStringParsingError as exc:
        cause = exc.args[1] if len(exc.args) > 1 else None
        return str(cause) if cause is not None else "its identifier is missing"
    return None


# ---------------------------------------------------------------- security

@dataclass(frozen=True)
class Security:
    """A signed (and encrypted) connection: the policy and mode the server
    offers, this client's certificate and private key (PEM or DER files),
    and the server's certificate, which the server must present (without it
    the one the server sends is taken unchecked)."""
    policy: str
    mode: str
    certificate: str
    private_key: str
    server_certificate: str | None = None

    def __post_init__(self) -> None:
        if self.policy not in POLICIES or self.mode not in MODES:
            raise ParameterError(f"{setting('security')} takes POLICY,MODE with a policy of "
                                 f"{', '.join(POLICIES)} and a mode of {' or '.join(MODES)}, "
                                 f"not '{self.policy},{self.mode}'", parameter="security")


def parse_security(text: str) -> tuple[str, str]:
    """'Basic256Sha256,SignAndEncrypt' as (policy, mode), checked."""
    parts = [p.strip() for p in text.split(",")]
    policy = {p.lower(): p for p in POLICIES}.get(parts[0].lower(), parts[0])
    mode = {m.lower(): m for m in MODES}.get(parts[-1].lower(), parts[-1]) if parts else ""
    if len(parts) != 2 or policy not in POLICIES or mode not in MODES:
        raise ParameterError(f"{setting('security')} takes POLICY,MODE with a policy of "
                             f"{', '.join(POLICIES)} and a mode of {' or '.join(MODES)}, such "
                             f"as Basic256Sha256,SignAndEncrypt; not '{text}'",
                             parameter="security")
    return policy, mode


def read_password(path: str, warn: Sink) -> str:
    """The password on the first line of the file at path; a file that
    others than its owner may read is warned of."""
    return read_secret(path, "password", warn, strip="\r\n")


# ---------------------------------------------------------------- when rows are taken

class Interval:
    """A row every `seconds`, on a schedule fixed at the first row: row k
    is taken at start + k × seconds. A row that comes too late for its time
    (the machine was busy for longer than an interval) is taken at the
    latest time due, the ones before it skipped; after a gap (resume) the
    next row is the next one due."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self._start: float | None = None
        self._last = 0

    def bind(self, loop: asyncio.AbstractEventLoop) -> None:
        pass

    async def next(self) -> int:
        now = time.monotonic()
        if self._start is None:
            self._start = now
        due = max(self._last + 1, math.floor((now - self._start) / self.seconds))
        await asyncio.sleep(max(0.0, self._start + due * self.seconds - time.monotonic()))
        self._last = due
        return due

    def resume(self) -> None:
        if self._start is not None:
            self._last = max(self._last,
                             math.floor((time.monotonic() - self._start) / self.seconds))


class Manual:
    """A row each time tick() is called, from any thread: for a caller that
    decides itself when a row is taken. Ticks that come faster than rows are
    taken make one row; ticks that come while no row can be taken (the
    connection is down) are counted and skipped."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._count = 0
        self._last = 0
        self._loop: asyncio.AbstractEventLoop | None = None
        self._event: asyncio.Event | None = None

    def bind(self, loop: asyncio.AbstractEventLoop) -> None:
        with self._lock:
            self._loop, self._event = loop, asyncio.Event()

    def tick(self) -> None:
        with self._lock:
            self._count += 1
            if self._loop is not None and self._event is not None:
                self._loop.call_soon_threadsafe(self._event.set)

    async def next(self) -> int:
        assert self._event is not None
        while True:
            with self._lock:
                if self._count > self._last:
                    self._last = self._count
                    return self._count
                self._event.clear()
            await self._event.wait()

    def resume(self) -> None:
        with self._lock:
            self._last = self._count


Clock = Interval | Manual


# ---------------------------------------------------------------- rows

@dataclass(frozen=True)
class Batch:
    """Rows taken from a server: values (rows × columns, NaN where a value
    is missing), each row's number (the intervals since the first row, so
    that a gap shows as numbers skipped) and stamp (UTC, datetime64[ms]);
    resumed: the first rows after the connection came back."""
    values: Matrix
    columns: list[str]
    numbers: Any
    stamps: Any
    resumed: bool = False

    def __len__(self) -> int:
        return int(self.values.shape[0])


@dataclass(frozen=True)
class _Row:
    number: int
    stamp: np.datetime64
    values: Matrix
    resumed: bool


@dataclass(frozen=True)
class _Note:
    text: str
    warning: bool = False


@dataclass(frozen=True)
class _End:
    error: BaseException | None = None


@dataclass
class _Latest:
    """The latest value of each column and what is wrong with it, if
    anything (said once per spell)."""
    columns: list[str]
    values: Any = None
    received: Any = None
    problems: list[str | None] = field(default_factory=list)

    def __post_init__(self) -> None:
        self.values = np.full(len(self.columns), np.nan)
        self.received = np.zeros(len(self.columns), dtype=bool)
        self.problems = [None] * len(self.columns)

    def clear(self) -> None:
        """A new connection: nothing known yet."""
        self.values[:] = np.nan
        self.received[:] = False


def reading(value: Any) -> tuple[float, str | None]:
    """A DataValue as (the number, why it is missing or uncertain: None
    for a good number)."""
    status = value.StatusCode
    if status is not None and status.is_bad():
        return math.nan, f"reports status {status.name}: read as missing"
    variant = value.Value
    held = None if variant is None else variant.Value
    kind = "value" if variant is None else variant.VariantType.name
    number = math.nan
    problem: str | None = None
    if held is None:
        problem = "holds no value"
    elif isinstance(held, (bool, np.bool_)):
        problem = f"holds a Boolean ({str(held).lower()}), not a number"
    elif isinstance(held, (int, float, np.integer, np.floating)):
        number = float(held)
        if not math.isfinite(number):
            number, problem = math.nan, f"holds {number}, not a finite number"
    elif isinstance(held, (list, tuple, np.ndarray)):
        problem = f"holds an array of {len(held)} {kind}, not a number"
    else:
        shown = repr(held) if len(repr(held)) <= 40 else repr(held)[:37] + "..."
        problem = f"holds a {kind} ({shown}), not a number"
    if problem is not None:
        problem += ": read as missing"
    if problem is None and status is not None and status.is_uncertain():
        problem = f"reports status {status.name}: its values are used as they are"
    return number, problem


class OpcUaSource:
    """The rows of a tag map's nodes on an OPC UA server, one every
    interval seconds (see the module's text). user and password log in
    (anonymous without; that is warned of); security signs and encrypts
    the connection; clock decides when rows are taken (default: an
    Interval of interval seconds)."""

    def __init__(self, url: str, tags: TagMap, interval: float = 1.0, *,
                 user: str | None = None, password: str | None = None,
                 security: Security | None = None, timeout: float = TIMEOUT,
                 backoff: tuple[float, float] = BACKOFF, clock: Clock | None = None,
                 note: Sink = python_warning, warn: Sink = python_warning) -> None:
        self.url = check_address(url)
        self.name = url
        if not (isinstance(interval, (int, float)) and math.isfinite(interval)
                and interval > 0):
            raise ParameterError(f"{setting('interval')} is a number of seconds above 0, not "
                                 f"{interval!r}", parameter="interval")
        if (user is None) != (password is None):
            raise ParameterError(f"a user needs a password, and a password a user: give "
                                 f"{setting('user')} with the password", parameter="user")
        if not (0 < backoff[0] <= backoff[1]):
            raise ParameterError(f"backoff {backoff!r}: the first wait above 0 and no longer "
                                 "than the longest", parameter="backoff")
        self.tags, self.interval = tags, float(interval)
        self.user, self._password, self.security = user, password, security
        self.timeout, self.backoff = timeout, backoff
        self.clock: Clock = clock if clock is not None else Interval(self.interval)
        self.note, self.warn = note, warn
        self._events: queue.SimpleQueue[_Row | _Note | _End] = queue.SimpleQueue()
        self._thread: threading.Thread | None = None
        self._lock = threading.Lock()
        self._closing = False
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop_event: asyncio.Event | None = None
        self._latest: _Latest | None = None
        self._up = False                 # connected once: later failures are tried again
        self._gap: tuple[float, str] | None = None    # down since (monotonic), and why
        self._number = 0                 # the last row's number

    # -- the caller's side

    def rows(self, wanted: Wanted, stop: Callable[[], bool] = lambda: False) -> Iterator[Rows]:
        """The batches as the live loop reads a source's (see live.run): the
        wanted columns, the stamps as the index column's labels (wanted's,
        else INDEX), each row numbered by its interval; the first rows after
        a gap begin a new stretch of the record (Rows.restart)."""
        if wanted.columns is None:
            raise DataError(f"a model file that names no columns cannot be fed from "
                            f"{self.name}: its tag map maps columns by name")
        columns = list(wanted.columns)
        index = wanted.index or INDEX
        for batch in self.batches(columns, stop, optional=wanted.extra):
            at = {c: j for j, c in enumerate(batch.columns)}
            yield Rows(np.ascontiguousarray(batch.values[:, :len(columns)]), columns,
                       batch.numbers, np.array(stamp_texts(batch.stamps)), index,
                       extra={c: batch.values[:, at[c]] for c in batch.columns[len(columns):]},
                       unit="interval", restart=batch.resumed)

    def batches(self, columns: Sequence[str], stop: Callable[[], bool] = lambda: False, *,
                optional: Sequence[str] = ()) -> Iterator[Batch]:
        """The rows of columns (and of the optional columns the tag map
        names, after them) as they are taken, until stop() is true; the tag
        map is checked and the server connected first (DataError,
        SourceError). A batch holds the rows taken since the last one."""
        tags = self.tags.for_columns(columns, optional)
        columns = [t.column for t in tags]
        self._start(tags)
        try:
            while True:
                try:
                    events = [self._events.get(timeout=WAKE)]
                except queue.Empty:
                    if stop():
                        return
                    continue
                with contextlib.suppress(queue.Empty):
                    while True:
                        events.append(self._events.get_nowait())
                rows: list[_Row] = []
                for event in events:
                    if isinstance(event, _Row) and not (event.resumed and rows):
                        rows.append(event)
                        continue
                    if rows:
                        yield _batch(rows, columns)
                        rows = []
                    if isinstance(event, _Row):
                        rows.append(event)
                    elif isinstance(event, _Note):
                        (self.warn if event.warning else self.note)(event.text)
                    else:
                        if event.error is not None:
                            raise event.error
                        return
                if rows:
                    yield _batch(rows, columns)
                if stop():
                    return
        finally:
            self.close()

    def latest(self) -> dict[str, float]:
        """The latest value of each column as known now (NaN: none yet,
        missing, or the connection is down)."""
        latest = self._latest
        if latest is None:
            return {}
        with self._lock:
            return dict(zip(latest.columns, latest.values.tolist()))

    def close(self) -> None:
        """Disconnect and end the client's thread (waiting for it at most a
        request's timeout)."""
        with self._lock:
            self._closing = True
            if self._loop is not None and self._stop_event is not None:
                with contextlib.suppress(RuntimeError):  # the loop has ended
                    self._loop.call_soon_threadsafe(self._stop_event.set)
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(self.timeout + 1.0)

    def _start(self, tags: list[Tag]) -> None:
        if self._thread is not None:
            raise RuntimeError("an OpcUaSource is read once")
        self._latest = _Latest([t.column for t in tags])
        self._thread = threading.Thread(target=self._run, args=(tags,), daemon=True,
                                        name="kavelin-opcua")
        self._thread.start()

    def _run(self, tags: list[Tag]) -> None:
        try:
            asyncio.run(self._session(tags))
        except BaseException as exc:  # never lost: the caller raises it
            self._events.put(_End(exc))
        else:
            self._events.put(_End())

    # -- the client's side (its event loop's thread)

    async def _session(self, tags: list[Tag]) -> None:
        stopping = asyncio.Event()
        with self._lock:
            self._loop, self._stop_event = asyncio.get_running_loop(), stopping
            if self._closing:
                return
        self.clock.bind(asyncio.get_running_loop())
        self._say_security()
        delay = self.backoff[0]
        said: str | None = None          # why the tries after a loss fail, once said
        while not stopping.is_set():
            client = self._client()
            first = not self._up
            refused: KavelinError | None = None
            try:
                await self._connect(client)
                nodes = await self._nodes(client, tags, check=first)
                lost = await self._follow(client, tags, nodes, stopping)
            except KavelinError as exc:
                if first:
                    raise
                lost, refused = None, exc
            except Exception as exc:  # the connection's fault, not ours
                if first:
                    raise self._refused(exc) from None
                lost = None
                if isinstance(exc, _status_error()):
                    refused = self._refused(exc)
            finally:
                await self._disconnect(client)
            if stopping.is_set():
                return
            # A server that is back but refuses (a certificate or a user no
            # longer valid) will not change its mind by itself: said once.
            if refused is not None and refused.message != said:
                said = refused.message
                self._events.put(_Note(f"not connected again: {said}; trying again after "
                                       f"{_seconds(delay)}, doubling up to every "
                                       f"{_seconds(self.backoff[1])}", warning=True))
            if lost is not None:
                said = None
            if lost is not None:
                # Tried again at once: a short break is over soonest so.
                delay = self.backoff[0]
                if self._gap is None:
                    self._gap = (time.monotonic(), lost)
                    self._events.put(_Note(
                        f"{self.name}: lost the connection ({lost}); no rows until it is back, "
                        f"trying again at once, then after {_seconds(delay)}, doubling up to "
                        f"every {_seconds(self.backoff[1])}", warning=True))
                continue
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(stopping.wait(), delay)
            delay = min(delay * 2, self.backoff[1])

    def _say_security(self) -> None:
        if self.user is None:
            self._events.put(_Note(
                f"{self.name}: connecting anonymously: the server lets anyone read these "
                f"tags, or will refuse; give {setting('user')} where it has users",
                warning=True))
        if self.security is None:
            if self.user is not None:
                self._events.put(_Note(
                    f"{self.name}: no {setting('security')}: the password is sent as the "
                    "server's user policy allows, perhaps as plain text, and the values "
                    "unsigned", warning=True))
        elif self.security.server_certificate is None:
            self._events.put(_Note(
                f"{self.name}: the server's certificate is taken as the server sends it, "
                f"unchecked; give {setting('server-certificate')} to require its own",
                warning=True))

    def _client(self) -> Client:
        from asyncua.client.client import Client

        watchdog = min(1.0, max(self.interval, 0.05))
        client = Client(self.url, timeout=self.timeout, watchdog_intervall=watchdog)
        client.name = client.description = "kavelin-score"
        if self.user is not None and self._password is not None:
            client.set_user(self.user)
            client.set_password(self._password)
        return client

    async def _connect(self, client: Client) -> None:
        if self.security is not None:
            await self._secure(client, self.security)
        await asyncio.wait_for(client.connect(), self.timeout * 2)

    async def _secure(self, client: Client, security: Security) -> None:
        from asyncua import ua
        from asyncua.crypto import security_policies, uacrypto
        from cryptography import x509

        try:
            certificate = await uacrypto.load_certificate(security.certificate)
            await uacrypto.load_private_key(security.private_key)
            pinned = (None if security.server_certificate is None else _der(
                await uacrypto.load_certificate(security.server_certificate)))
        except FileNotFoundError as exc:
            raise ReadError(f"cannot read {exc.filename}: no such file") from None
        except (ValueError, TypeError, OSError) as exc:
            raise ReadError(f"cannot read the certificates or the key ({exc})") from None
        # The server checks that this client's description names the URI
        # its certificate holds.
        with contextlib.suppress(x509.ExtensionNotFound):
            san = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName)
            uris = san.value.get_values_for_type(x509.UniformResourceIdentifier)
            if uris:
                client.application_uri = uris[0]
        policy = getattr(security_policies, f"SecurityPolicy{security.policy}")
        mode = getattr(ua.MessageSecurityMode, security.mode)
        # The endpoints (and the certificate the server signs with) are asked
        # for over a channel without security, as every client does; the
        # certificate it sends must be the one given, when one is.
        endpoints = await asyncio.wait_for(client.connect_and_get_server_endpoints(),
                                           self.timeout * 2)
        offered = [e for e in endpoints if e.SecurityMode == mode
                   and e.SecurityPolicyUri == policy.URI]
        if not offered:
            raise SourceError(f"{self.name} offers no connection with "
                              f"{setting('security', f'{security.policy},{security.mode}')}")
        sent = offered[0].ServerCertificate
        first = _first_certificate(sent) if sent else b""
        if pinned is not None and first != pinned:
            raise SourceError(f"{self.name} presents a certificate other than "
                              f"{setting('server-certificate', security.server_certificate)}: "
                              "not connected")
        await client.set_security(policy, security.certificate, security.private_key,
                                  server_certificate=first,
                                  mode=mode)

    async def _nodes(self, client: Client, tags: list[Tag], check: bool) -> list[ua.NodeId]:
        """The node ids of tags (a namespace's URI looked up); with check,
        DataError for nodes the server does not have or that are no
        variables."""
        from asyncua import ua
        from asyncua.ua.attribute_ids import AttributeIds

        ids: list[ua.NodeId] = []
        unknown: list[str] = []
        for tag in tags:
            node = ua.NodeId.from_string(tag.node)
            if isinstance(node, ua.ExpandedNodeId) and node.NamespaceUri:
                try:
                    index = await client.get_namespace_index(node.NamespaceUri)
                except ValueError:
                    unknown.append(f"line {tag.line}: column '{tag.column}' names '{tag.node}', "
                                   f"whose namespace the server does not have")
                    index = 0
                node = ua.NodeId(node.Identifier, ua.Int16(index), node.NodeIdType)
            ids.append(node)
        if not check:
            return ids
        classes = await client.read_attributes([client.get_node(i) for i in ids],
                                               AttributeIds.NodeClass)
        for tag, value in zip(tags, classes):
            status = value.StatusCode
            if status is not None and status.is_bad():
                if any(f"line {tag.line}:" in u for u in unknown):
                    continue
                unknown.append(f"line {tag.line}: column '{tag.column}' names node "
                               f"'{tag.node}', which the server does not have ({status.name})")
            elif value.Value is not None and value.Value.Value != ua.NodeClass.Variable:
                kind = ua.NodeClass(value.Value.Value).name
                unknown.append(f"line {tag.line}: column '{tag.column}' names node "
                               f"'{tag.node}', an {kind}, not a variable")
        if unknown:
            more = f" (and {len(unknown) - 1} more such lines)" if len(unknown) > 1 else ""
            raise DataError(f"{self.tags.path}: {unknown[0]} at {self.name}{more}")
        return ids

    async def _follow(self, client: Client, tags: list[Tag], nodes: list[ua.NodeId],
                      stopping: asyncio.Event) -> str | None:
        """Subscribe to nodes and take a row at each tick, until the
        connection is lost (its reason) or stopping is set (None)."""
        from asyncua import ua

        assert self._latest is not None
        latest = self._latest
        lost: asyncio.Future[str] = asyncio.get_running_loop().create_future()

        async def connection_lost(exc: Exception) -> None:
            if not lost.done():
                lost.set_result(_reason(exc))

        client.connection_lost_callback = connection_lost
        with self._lock:
            latest.clear()
        if self._gap is not None:
            # Ticks that came while the connection was down take no row.
            self.clock.resume()
        complete = asyncio.Event()
        handler = _Handler(self, tags, nodes, complete, lost)
        publishing = min(1000.0, max(10.0, self.interval * 250.0))   # a quarter interval, ms
        subscription = await client.create_subscription(publishing, handler)
        results = await subscription.subscribe_data_change(
            [client.get_node(n) for n in nodes], sampling_interval=ua.Double(publishing))
        for i, result in enumerate(results):
            if not isinstance(result, int) and result.is_bad():
                tag = tags[i]
                self._events.put(_Note(f"{self.name}: column '{tag.column}' (node '{tag.node}'): "
                                       f"the server sends no values ({result.name}): read as "
                                       "missing", warning=True))
                with self._lock:
                    latest.received[i] = True
        if latest.received.all():
            complete.set()
        self._up = True
        # The first row once every node's first value came (or an interval passed).
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(complete.wait(), self.interval)
        while True:
            tick = asyncio.ensure_future(self.clock.next())
            ended = asyncio.ensure_future(stopping.wait())
            waited: set[asyncio.Future[Any]] = {tick, ended, lost}
            await asyncio.wait(waited, return_when=asyncio.FIRST_COMPLETED)
            for task in (tick, ended):
                task.cancel()
            if stopping.is_set():
                return None
            if lost.done():
                with self._lock:
                    latest.clear()           # nothing is known while it is down
                return lost.result()
            number = tick.result()
            stamp = np.datetime64(datetime.now(UTC).replace(tzinfo=None), "ms")
            with self._lock:
                values = latest.values.copy()
            resumed = self._gap is not None
            if self._gap is not None:
                since = self._gap[0]
                skipped = (f"intervals {self._number + 1} to {number - 1} have no rows"
                           if number - 1 > self._number + 1 else
                           f"interval {number - 1} has no row" if number - 1 > self._number
                           else "no interval was missed")
                self._events.put(_Note(f"{self.name}: connected again after "
                                       f"{_seconds(time.monotonic() - since)}; {skipped}"))
                self._gap = None
            self._number = number
            self._events.put(_Row(number, stamp, values, resumed))

    async def _disconnect(self, client: Client) -> None:
        with contextlib.suppress(Exception):
            await asyncio.wait_for(client.disconnect(), self.timeout)

    def _refused(self, exc: BaseException) -> SourceError:
        """The first connection's failure as one line with the server's reason."""
        from asyncua import ua
        from asyncua.ua.uaerrors import UaError, UaStatusCodeError

        if isinstance(exc, UaStatusCodeError):
            status = ua.StatusCode(exc.code)
            return SourceError(f"{self.name} refused the connection: {status.name} "
                               f"({status.doc.rstrip('.')})")
        if isinstance(exc, (TimeoutError, asyncio.TimeoutError)):
            return SourceError(f"{self.name} did not answer within "
                               f"{_seconds(self.timeout * 2)}")
        if isinstance(exc, OSError):
            return SourceError(f"cannot connect to {self.name}: {_reason(exc)}")
        if isinstance(exc, UaError):
            text = str(exc)
            if "certificate mismatch" in text:
                return SourceError(f"{self.name} presents a certificate other than "
                                   f"{setting('server-certificate')}: not connected")
            return SourceError(f"{self.name} refused the connection: {text}")
        return SourceError(f"cannot connect to {self.name}: {type(exc).__name__}: {exc}")


class _Handler:
    """The subscription's callbacks (on the client's loop): each value
    judged and kept as its column's latest."""

    def __init__(self, source: OpcUaSource, tags: list[Tag], nodes: list[ua.NodeId],
                 complete: asyncio.Event, lost: asyncio.Future[str]) -> None:
        self.source, self.tags, self.complete, self.lost = source, tags, complete, lost
        self.columns: dict[Any, list[int]] = {}
        for i, node in enumerate(nodes):
            self.columns.setdefault(node, []).append(i)

    def datachange_notification(self, node: Any, val: Any, data: Any) -> None:
        source, latest = self.source, self.source._latest
        assert latest is not None
        number, problem = reading(data.monitored_item.Value)
        for i in self.columns.get(node.nodeid, ()):
            with source._lock:
                latest.values[i] = number
                latest.received[i] = True
            if problem != latest.problems[i] and problem is not None:
                tag = self.tags[i]
                source._events.put(_Note(f"{source.name}: column '{tag.column}' (node "
                                         f"'{tag.node}') {problem}"))
            latest.problems[i] = problem
        if latest.received.all():
            self.complete.set()

    def status_change_notification(self, status: Any) -> None:
        code = getattr(status, "Status", None)
        if code is not None and code.is_bad() and not self.lost.done():
            self.lost.set_result(f"the subscription ended: {code.name}")


def _status_error() -> type[Exception]:
    from asyncua.ua.uaerrors import UaStatusCodeError

    return UaStatusCodeError


def _batch(rows: list[_Row], columns: list[str]) -> Batch:
    return Batch(np.stack([r.values for r in rows]), columns,
                 np.array([r.number for r in rows], dtype=np.int64),
                 np.array([r.stamp for r in rows], dtype="datetime64[ms]"), rows[0].resumed)


def _reason(exc: BaseException) -> str:
    """Why a connection failed or ended, in a few words."""
    if isinstance(exc, OSError):
        import os
        import socket

        if isinstance(exc, socket.gaierror) and exc.strerror:
            return f"{exc.strerror.lower()} (the server's host name)"
        if exc.errno:
            return os.strerror(exc.errno).lower()
        if exc.strerror:
            return exc.strerror.lower()
    text = str(exc)
    # The client library's words for a connection closed under it.
    if text in ("transport lost", "Connection is closed", "client is disconnected"):
        return "it was closed"
    code = getattr(exc, "code", None)
    if code is not None:
        from asyncua import ua

        return ua.StatusCode(code).name
    return text or type(exc).__name__


def stamp_texts(stamps: Any) -> list[str]:
    """Stamps of rows (datetime64, UTC) as their text in the scores:
    2027-01-03 11:23:48.510+00:00."""
    return [str(s).replace("T", " ") + "+00:00" for s in np.asarray(stamps, "datetime64[ms]")]


def _der(certificate: Any) -> bytes:
    from cryptography.hazmat.primitives.serialization import Encoding

    der: bytes = certificate.public_bytes(Encoding.DER)
    return der


def _first_certificate(chain: bytes) -> bytes:
    """The first certificate of DER certificates one after the other (a
    server may send its own with those that signed it)."""
    if len(chain) < 2 or chain[0] != 0x30:
        return chain
    size = chain[1]
    if size < 0x80:
        return chain[:2 + size]
    count = size & 0x7F
    return chain[:2 + count + int.from_bytes(chain[2:2 + count], "big")]


def _seconds(value: float) -> str:
    return f"{value:.3g} s"
