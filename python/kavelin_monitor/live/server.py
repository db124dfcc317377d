"""The page server: a Bokeh server on a thread of its own, beside the scorer.

    server = PageServer(board, "127.0.0.1", 8050, title="plant.csv against model.json")
    server.start()            # the port is bound already, in the constructor
    ...                       # the scorer publishes to board
    server.stop()

The port is bound in the constructor, so that a port in use is said before
any row is scored. Every asset the page loads (BokehJS, its styles) is served
by this server from the installed bokeh package; nothing is fetched from
elsewhere. The page is read-only: what a viewer's browser sends changes that
viewer's page, never the board or the scorer.

A server bound to anything but a loopback address asks each viewer for a
token (a login page; a cookie keeps it for the session) and refuses the page
and its connection without it. The cookie holds a keyed hash of the token,
not the token, under a key drawn for this run, and is sent only to this
server's own pages (SameSite=Strict): another site open in the viewer's
browser cannot open the page's connection in the viewer's name.
"""

from __future__ import annotations

import asyncio
import errno
import hashlib
import hmac
import ipaddress
import logging
import secrets
import socket
import threading
from collections.abc import Callable
from typing import Any

from ..errors import DependencyError, KavelinError, ParameterError, setting
from ..notices import Sink
from .board import Board
from .secretfile import read_secret

COOKIE = "kavelin_page"
LOGIN = "/login"
# A wrong token costs its sender this long before the answer, so that
# guessing one is slow.
WRONG_TOKEN_DELAY = 1.0


class ServeError(KavelinError, OSError):
    """The page cannot be served: a port in use, an address not on this
    machine."""


def parse_address(text: str) -> tuple[str, int]:
    """'[HOST:]PORT' as (host, port); the host is 127.0.0.1 when not given,
    IPv6 addresses in brackets ('[::1]:8050')."""
    host, sep, port_text = text.rpartition(":")
    if not sep:
        host = "127.0.0.1"
    host = host.strip()
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not port_text.isdigit() or not 0 <= int(port_text) <= 65535 or (sep and not host):
        raise ParameterError(f"{setting('serve', text)}: give a port (8050) or a host and a "
                             "port (0.0.0.0:8050, [::1]:8050)", parameter="serve")
    return host, int(port_text)


def is_local(host: str) -> bool:
    """Whether host is this machine's loopback, reachable from nowhere else."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def read_token(path: str, warn: Sink) -> str:
    """The token in the first line of the file at path; a file that others
    than its owner may read (or write) is warned of."""
    return read_secret(path, "token", warn, risk=": anyone who can read it can open the page")


def _bokeh() -> None:
    try:
        import bokeh  # noqa: F401
    except ImportError as exc:
        raise DependencyError(f"the live page needs bokeh (pip install 'kavelin[live]'): "
                              f"{exc}") from None


class PageServer:
    """The live page of board at http://host:port/ (see the module's text).
    token: what a viewer must give when host is not a loopback address
    (required there). warn: where the server's own failures are said."""

    def __init__(self, board: Board, host: str, port: int, *, title: str = "",
                 token: str | None = None, warn: Sink | None = None) -> None:
        _bokeh()
        if not is_local(host) and not token:
            raise ParameterError(f"the page on {host}:{port} would be open to other machines: "
                                 f"give a token with {setting('serve-token-file')}, or serve "
                                 "on 127.0.0.1", parameter="serve")
        self.board, self.host, self.title = board, host, title
        self.token = token or None
        self.warn = warn
        self._sockets, self.port = self._bind(host, port)
        self._thread: threading.Thread | None = None
        self._loop: Any = None
        self._server: Any = None
        self._ready = threading.Event()
        self._failure: BaseException | None = None

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        if host in ("0.0.0.0", "[::]"):
            host = socket.gethostname()
        return f"http://{host}:{self.port}/"

    @staticmethod
    def _bind(host: str, port: int) -> tuple[list[socket.socket], int]:
        from tornado.netutil import bind_sockets

        where = f"{host}:{port}" if ":" not in host else f"[{host}]:{port}"
        try:
            sockets = bind_sockets(port, host, reuse_port=False)
        except socket.gaierror:
            raise ServeError(f"cannot serve the page on {where}: no such host") from None
        except OSError as exc:
            if exc.errno == errno.EADDRINUSE:
                raise ServeError(f"cannot serve the page on {where}: the port is in use")\
                    from None
            if exc.errno == errno.EADDRNOTAVAIL:
                raise ServeError(f"cannot serve the page on {where}: the address is not this "
                                 "machine's") from None
            if exc.errno == errno.EACCES:
                raise ServeError(f"cannot serve the page on {where}: not allowed (ports "
                                 "below 1024 need privileges)") from None
            raise ServeError(f"cannot serve the page on {where}: "
                             f"{exc.strerror or exc}") from None
        return sockets, int(sockets[0].getsockname()[1])

    def start(self) -> None:
        """Serve on a thread of its own (a daemon: it never keeps the
        process alive); returns once the server is up."""
        self._thread = threading.Thread(target=self._run, name="kavelin-page", daemon=True)
        self._thread.start()
        self._ready.wait()
        if self._failure is not None:
            raise ServeError(f"cannot serve the page: {self._failure}") from None

    def stop(self, timeout: float = 5.0) -> None:
        """Close every connection and end the server's thread."""
        loop, server = self._loop, self._server
        if loop is None or self._thread is None:
            for s in self._sockets:
                s.close()
            return

        def halt() -> None:
            try:
                if server is not None:
                    server.stop(wait=False)
            finally:
                loop.stop()

        loop.add_callback(halt)
        self._thread.join(timeout)

    def _run(self) -> None:
        from bokeh.application import Application
        from bokeh.application.handlers.function import FunctionHandler
        from bokeh.server.server import BaseServer
        from bokeh.server.tornado import BokehTornado
        from tornado.httpserver import HTTPServer
        from tornado.ioloop import IOLoop

        from .page import document

        try:
            asyncio.set_event_loop(asyncio.new_event_loop())
            self._loop = IOLoop.current()
            _quiet(self.warn)
            app = Application(FunctionHandler(lambda doc: document(doc, self.board,
                                                                   self.title)))
            origins = ["*"] if self.token else [f"{name}:{self.port}" for name in
                                                ("localhost", "127.0.0.1", "[::1]")]
            extra: dict[str, Any] = {}
            if self.token:
                extra["auth_provider"] = _token_auth(self.token)
            tornado_app = BokehTornado({"/": app}, extra_websocket_origins=origins,
                                       use_index=False, redirect_root=False,
                                       # A session a viewer left is dropped soon.
                                       unused_session_lifetime_milliseconds=15_000,
                                       check_unused_sessions_milliseconds=5_000, **extra)
            http = HTTPServer(tornado_app, xheaders=False)
            http.add_sockets(self._sockets)
            self._server = BaseServer(self._loop, tornado_app, http)
            self._server.start()
        except BaseException as exc:  # said by start(), on the caller's thread
            self._failure = exc
            self._ready.set()
            return
        self._ready.set()
        self._loop.start()
        self._loop.close(all_fds=True)


def _quiet(warn: Sink | None) -> None:
    """Bokeh's and Tornado's log: their errors said in one line each, the
    rest (every request, every connection) kept out of the scorer's output."""

    class OneLine(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if warn is not None:
                text = record.getMessage().strip().splitlines()
                warn(f"the live page: {text[0] if text else record.levelname}")

    for name in ("bokeh", "tornado"):
        log = logging.getLogger(name)
        log.handlers = [OneLine(level=logging.ERROR)]
        log.setLevel(logging.ERROR)
        log.propagate = False


_LOGIN_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>kavelin-score live: token</title>
<style>body {{ font-family: sans-serif; margin: 3em auto; max-width: 30em; }}
input {{ font-size: 1em; padding: 0.3em; width: 20em; }} .wrong {{ color: #c0392b; }}</style>
</head><body>
<h1>kavelin-score live</h1>
<p>This page asks for the token its server was started with.</p>
{wrong}
<form method="post" action="{login}">
<label>token <input type="password" name="token" autofocus autocomplete="off"></label>
<button type="submit">open the page</button>
</form>
</body></html>
"""


def _token_auth(token: str) -> Any:
    """A Bokeh auth provider: a viewer is one whose cookie holds the keyed
    hash of token; the login page sets it for the right token."""
    from bokeh.server.auth_provider import AuthProvider
    from tornado.web import RequestHandler

    key = secrets.token_bytes(32)
    expected = hmac.new(key, token.encode("utf-8"), hashlib.sha256).hexdigest()

    def user(handler: Any) -> str | None:
        cookie = handler.get_cookie(COOKIE)
        return "viewer" if cookie and hmac.compare_digest(cookie, expected) else None

    class Login(RequestHandler):
        def get(self) -> None:
            self.write(_LOGIN_PAGE.format(wrong="", login=LOGIN))

        async def post(self) -> None:
            given = self.get_body_argument("token", default="")
            if hmac.compare_digest(given.encode("utf-8"), token.encode("utf-8")):
                self.set_cookie(COOKIE, expected, httponly=True, samesite="Strict")
                self.redirect("/")
                return
            await asyncio.sleep(WRONG_TOKEN_DELAY)
            self.set_status(403)
            self.write(_LOGIN_PAGE.format(wrong='<p class="wrong">That is not the token.</p>',
                                          login=LOGIN))

    class Tokens(AuthProvider):  # type: ignore[misc]
        @property
        def get_user(self) -> Callable[[Any], str | None]:
            return user

        @property
        def login_url(self) -> str:
            return LOGIN

        @property
        def login_handler(self) -> type[RequestHandler]:
            return Login

    return Tokens()


__all__ = ["PageServer", "ServeError", "is_local", "parse_address", "read_token"]
