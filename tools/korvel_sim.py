#!/usr/bin/env python3
"""A small stand-in for the Korvel control plane, for demos and end-to-end tests.

It speaks the agent's side of the API (enrollment and heartbeats) with real
agent IDs, device tokens and pairing codes, and lets an operator or a test
steer it: pair an agent, rotate its code, change its configuration, revoke
it, queue commands, slow answers down or replace them with failures.  It
records every request it receives, serves update downloads (also through a
CONNECT proxy tunnel, so an agent can be pointed at it with HTTPS_PROXY) and,
when asked, serves HTTPS with a test CA of its own.

Run it:            python3 tools/korvel_sim.py --port 8080 [--https --ca-dir DIR]
Steer it:          python3 tools/korvel_sim.py pair --all   (and see --help)
Use it in Python:  sim = Simulator().start(); ...; sim.stop()

Only the Python standard library and the openssl command line are used.
Device tokens never reach a log line: the request log names the method, the
path, the agent and the status, and any issued token that shows up anyway is
masked before the line is written.
"""

from __future__ import annotations

import argparse
import base64
import gzip
import hmac
import http.server
import io
import itertools
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable

ENROLL_PATH = "/v1/agents/enroll"
HEARTBEAT_PATH = re.compile(r"/v1/agents/(.+)/heartbeat")
DEFAULT_DOWNLOAD_PREFIX = "/downloads/korvel-agent-"

# Codes are read off a screen and typed by people: no 0/O or 1/I to confuse.
PAIRING_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
PAIRING_CODE_LENGTH = 6

# The request kinds a rule or a wait can be matched against.
KINDS = ("enroll", "resume", "heartbeat", "download", "connect", "other")

DEFAULT_ADMIN_PORT = 8081


def default_configuration() -> dict:
    """The configuration a new agent receives: every probe off."""
    return {"temperature": False, "minecraft": {"enabled": False, "host": "", "port": 0}}


def new_pairing_code() -> str:
    return "".join(secrets.choice(PAIRING_ALPHABET) for _ in range(PAIRING_CODE_LENGTH))


def update_command(
    command_id: str = "cmd-1",
    download_url: str = "https://downloads.korvel.example/downloads/korvel-agent-windows-amd64.exe",
    sha256: str = "0" * 64,
    target_version: str = "0.2.0",
    command_type: str = "agent.update",
) -> dict:
    """An update command object as the control plane sends it."""
    return {
        "id": command_id,
        "type": command_type,
        "targetVersion": target_version,
        "downloadUrl": download_url,
        "sha256": sha256,
    }


# ---------------------------------------------------------------------------
# Records


@dataclass
class Request:
    """One request as it arrived: what the tests look at afterwards.

    `path` is the path without query; `target` the request target as sent
    (absolute form when the sender used the simulator as a plain proxy).
    `status` is filled in as the answer goes out (0: connection dropped),
    `answered` once it has been sent. `connection` numbers the connection it
    came on (from 1, per simulator), so tests can tell a kept connection.
    """

    seq: int
    time: float
    monotonic: float
    method: str
    target: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes
    client: str
    tunnel: str | None
    kind: str
    agent_id: str | None
    status: int | None = None
    answered: bool = False
    connection: int = 0

    def header(self, name: str) -> str | None:
        """The first header of that name (case-insensitive), or None."""
        lowered = name.lower()
        for key, value in self.headers:
            if key.lower() == lowered:
                return value
        return None

    def header_count(self, name: str) -> int:
        lowered = name.lower()
        return sum(1 for key, _ in self.headers if key.lower() == lowered)

    def json(self) -> Any:
        """The body decoded as JSON; raises ValueError when it is not JSON."""
        return json.loads(self.body.decode("utf-8"))

    def json_or_none(self) -> Any:
        try:
            return self.json()
        except (ValueError, UnicodeDecodeError):
            return None


@dataclass
class Answer:
    """An answer that replaces the simulator's own: a failure, a canned body,
    or (with `drop`) a connection closed without any answer. With
    `transfer_encoding` the body goes in chunks under that Transfer-Encoding
    (gzip-compressed beneath them when it names gzip), beside a
    Content-Length only when `headers` has one, and the connection is kept."""

    status: int = 500
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)
    reason: str | None = None
    drop: bool = False
    transfer_encoding: str | None = None

    @staticmethod
    def json(status: int, value: Any) -> "Answer":
        return Answer(status, json.dumps(value).encode(), {"Content-Type": "application/json"})


# Canned answers by name; "huge" is built per request (see _Rule.padding).
CANNED = {
    "garbage": lambda: Answer(200, b"this is <not> JSON{", {"Content-Type": "application/json"}),
    "empty204": lambda: Answer(204, b""),
    "empty200": lambda: Answer(200, b"", {"Content-Type": "application/json"}),
    "truncated": lambda: Answer(200, b'{"ok":true,"pairingCo', {"Content-Type": "application/json"}),
    "drop": lambda: Answer(0, drop=True),
}
HUGE_PADDING_BYTES = 8 * 1024 * 1024


@dataclass
class Agent:
    """An enrolled agent as the simulator knows it.

    `pairing_code` is empty once the agent is paired; `configuration` None
    means answers leave the "configuration" member out entirely.
    """

    id: str
    token: str = field(repr=False)
    name: str
    pairing_code: str
    configuration: dict | None
    revoked: bool = False
    commands: list[dict] = field(default_factory=list)
    results: list[Any] = field(default_factory=list)
    heartbeats: int = 0
    resumes: int = 0

    @property
    def paired(self) -> bool:
        return self.pairing_code == ""

    def public(self) -> dict:
        """The agent without its device token, as the admin API shows it."""
        return {
            "agentId": self.id,
            "name": self.name,
            "pairingCode": self.pairing_code,
            "paired": self.paired,
            "revoked": self.revoked,
            "configuration": self.configuration,
            "queuedCommands": [c["command"] for c in self.commands],
            "heartbeats": self.heartbeats,
            "resumes": self.resumes,
            "results": self.results,
        }


@dataclass
class _Rule:
    match: Callable[[Request], bool]
    remaining: int | None  # None: every matching request
    delay: float = 0.0
    answer: Answer | None = None
    padding: int = 0


@dataclass
class _Route:
    status: int = 200
    body: bytes = b""
    file: str | None = None
    headers: dict[str, str] = field(default_factory=dict)
    gzip: bool = False
    transfer_encoding: str | None = None  # as Answer's
    _compressed: bytes | None = field(default=None, repr=False)

    def compressed(self) -> bytes:
        """The body gzip-compressed, made once: compressing an executable of
        tens of MiB takes long enough on a busy machine to outlast a client's
        wait, so the fastest level is used and the result kept."""
        if self._compressed is None:
            self._compressed = gzip.compress(self.body, compresslevel=1)
        return self._compressed


def _matcher(match: str | Iterable[str] | Callable[[Request], bool]) -> Callable[[Request], bool]:
    """Turns "any", a request kind, "api" (enroll, resume and heartbeat), a
    list of kinds or a predicate into a predicate."""
    if callable(match):
        return match
    if isinstance(match, str):
        names = {match}
    else:
        names = set(match)
    if "any" in names:
        return lambda r: True
    if "api" in names:
        names |= {"enroll", "resume", "heartbeat"}
    unknown = names - set(KINDS) - {"api"}
    if unknown:
        raise ValueError(f"unknown request kind(s): {', '.join(sorted(unknown))}")
    return lambda r: r.kind in names


# ---------------------------------------------------------------------------
# Test certificate authority


class TestCA:
    """A throw-away certificate authority made with the openssl command line.

    The folder holds ca.pem and ca.key (reused when they exist already, so a
    client can trust the CA once; scripts/make-test-ca.sh makes the same
    pair), leaf certificates per host name under hosts/, and bundle.pem: the
    system's roots followed by this CA, for clients that can be given only
    one trust file.
    """

    __test__ = False  # not a pytest test class despite its name

    SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

    def __init__(self, directory: str):
        self.directory = os.path.abspath(directory)
        self.cert_file = os.path.join(self.directory, "ca.pem")
        self.key_file = os.path.join(self.directory, "ca.key")
        self.bundle_file = os.path.join(self.directory, "bundle.pem")
        self._lock = threading.Lock()
        self._leaves: dict[str, tuple[str, str]] = {}
        os.makedirs(os.path.join(self.directory, "hosts"), mode=0o700, exist_ok=True)
        if not (os.path.exists(self.cert_file) and os.path.exists(self.key_file)):
            self._openssl(
                "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.key_file, "-out", self.cert_file, "-days", "30",
                "-subj", "/CN=Korvel Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            )
        self._write_bundle()

    @staticmethod
    def _openssl(*args: str) -> None:
        result = subprocess.run(["openssl", *args], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")

    def _write_bundle(self) -> None:
        with open(self.cert_file, "rb") as f:
            ours = f.read()
        # A bundle made earlier (by this class or scripts/make-test-ca.sh) may
        # be mounted over the system roots right now: leave it alone.
        if os.path.exists(self.bundle_file):
            with open(self.bundle_file, "rb") as f:
                if ours.strip() in f.read():
                    return
        roots = b""
        if os.path.exists(self.SYSTEM_ROOTS):
            with open(self.SYSTEM_ROOTS, "rb") as f:
                roots = f.read()
            if roots and not roots.endswith(b"\n"):
                roots += b"\n"
        with open(self.bundle_file, "wb") as f:
            f.write(roots + ours)

    def leaf(self, *names: str) -> tuple[str, str]:
        """(certificate file, key file) for a server certificate that covers
        the given host names and IP addresses; made once per set of names."""
        key = ",".join(names)
        with self._lock:
            if key in self._leaves:
                return self._leaves[key]
            stem = re.sub(r"[^A-Za-z0-9._-]", "_", key)[:100] or "leaf"
            cert = os.path.join(self.directory, "hosts", stem + ".pem")
            pkey = os.path.join(self.directory, "hosts", stem + ".key")
            # An address is named twice: as an IP entry for clients that follow
            # the standards, and as a DNS entry for WinHTTP under Wine, which
            # matches the server name against DNS entries only.
            sans = ",".join(f"IP:{n},DNS:{n}" if _is_ip(n) else f"DNS:{n}" for n in names)
            self._openssl(
                "req", "-x509", "-CA", self.cert_file, "-CAkey", self.key_file,
                "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", pkey, "-out", cert, "-days", "30",
                "-subj", "/CN=" + names[0],
                "-addext", "subjectAltName=" + sans,
                "-addext", "basicConstraints=critical,CA:FALSE",
                "-addext", "keyUsage=critical,digitalSignature",
                "-addext", "extendedKeyUsage=serverAuth",
            )
            self._leaves[key] = (cert, pkey)
            return cert, pkey

    def server_context(self, *names: str) -> ssl.SSLContext:
        cert, pkey = self.leaf(*names)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, pkey)
        return context


def _is_ip(name: str) -> bool:
    try:
        socket.inet_pton(socket.AF_INET6 if ":" in name else socket.AF_INET, name)
        return True
    except OSError:
        return False


# ---------------------------------------------------------------------------
# HTTP side


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, handler, sim: "Simulator", tls: ssl.SSLContext | None):
        self.sim = sim
        self.tls = tls
        self.connections: set[socket.socket] = set()
        self.connections_lock = threading.Lock()
        super().__init__(address, handler)

    def close_connections(self) -> None:
        with self.connections_lock:
            for conn in list(self.connections):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.connections.clear()


class _BaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "korvel-sim"
    sys_version = ""
    timeout = 60

    def setup(self) -> None:
        self.broken = False
        self._raw = self.request
        with self.server.connections_lock:
            self.server.connections.add(self._raw)
            self.connection_number = next(self.server.sim._connection_numbers)
        if self.server.tls is not None:
            try:
                self.request.settimeout(self.timeout)
                self.request = self.server.tls.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.server.sim._log(f"TLS handshake from {self.client_address[0]} failed: {e}")
                self.broken = True
        super().setup()

    def handle(self) -> None:
        if not self.broken:
            try:
                super().handle()
            except (OSError, ValueError):
                pass  # the peer went away, or the simulator is stopping

    def finish(self) -> None:
        try:
            super().finish()
        except OSError:
            pass
        with self.server.connections_lock:
            self.server.connections.discard(self._raw)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass  # one line per request is written by the simulator itself

    def read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size_line = self.rfile.readline(1024)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline(1024)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_bytes(self, status: int, body: bytes, headers: dict[str, str] | None = None,
                   reason: str | None = None) -> None:
        self.send_response(status, reason)
        headers = dict(headers or {})
        no_body = status in (204, 304) or status < 200
        for key, value in headers.items():
            self.send_header(key, value)
        if not no_body and "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not no_body and self.command != "HEAD" and body:
            self.wfile.write(body)
        self.wfile.flush()

    def send_chunked(self, status: int, body: bytes, headers: dict[str, str], transfer_encoding: str,
                     reason: str | None = None) -> None:
        """The body in chunks under `transfer_encoding`, gzip-compressed
        beneath them when it names gzip; a Content-Length in `headers` goes
        beside it as given. The connection is kept, as its answer claims."""
        if "gzip" in transfer_encoding.lower():
            body = gzip.compress(body, compresslevel=1)
        self.send_response(status, reason)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Transfer-Encoding", transfer_encoding)
        self.end_headers()
        step = 1 << 16
        try:
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                self.wfile.write(b"%X\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (ConnectionError, ssl.SSLError):
            self.close_connection = True  # the client refused the answer and left


class _ApiHandler(_BaseHandler):
    """Serves the API, downloads and proxy tunnels for one connection."""

    tunnel: str | None = None

    def do_CONNECT(self) -> None:  # noqa: N802 - the base class's naming
        sim = self.server.sim
        host, _, port = self.path.rpartition(":")
        req = sim._record(self, "CONNECT", b"", kind="connect", tunnel=None)
        answer = sim._take_rules(req)[1]
        if answer is not None:
            self._send_answer(req, answer)
            return
        sim._decide(req, 200)
        self.send_response(200, "Connection Established")
        self.end_headers()
        self.wfile.flush()
        sim._finish(req)
        host = host.strip("[]")
        if port == "80":
            self.tunnel = self.path
            self.close_connection = False
            return  # plain HTTP continues on this connection
        try:
            context = sim.ca().server_context(host)
            self.connection = context.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError, RuntimeError) as e:
            sim._log(f"TLS inside tunnel to {self.path} failed: {e}")
            self.close_connection = True
            return
        self.request = self.connection
        self.rfile = self.connection.makefile("rb", -1)
        self.wfile = _SocketWriter(self.connection)
        self.tunnel = self.path
        self.close_connection = False  # a tunnel outlives its HTTP/1.0 CONNECT

    def do_GET(self) -> None:  # noqa: N802
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def _dispatch(self) -> None:
        sim = self.server.sim
        body = self.read_body()
        req = sim._record(self, self.command, body, kind=None, tunnel=self.tunnel)
        delay, answer, padding = sim._take_rules(req)
        if delay > 0 and sim._stopping.wait(delay):
            self.close_connection = True
            return
        if answer is not None:
            self._send_answer(req, answer)
            return
        status, payload, headers, reason = sim._serve(req, padding)
        if isinstance(payload, _Route) and payload.file:
            self._send_file(req, status, payload)
            return
        if isinstance(payload, _Route) and payload.transfer_encoding:
            sim._decide(req, status)
            self.send_chunked(status, payload.body, headers, payload.transfer_encoding, reason)
            sim._finish(req)
            return
        if isinstance(payload, _Route):
            data = payload.body
            if payload.gzip and "gzip" in (req.header("Accept-Encoding") or ""):
                data = payload.compressed()
                headers["Content-Encoding"] = "gzip"
            payload = data
        elif sim.gzip_answers and payload and "gzip" in (req.header("Accept-Encoding") or ""):
            payload = gzip.compress(payload)
            headers["Content-Encoding"] = "gzip"
        sim._decide(req, status)
        self.send_bytes(status, payload, headers, reason)
        sim._finish(req)

    def _send_answer(self, req: Request, answer: Answer) -> None:
        sim = self.server.sim
        if answer.drop:
            sim._decide(req, 0)
            sim._finish(req)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        sim._decide(req, answer.status)
        if answer.transfer_encoding:
            self.send_chunked(answer.status, answer.body, answer.headers, answer.transfer_encoding, answer.reason)
        else:
            self.send_bytes(answer.status, answer.body, answer.headers, answer.reason)
        sim._finish(req)

    def _send_file(self, req: Request, status: int, route: _Route) -> None:
        size = os.path.getsize(route.file)
        headers = dict(route.headers)
        headers.setdefault("Content-Type", "application/octet-stream")
        headers["Content-Length"] = str(size)
        self.server.sim._decide(req, status)
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            with open(route.file, "rb") as f:
                try:
                    shutil.copyfileobj(f, self.wfile, 1 << 16)
                except (ConnectionError, ssl.SSLError):
                    self.close_connection = True
        self.wfile.flush()
        self.server.sim._finish(req)


class _SocketWriter(io.BufferedIOBase):
    """Unbuffered writer over a socket, like socketserver's own."""

    def __init__(self, sock: socket.socket):
        self._sock = sock

    def write(self, data: bytes) -> int:  # type: ignore[override]
        self._sock.sendall(data)
        return len(data)

    def writable(self) -> bool:
        return True


class _AdminHandler(_BaseHandler):
    """The loopback admin API: JSON in, JSON out (see Simulator.admin)."""

    def do_GET(self) -> None:  # noqa: N802
        sim = self.server.sim
        body = self.read_body()
        try:
            payload = json.loads(body) if body.strip() else {}
            status, value = sim._admin(self.command, self.path, payload)
        except (ValueError, KeyError, TypeError) as e:
            status, value = 400, {"error": str(e)}
        data = json.dumps(value, indent=2).encode() + b"\n"
        self.send_bytes(status, data, {"Content-Type": "application/json"})

    do_POST = do_DELETE = do_PUT = do_GET


# ---------------------------------------------------------------------------
# The simulator


class Simulator:
    """The Korvel API stand-in. Start it, point an agent at `url`, steer it.

    Every method is safe to call from any thread while the server runs.
    Hooks (see add_hook) run under the simulator's lock, before the answer to
    an API request is built; they may change state or return an Answer.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        https: bool = False,
        ca_dir: str | None = None,
        admin_port: int | None = None,
        log: Any = sys.stderr,
        gzip_answers: bool = False,
        tls_names: tuple[str, ...] = (),
    ):
        self.host = host
        # Further names the HTTPS certificate covers: names that only a proxy
        # in front of the simulator resolves to it.
        self.tls_names = tuple(tls_names)
        self.port = port
        self.https = https
        self.ca_dir = ca_dir
        self.admin_port = admin_port
        self.gzip_answers = gzip_answers
        self._log_stream = log
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._agents: dict[str, Agent] = {}
        self._requests: list[Request] = []
        self._seq = 0
        self._connection_numbers = itertools.count(1)
        self._rules: list[_Rule] = []
        self._hooks: list[Callable[[Request, Agent | None], Answer | None]] = []
        self._routes: dict[str, _Route] = {}
        self._prefix_routes: list[tuple[str, _Route]] = []
        self._ca: TestCA | None = None
        self._tmp_ca: tempfile.TemporaryDirectory | None = None
        self.default_configuration: dict | None = default_configuration()
        self._server: _Server | None = None
        self._admin_server: _Server | None = None
        self._threads: list[threading.Thread] = []

    # -- life cycle ---------------------------------------------------------

    def start(self) -> "Simulator":
        tls = None
        if self.https:
            names = [*self.tls_names, "localhost", "127.0.0.1", "::1"]
            if self.host not in names and self.host not in ("0.0.0.0", "::", ""):
                names.insert(0, self.host)
            tls = self.ca().server_context(*names)
        self._server = _Server((self.host, self.port), _ApiHandler, self, tls)
        self.port = self._server.server_address[1]
        self._spawn(self._server)
        if self.admin_port is not None:
            self._admin_server = _Server(("127.0.0.1", self.admin_port), _AdminHandler, self, None)
            self.admin_port = self._admin_server.server_address[1]
            self._spawn(self._admin_server)
        return self

    def _spawn(self, server: _Server) -> None:
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        thread.start()
        self._threads.append(thread)

    def stop(self) -> None:
        self._stopping.set()
        for server in (self._server, self._admin_server):
            if server is not None:
                server.shutdown()
                server.server_close()
                server.close_connections()
        self._server = self._admin_server = None
        for thread in self._threads:
            thread.join(timeout=5)
        self._threads.clear()
        if self._tmp_ca is not None:
            self._tmp_ca.cleanup()
            self._tmp_ca = None
        with self._lock:
            self._changed.notify_all()

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def url(self) -> str:
        """The base URL to give the agent (no trailing slash)."""
        scheme = "https" if self.https else "http"
        host = self.host if self.host not in ("0.0.0.0", "::", "") else "127.0.0.1"
        if ":" in host:
            host = f"[{host}]"
        return f"{scheme}://{host}:{self.port}"

    @property
    def proxy_url(self) -> str:
        """The URL to put in HTTPS_PROXY / HTTP_PROXY to send a client's
        traffic through the simulator (plain HTTP listeners only)."""
        return f"http://127.0.0.1:{self.port}"

    @property
    def admin_url(self) -> str | None:
        return None if self.admin_port is None else f"http://127.0.0.1:{self.admin_port}"

    def ca(self) -> TestCA:
        """The test CA, made on first use (in ca_dir, or a temporary folder)."""
        with self._lock:
            if self._ca is None:
                directory = self.ca_dir
                if directory is None:
                    self._tmp_ca = tempfile.TemporaryDirectory(prefix="korvel-sim-ca-")
                    directory = self._tmp_ca.name
                self._ca = TestCA(directory)
            return self._ca

    @property
    def ca_file(self) -> str | None:
        """The CA certificate clients must trust, once HTTPS or a tunnel made it."""
        return self._ca.cert_file if self._ca else None

    # -- agents -------------------------------------------------------------

    def _new_agent_locked(self, name: str, paired: bool, configuration: dict | None) -> Agent:
        while True:
            agent_id = "agt_" + secrets.token_hex(6)
            if agent_id not in self._agents:
                break
        agent = Agent(
            id=agent_id,
            token="kdt_" + secrets.token_urlsafe(32),
            name=name,
            pairing_code="" if paired else new_pairing_code(),
            configuration=json.loads(json.dumps(configuration)) if configuration is not None else None,
        )
        self._agents[agent_id] = agent
        return agent

    _UNSET: Any = object()

    def register_agent(self, name: str = "", *, paired: bool = False, configuration: Any = _UNSET) -> Agent:
        """Creates an agent as if it had enrolled, without any request; for
        tests that start from an existing identity."""
        with self._lock:
            config = self.default_configuration if configuration is Simulator._UNSET else configuration
            return self._new_agent_locked(name, paired, config)

    def agents(self) -> list[Agent]:
        with self._lock:
            return list(self._agents.values())

    def agent(self, agent_id: str) -> Agent:
        with self._lock:
            return self._agents[agent_id]

    def issued_tokens(self) -> list[str]:
        """Every device token handed out, revoked ones included."""
        with self._lock:
            return [a.token for a in self._agents.values()]

    def _targets(self, agent_id: str | None) -> list[Agent]:
        if agent_id is None:
            return list(self._agents.values())
        if agent_id not in self._agents:
            raise KeyError(f"no agent {agent_id}")
        return [self._agents[agent_id]]

    def pair(self, agent_id: str | None = None) -> list[str]:
        """Marks the agent (or, with None, every agent) as paired; its next
        heartbeat answer carries an empty pairing code."""
        with self._lock:
            targets = self._targets(agent_id)
            for agent in targets:
                agent.pairing_code = ""
                self._log(f"paired agent {agent.id}")
            return [a.id for a in targets]

    def rotate(self, agent_id: str, code: str | None = None) -> str:
        """Gives the agent a new pairing code (a random one unless given)."""
        with self._lock:
            agent = self._targets(agent_id)[0]
            agent.pairing_code = new_pairing_code() if code is None else code
            self._log(f"rotated pairing code of agent {agent.id}")
            return agent.pairing_code

    def configure(
        self,
        agent_id: str | None = None,
        *,
        temperature: bool | None = None,
        minecraft: dict | None = None,
        omit: bool = False,
        configuration: dict | None = None,
    ) -> None:
        """Changes the configuration sent to the agent (None: every agent, and
        the default for agents that enroll later).

        `minecraft` is merged into the current block ({"enabled", "host",
        "port"}); `omit` leaves "configuration" out of the answers;
        `configuration` replaces the whole object, exactly as given.
        """
        with self._lock:
            def change(current: dict | None) -> dict | None:
                if omit:
                    return None
                if configuration is not None:
                    return json.loads(json.dumps(configuration))
                new = json.loads(json.dumps(current)) if current is not None else default_configuration()
                if temperature is not None:
                    new["temperature"] = temperature
                if minecraft is not None:
                    new.setdefault("minecraft", {}).update(minecraft)
                return new

            for agent in self._targets(agent_id):
                agent.configuration = change(agent.configuration)
            if agent_id is None:
                self.default_configuration = change(self.default_configuration)

    def revoke(self, agent_id: str) -> None:
        """From now on every request with the agent's token is answered 401."""
        with self._lock:
            agent = self._targets(agent_id)[0]
            agent.revoked = True
            self._log(f"revoked agent {agent.id}")

    def queue_command(self, agent_id: str | None, command: dict, *, repeat: bool = False,
                      only_when_accepted: bool = True) -> None:
        """Queues a command for the agent's next heartbeat answer.

        A command is delivered once, or with `repeat` in every answer until
        cleared. With `only_when_accepted` (the default) it goes only into
        answers to heartbeats that carry "acceptCommands": true.
        """
        with self._lock:
            for agent in self._targets(agent_id):
                agent.commands.append({"command": json.loads(json.dumps(command)), "repeat": repeat,
                                       "onlyWhenAccepted": only_when_accepted})

    def clear_commands(self, agent_id: str | None = None) -> None:
        with self._lock:
            for agent in self._targets(agent_id):
                agent.commands.clear()

    # -- failures, delays and hooks ------------------------------------------

    def fail_next(
        self,
        count: int | None = 1,
        status: int = 500,
        *,
        canned: str | None = None,
        body: bytes | str = b"",
        headers: dict[str, str] | None = None,
        reason: str | None = None,
        match: Any = "any",
        delay: float = 0.0,
        transfer_encoding: str | None = None,
    ) -> None:
        """Answers the next `count` matching requests (None: all of them)
        with `status` and `body`, or with a canned answer: "garbage" (200, not
        JSON), "empty204", "empty200", "truncated" (200, cut-off JSON), "drop"
        (connection closed without answer) or "huge" (the normal answer padded
        to several megabytes). `transfer_encoding` sends the body in chunks as
        Answer's does. `match` is "any", a request kind ("enroll",
        "resume", "heartbeat", "download", "connect"), "api", a list of kinds
        or a predicate on the Request."""
        padding = 0
        answer: Answer | None
        if canned == "huge":
            answer, padding = None, HUGE_PADDING_BYTES
        elif canned is not None:
            if canned not in CANNED:
                raise ValueError(f"unknown canned answer {canned!r}; known: huge, {', '.join(CANNED)}")
            answer = CANNED[canned]()
        else:
            data = body.encode() if isinstance(body, str) else body
            answer = Answer(status, data, dict(headers or {}), reason, transfer_encoding=transfer_encoding)
        with self._lock:
            self._rules.append(_Rule(_matcher(match), count, delay, answer, padding))

    def delay(self, seconds: float, count: int | None = None, *, match: Any = "any") -> None:
        """Holds the answer to the next `count` matching requests (None: all)
        for `seconds` before it is built."""
        with self._lock:
            self._rules.append(_Rule(_matcher(match), count, seconds))

    def clear_faults(self) -> None:
        with self._lock:
            self._rules.clear()

    def add_hook(self, hook: Callable[[Request, Agent | None], Answer | None]) -> None:
        """Calls hook(request, agent) for every API request, under the lock,
        before the answer is built. `agent` is the agent named in a heartbeat
        path (None for enrollment or an unknown ID); its counters already
        include this request. A returned Answer replaces the normal one."""
        with self._lock:
            self._hooks.append(hook)

    def on_heartbeat(self, number: int, action: Callable[[Agent], Answer | None],
                     agent_id: str | None = None) -> None:
        """Runs action(agent) when an agent's `number`-th loop heartbeat
        (counted from 1, resume requests not counted) arrives, before it is
        answered; an Answer it returns replaces the normal one."""
        def hook(req: Request, agent: Agent | None) -> Answer | None:
            if (req.kind == "heartbeat" and agent is not None and agent.heartbeats == number
                    and (agent_id is None or agent.id == agent_id)):
                return action(agent)
            return None

        self.add_hook(hook)

    def _take_rules(self, req: Request) -> tuple[float, Answer | None, int]:
        """The delay, replacement answer and padding that apply to a request;
        consumes one use of each rule that applies."""
        delay, answer, padding = 0.0, None, 0
        with self._lock:
            delay_taken = answer_taken = False
            for rule in self._rules:
                if rule.remaining == 0 or not rule.match(req):
                    continue
                is_answer = rule.answer is not None or rule.padding > 0
                if is_answer and answer_taken or not is_answer and delay_taken:
                    continue
                if is_answer:
                    answer, padding, answer_taken = rule.answer, rule.padding, True
                    delay = max(delay, rule.delay)
                else:
                    delay, delay_taken = rule.delay, True
                if rule.remaining is not None:
                    rule.remaining -= 1
                if answer_taken and delay_taken:
                    break
            self._rules = [r for r in self._rules if r.remaining != 0]
        return delay, answer, padding

    # -- downloads --------------------------------------------------------

    def serve_download(self, data: bytes | None = None, *, file: str | None = None,
                       prefix: str = DEFAULT_DOWNLOAD_PREFIX, status: int = 200,
                       headers: dict[str, str] | None = None, gzip_encoding: bool = False) -> None:
        """Answers every GET whose path starts with `prefix` with these bytes
        (or the file's, streamed) and `status`."""
        route = _Route(status, data or b"", file, dict(headers or {}), gzip_encoding)
        if gzip_encoding:
            route.compressed()  # before any request waits for it
        with self._lock:
            self._prefix_routes = [(p, r) for p, r in self._prefix_routes if p != prefix]
            self._prefix_routes.append((prefix, route))

    def add_route(self, path: str, *, status: int = 200, body: bytes = b"", file: str | None = None,
                  headers: dict[str, str] | None = None, transfer_encoding: str | None = None) -> None:
        """Answers requests for exactly this path (query ignored); exact
        routes win over download prefixes. With `transfer_encoding` the body
        goes in chunks as Answer's does."""
        with self._lock:
            self._routes[path] = _Route(status, body, file, dict(headers or {}),
                                        transfer_encoding=transfer_encoding)

    def add_redirect(self, path: str, location: str, status: int = 302) -> None:
        self.add_route(path, status=status, headers={"Location": location})

    # -- records ------------------------------------------------------------

    def requests(self, kind: Any = "any") -> list[Request]:
        """The requests received so far, oldest first, optionally filtered like
        fail_next's `match`."""
        match = _matcher(kind)
        with self._lock:
            return [r for r in self._requests if match(r)]

    def last_seq(self) -> int:
        """The sequence number of the latest request (0 before the first);
        pass it as `after` to wait for what comes next."""
        with self._lock:
            return self._seq

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()

    def wait_for_request(self, match: Any = "any", timeout: float = 10.0, *, after: int = 0,
                         answered: bool = True) -> Request:
        """The first request after sequence number `after` that matches; waits
        up to `timeout` seconds. With `answered` it also waits until its answer
        has been sent. Raises TimeoutError."""
        predicate = _matcher(match)
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for r in self._requests:
                    if r.seq > after and predicate(r) and (r.answered or not answered):
                        return r
                left = deadline - time.monotonic()
                if left <= 0 or self._stopping.is_set():
                    seen = ", ".join(f"{r.method} {r.path} [{r.kind}]" for r in self._requests[-8:]) or "none"
                    raise TimeoutError(f"no matching request within {timeout:g}s (last requests: {seen})")
                self._changed.wait(min(left, 0.5))

    def _record(self, handler: _BaseHandler, method: str, body: bytes, kind: str | None,
                tunnel: str | None) -> Request:
        target = handler.path
        path = target
        if target.startswith(("http://", "https://")):
            path = urllib.parse.urlsplit(target).path or "/"
        path = path.split("?", 1)[0]
        agent_id = None
        if kind is None:
            kind = "other"
            if path == ENROLL_PATH:
                kind = "enroll"
            elif (m := HEARTBEAT_PATH.fullmatch(path)) is not None:
                agent_id = m.group(1)
                parsed = None
                try:
                    parsed = json.loads(body)
                except (ValueError, UnicodeDecodeError):
                    pass
                kind = "resume" if isinstance(parsed, dict) and "acceptCommands" not in parsed else "heartbeat"
            elif method in ("GET", "HEAD") and self._route_for(path) is not None:
                kind = "download"
        with self._lock:
            self._seq += 1
            req = Request(
                seq=self._seq,
                time=time.time(),
                monotonic=time.monotonic(),
                method=method,
                target=target,
                path=path,
                headers=list(handler.headers.items()),
                body=body,
                client=handler.client_address[0],
                tunnel=tunnel,
                kind=kind,
                agent_id=agent_id,
                connection=getattr(handler, "connection_number", 0),
            )
            if agent_id is not None and agent_id in self._agents:
                if kind == "heartbeat":
                    self._agents[agent_id].heartbeats += 1
                else:
                    self._agents[agent_id].resumes += 1
            self._requests.append(req)
            self._changed.notify_all()
        return req

    def _decide(self, req: Request, status: int) -> None:
        """Records the status just before the answer goes out, so a client
        that has its answer always finds the status recorded."""
        with self._lock:
            req.status = status

    def _finish(self, req: Request) -> None:
        with self._lock:
            req.answered = True
            self._changed.notify_all()
        status = req.status
        who = f" agent={req.agent_id}" if req.agent_id else ""
        via = f" via {req.tunnel}" if req.tunnel else ""
        self._log(f"{req.method} {req.path}{via}{who} -> {status if status else 'dropped'}")

    def _log(self, line: str) -> None:
        if self._log_stream is None:
            return
        with self._lock:
            for token in (a.token for a in self._agents.values()):
                line = line.replace(token, "[token]")
        stamp = time.strftime("%H:%M:%S")
        try:
            self._log_stream.write(f"korvel-sim {stamp} {line}\n")
            self._log_stream.flush()
        except (OSError, ValueError):
            pass

    # -- answers ------------------------------------------------------------

    def _route_for(self, path: str) -> _Route | None:
        with self._lock:
            if path in self._routes:
                return self._routes[path]
            for prefix, route in self._prefix_routes:
                if path.startswith(prefix):
                    return route
        return None

    def _serve(self, req: Request, padding: int) -> tuple[int, Any, dict[str, str], str | None]:
        """The simulator's own answer: (status, bytes or _Route, headers, reason)."""
        if req.kind in ("enroll", "resume", "heartbeat"):
            status, value, answer = self._api(req)
            if answer is not None:
                return answer.status, answer.body, dict(answer.headers), answer.reason
            if padding and isinstance(value, dict):
                value = {**value, "padding": "x" * padding}
            return status, json.dumps(value, separators=(",", ":")).encode(), {"Content-Type": "application/json"}, None
        route = self._route_for(req.path) if req.method in ("GET", "HEAD") else None
        if route is not None:
            return route.status, route, dict(route.headers), None
        error = {"error": "not found"}
        return 404, json.dumps(error).encode(), {"Content-Type": "application/json"}, None

    def _api(self, req: Request) -> tuple[int, Any, Answer | None]:
        with self._lock:
            agent = self._agents.get(req.agent_id) if req.agent_id is not None else None
            for hook in list(self._hooks):
                answer = hook(req, agent)
                if answer is not None:
                    return 0, None, answer
            if req.method != "POST":
                return 405, {"error": "method not allowed"}, None
            body = req.json_or_none()
            if req.kind == "enroll":
                if not isinstance(body, dict):
                    return 400, {"error": "body must be a JSON object"}, None
                name = body.get("name") if isinstance(body.get("name"), str) else ""
                agent = self._new_agent_locked(name, False, self.default_configuration)
                self._log(f"enrolled agent {agent.id} named {name!r}; pairing code {agent.pairing_code}")
                return 200, {"agentId": agent.id, "deviceToken": agent.token, "pairingCode": agent.pairing_code}, None
            auth = req.header("Authorization") or ""
            if (agent is None or agent.revoked or req.header_count("Authorization") != 1
                    or not hmac.compare_digest(auth.encode(), ("Bearer " + agent.token).encode())):
                return 401, {"error": "unauthorized"}, None
            if not isinstance(body, dict):
                return 400, {"error": "body must be a JSON object"}, None
            if "commandResult" in body:
                agent.results.append(body["commandResult"])
            answer: dict[str, Any] = {"ok": True, "pairingCode": agent.pairing_code}
            if agent.configuration is not None:
                answer["configuration"] = agent.configuration
            accepted = body.get("acceptCommands") is True
            for queued in agent.commands:
                if accepted or not queued["onlyWhenAccepted"]:
                    answer["command"] = queued["command"]
                    if not queued["repeat"]:
                        agent.commands.remove(queued)
                    break
            return 200, answer, None

    # -- admin API ------------------------------------------------------------

    def _admin(self, method: str, target: str, payload: dict) -> tuple[int, Any]:
        """Routes of the admin API; every answer is JSON.

        GET  /agents, /agents/ID                      list / show agents (never tokens)
        POST /agents/ID|all/pair                      pair
        POST /agents/ID/rotate      {"code"?}         rotate the pairing code
        POST /agents/ID|all/configure {"temperature"?, "minecraft"?, "omit"?, "configuration"?}
        POST /agents/ID/revoke                        revoke
        POST /agents/ID|all/commands {"command", "repeat"?, "onlyWhenAccepted"?}
        DELETE /agents/ID|all/commands                drop queued commands
        POST /faults {"count"?, "status"?, "canned"?, "body"?, "headers"?, "reason"?, "match"?, "delay"?}
        POST /delays {"seconds", "count"?, "match"?}
        DELETE /faults                                drop faults and delays
        GET  /requests[?kind=K]    DELETE /requests   recorded requests (Authorization masked)
        POST /downloads {"file"?, "dataBase64"?, "prefix"?, "status"?, "headers"?}
        POST /routes {"path", "status"?, "location"?, "file"?, "bodyBase64"?, "headers"?}
        """
        url = urllib.parse.urlsplit(target)
        parts = [p for p in url.path.split("/") if p]
        query = urllib.parse.parse_qs(url.query)
        if parts[:1] == ["agents"]:
            if len(parts) == 1 and method == "GET":
                return 200, [a.public() for a in self.agents()]
            which = None if len(parts) > 1 and parts[1] == "all" else (parts[1] if len(parts) > 1 else None)
            if len(parts) == 2 and method == "GET":
                return 200, self.agent(parts[1]).public()
            action = parts[2] if len(parts) == 3 else None
            if action == "pair" and method == "POST":
                return 200, {"paired": self.pair(which)}
            if action == "rotate" and method == "POST" and which:
                return 200, {"pairingCode": self.rotate(which, payload.get("code"))}
            if action == "configure" and method == "POST":
                self.configure(which, temperature=payload.get("temperature"), minecraft=payload.get("minecraft"),
                               omit=bool(payload.get("omit")), configuration=payload.get("configuration"))
                return 200, {"ok": True}
            if action == "revoke" and method == "POST" and which:
                self.revoke(which)
                return 200, {"ok": True}
            if action == "commands" and method == "POST":
                self.queue_command(which, payload["command"], repeat=bool(payload.get("repeat")),
                                   only_when_accepted=payload.get("onlyWhenAccepted", True))
                return 200, {"ok": True}
            if action == "commands" and method == "DELETE":
                self.clear_commands(which)
                return 200, {"ok": True}
        elif parts == ["faults"] and method == "POST":
            count = payload.get("count", 1)
            self.fail_next(count, payload.get("status", 500), canned=payload.get("canned"),
                           body=payload.get("body", ""), headers=payload.get("headers"),
                           reason=payload.get("reason"), match=payload.get("match", "any"),
                           delay=float(payload.get("delay", 0)))
            return 200, {"ok": True}
        elif parts == ["delays"] and method == "POST":
            self.delay(float(payload["seconds"]), payload.get("count"), match=payload.get("match", "any"))
            return 200, {"ok": True}
        elif parts == ["faults"] and method == "DELETE":
            self.clear_faults()
            return 200, {"ok": True}
        elif parts == ["requests"] and method == "GET":
            kind = query.get("kind", ["any"])[0]
            return 200, [self._request_view(r) for r in self.requests(kind)]
        elif parts == ["requests"] and method == "DELETE":
            self.clear_requests()
            return 200, {"ok": True}
        elif parts == ["downloads"] and method == "POST":
            data = base64.b64decode(payload["dataBase64"]) if "dataBase64" in payload else None
            self.serve_download(data, file=payload.get("file"), prefix=payload.get("prefix", DEFAULT_DOWNLOAD_PREFIX),
                                status=payload.get("status", 200), headers=payload.get("headers"))
            return 200, {"ok": True}
        elif parts == ["routes"] and method == "POST":
            headers = dict(payload.get("headers") or {})
            if "location" in payload:
                headers["Location"] = payload["location"]
            body = base64.b64decode(payload["bodyBase64"]) if "bodyBase64" in payload else b""
            self.add_route(payload["path"], status=payload.get("status", 302 if "location" in payload else 200),
                           body=body, file=payload.get("file"), headers=headers)
            return 200, {"ok": True}
        return 404, {"error": f"no admin route {method} {url.path}"}

    def _request_view(self, r: Request) -> dict:
        headers = [[k, "[redacted]" if k.lower() in ("authorization", "proxy-authorization") else v]
                   for k, v in r.headers]
        view = {
            "seq": r.seq, "time": r.time, "method": r.method, "target": r.target, "path": r.path,
            "kind": r.kind, "agentId": r.agent_id, "tunnel": r.tunnel, "status": r.status,
            "headers": headers, "bodyBase64": base64.b64encode(r.body).decode(),
        }
        parsed = r.json_or_none()
        if parsed is not None:
            view["json"] = parsed
        return view


# ---------------------------------------------------------------------------
# Command line


def _admin_call(admin: str, method: str, path: str, payload: Any = None) -> Any:
    data = None if payload is None else json.dumps(payload).encode()
    request = urllib.request.Request(admin.rstrip("/") + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as e:
        detail = e.read().decode(errors="replace").strip()
        raise SystemExit(f"korvel-sim: admin API answered {e.code}: {detail}") from None
    except (urllib.error.URLError, OSError) as e:
        raise SystemExit(f"korvel-sim: cannot reach the admin API at {admin}: {e}") from None


def _on_off(text: str) -> bool:
    if text.lower() in ("on", "true", "yes", "1"):
        return True
    if text.lower() in ("off", "false", "no", "0"):
        return False
    raise argparse.ArgumentTypeError("expected on or off")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="korvel_sim.py",
        description="Korvel API simulator. Without a command it serves; with one it steers a running simulator.",
    )
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8080, help="API port (default 8080; 0 picks one)")
    parser.add_argument("--https", action="store_true", help="serve HTTPS with a test CA")
    parser.add_argument("--ca-dir", help="folder of the test CA (kept and reused; default: a temporary folder)")
    parser.add_argument("--admin-port", type=int, default=DEFAULT_ADMIN_PORT,
                        help=f"loopback admin API port (default {DEFAULT_ADMIN_PORT}; -1 disables it)")
    parser.add_argument("--gzip", action="store_true", help="gzip API answers for clients that accept it")
    parser.add_argument("--download", metavar="FILE",
                        help=f"serve FILE for GET {DEFAULT_DOWNLOAD_PREFIX}*")
    parser.add_argument("--quiet", action="store_true", help="no request log")
    parser.add_argument("--admin", default=os.environ.get("KORVEL_SIM_ADMIN", f"http://127.0.0.1:{DEFAULT_ADMIN_PORT}"),
                        help="admin API of the simulator to steer (default $KORVEL_SIM_ADMIN or port 8081)")

    commands = parser.add_subparsers(dest="command", metavar="command")
    commands.add_parser("agents", help="list enrolled agents")

    def target(p: argparse.ArgumentParser, allow_all: bool = True) -> None:
        if allow_all:
            p.add_argument("agent_id", nargs="?", help="agent ID")
            p.add_argument("--all", action="store_true", help="every agent")
        else:
            p.add_argument("agent_id", help="agent ID")

    target(commands.add_parser("pair", help="pair an agent (its next heartbeat answer has an empty code)"))
    p = commands.add_parser("rotate", help="give an agent a new pairing code")
    target(p, allow_all=False)
    p.add_argument("--code", help="the new code (default: random)")
    p = commands.add_parser("configure", help="change an agent's configuration")
    target(p)
    p.add_argument("--temperature", type=_on_off, metavar="on|off")
    p.add_argument("--minecraft", type=_on_off, metavar="on|off", help="game-server probe")
    p.add_argument("--minecraft-host")
    p.add_argument("--minecraft-port", type=int)
    p.add_argument("--omit", action="store_true", help="leave the configuration out of answers")
    target(commands.add_parser("revoke", help="revoke an agent (401 from now on)"), allow_all=False)
    p = commands.add_parser("command", help="queue a command for an agent")
    target(p)
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--json", help="the command object as JSON")
    source.add_argument("--file", help="file holding the command object")
    p.add_argument("--repeat", action="store_true", help="deliver with every answer until cleared")
    target(commands.add_parser("clear-commands", help="drop queued commands"))
    p = commands.add_parser("fail", help="fail the next requests")
    p.add_argument("--count", type=int, default=1, help="how many (0: all from now on)")
    p.add_argument("--status", type=int, default=500)
    p.add_argument("--canned", choices=["huge", *CANNED])
    p.add_argument("--body", default="")
    p.add_argument("--match", default="any", help="any, api, enroll, resume, heartbeat, download")
    p = commands.add_parser("delay", help="delay the answers to the next requests")
    p.add_argument("seconds", type=float)
    p.add_argument("--count", type=int, default=0, help="how many (0: all from now on)")
    p.add_argument("--match", default="any")
    commands.add_parser("clear-faults", help="drop pending failures and delays")
    p = commands.add_parser("requests", help="show recorded requests")
    p.add_argument("--kind", default="any")
    p.add_argument("--json", action="store_true", help="full records as JSON")
    return parser


def _agent_path(args: argparse.Namespace) -> str:
    if getattr(args, "all", False):
        return "/agents/all"
    if not args.agent_id:
        raise SystemExit("korvel-sim: name an agent ID or use --all")
    return "/agents/" + urllib.parse.quote(args.agent_id, safe="")


def _run_command(args: argparse.Namespace) -> int:
    admin = args.admin
    if args.command == "agents":
        for a in _admin_call(admin, "GET", "/agents"):
            state = "revoked" if a["revoked"] else ("paired" if a["paired"] else f"code {a['pairingCode']}")
            print(f"{a['agentId']}  {a['name']!r}  {state}  heartbeats={a['heartbeats']}")
    elif args.command == "pair":
        for agent_id in _admin_call(admin, "POST", _agent_path(args) + "/pair", {})["paired"]:
            print(f"paired {agent_id}")
    elif args.command == "rotate":
        code = _admin_call(admin, "POST", _agent_path(args) + "/rotate", {"code": args.code} if args.code else {})
        print(f"new pairing code {code['pairingCode']}")
    elif args.command == "configure":
        payload: dict[str, Any] = {"omit": args.omit}
        if args.temperature is not None:
            payload["temperature"] = args.temperature
        minecraft: dict[str, Any] = {}
        if args.minecraft is not None:
            minecraft["enabled"] = args.minecraft
        if args.minecraft_host is not None:
            minecraft["host"] = args.minecraft_host
        if args.minecraft_port is not None:
            minecraft["port"] = args.minecraft_port
        if minecraft:
            payload["minecraft"] = minecraft
        _admin_call(admin, "POST", _agent_path(args) + "/configure", payload)
    elif args.command == "revoke":
        _admin_call(admin, "POST", _agent_path(args) + "/revoke", {})
    elif args.command == "command":
        text = args.json if args.json is not None else open(args.file, encoding="utf-8").read()
        _admin_call(admin, "POST", _agent_path(args) + "/commands", {"command": json.loads(text), "repeat": args.repeat})
    elif args.command == "clear-commands":
        _admin_call(admin, "DELETE", _agent_path(args) + "/commands")
    elif args.command == "fail":
        _admin_call(admin, "POST", "/faults", {"count": args.count or None, "status": args.status,
                                               "canned": args.canned, "body": args.body, "match": args.match})
    elif args.command == "delay":
        _admin_call(admin, "POST", "/delays", {"seconds": args.seconds, "count": args.count or None,
                                               "match": args.match})
    elif args.command == "clear-faults":
        _admin_call(admin, "DELETE", "/faults")
    elif args.command == "requests":
        records = _admin_call(admin, "GET", "/requests?kind=" + urllib.parse.quote(args.kind))
        if args.json:
            print(json.dumps(records, indent=2))
        else:
            for r in records:
                who = f" agent={r['agentId']}" if r["agentId"] else ""
                print(f"{r['seq']:4d} {time.strftime('%H:%M:%S', time.localtime(r['time']))} "
                      f"{r['method']} {r['path']} [{r['kind']}]{who} -> {r['status']}")
    return 0


def _serve(args: argparse.Namespace) -> int:
    admin_port = None if args.admin_port < 0 else args.admin_port
    sim = Simulator(args.host, args.port, https=args.https, ca_dir=args.ca_dir, admin_port=admin_port,
                    log=None if args.quiet else sys.stderr, gzip_answers=args.gzip)
    if args.download:
        sim.serve_download(file=os.path.abspath(args.download))
    try:
        sim.start()
    except OSError as e:
        print(f"korvel-sim: cannot listen on {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        # A script that runs the simulator in the background leaves it
        # ignoring interrupts so that it stops it itself; keep it that way.
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, lambda *_: stop.set())
    say = lambda line: print(f"korvel-sim: {line}", file=sys.stderr, flush=True)  # noqa: E731
    say(f"Korvel API on {sim.url}")
    if sim.admin_url:
        say(f"admin API on {sim.admin_url}; pair with: python3 tools/korvel_sim.py pair --all")
    if sim.ca_file:
        say(f"test CA certificate: {sim.ca_file} (Linux agent: SSL_CERT_FILE={sim.ca_file}); "
            f"system roots plus test CA: {sim.ca().bundle_file}")
    stop.wait()
    sim.stop()
    return 0


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command is None:
        return _serve(args)
    return _run_command(args)


if __name__ == "__main__":
    sys.exit(main())
