#!/usr/bin/env python3
"""Scriptable HTTP and HTTPS servers on loopback for the agent's HTTP tests.

    http_test_server.py start DIR   start the servers in the background, write
                                    DIR/ports (NAME=PORT lines) and DIR/pid
    http_test_server.py stop DIR    stop them again
    http_test_server.py run DIR     serve in the foreground (for debugging)

Listeners that share one request handler, all on 127.0.0.1: "http"
(plain), "https" (a certificate for localhost, 127.0.0.1, ::1 and
korvel.test from the test CA), "untrusted" (a self-signed certificate nobody
trusts), "address" (a certificate for the address 127.0.0.1 only) and
"other" (a certificate for another name and other addresses); and on ::1,
when this machine has IPv6 loopback, "https6" (a certificate for the
address ::1 only) and "other6" (the certificate of "other"). The test CA lives in DIR/ca;
scripts/make-test-ca.sh makes it when it is missing.

Behaviour is chosen by the path:

    /echo, /v1/...          200, JSON of the request: method, target, headers,
                            body, the connection's number and "proxied"
    /status/CODE            that status; ?reason=TEXT sets the reason phrase,
                            ?noreason=1 sends an empty one; ?body=TEXT a body;
                            ?type=TEXT a Content-Type; ?setcookie=V a cookie
    /redirect/CODE          that status with Location: the ?to= value (none
                            when ?to is absent)
    /chain/N                302 (or ?code=) to /chain/N-1 ... /chain/0 echoes
    /slow-headers?ms=N      waits N ms before answering
    /slow-body?ms=N         sends the head and half the body, waits, sends the rest
    /gzip                   a gzip-compressed JSON body (echo of the request)
    /bytes?n=N              N bytes of a fixed pattern, streamed
    /hang                   never answers
    /then-hang?body=TEXT    200 announcing 1000 bytes more than TEXT, sends
                            TEXT and never the rest
    /big-head?bytes=N       a response head of about N bytes (filler header
                            lines); with ?end=0 the head never ends and the
                            server waits instead
    /proxy-log              JSON list of the CONNECT targets seen so far
    /drop-next              an echo, then the connection is closed after the
                            next request arrives, without an answer
    /close-after            an echo, then the connection is closed at once
                            (while the answer claimed it stays open)
    /closed?connection=N    {"closed": true} once connection N was closed
    /reset-in-body?tag=T    counts the request under T, then resets the
                            connection (RST) with the body left unread
    /arrivals?tag=T         {"count": N}: the requests counted under T

A request in absolute form ("GET http://host/path") is served as a proxy
would: the path decides as above and "proxied" is true in the echo. CONNECT
opens a tunnel to the "https" listener whatever the named host.
"""

import gzip
import http.server
import itertools
import json
import os
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

CONNECTION_IDS = itertools.count(1)
CONNECT_LOG = []
CONNECT_LOCK = threading.Lock()
CLOSED = set()
CLOSED_LOCK = threading.Lock()
ARRIVALS = {}
ARRIVALS_LOCK = threading.Lock()
PORTS = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "korvel-test"
    sys_version = ""

    def setup(self):
        super().setup()
        self.connection_id = next(CONNECTION_IDS)

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    # --- helpers -----------------------------------------------------------

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_status_line(self, code, reason):
        # No reason: the code and its blank, as HTTP/1.1 allows ("503 ").
        line = "HTTP/1.1 %d " % code
        if reason is not None:
            line += reason
        self.wfile.write((line + "\r\n").encode("latin-1"))

    def answer(self, code, body=b"", headers=(), reason=""):
        if reason == "":
            reason = self.responses.get(code, ("",))[0]
        self.send_status_line(code, reason)
        for name, value in headers:
            self.wfile.write(("%s: %s\r\n" % (name, value)).encode("latin-1"))
        self.wfile.write(b"Content-Length: %d\r\n\r\n" % len(body))
        self.wfile.write(body)
        self.wfile.flush()

    def echo_document(self, body):
        return {
            "method": self.command,
            "target": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "headerNames": [k for k in self.headers.keys()],
            "body": body.decode("utf-8", "replace"),
            "connection": self.connection_id,
            "proxied": self.proxied,
        }

    # --- dispatch ------------------------------------------------------------

    def reset_in_body(self, query):
        # The client is still writing the body: the reset breaks its write
        # after the head and some of the body went out.
        tag = query.get("tag", "")
        with ARRIVALS_LOCK:
            ARRIVALS[tag] = ARRIVALS.get(tag, 0) + 1
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def handle_any(self):
        target = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        if target.path == "/reset-in-body":
            self.reset_in_body(query)
            return
        body = self.read_body()
        self.proxied = bool(target.scheme)
        path = target.path
        parts = path.strip("/").split("/")
        name = parts[0] if parts else ""

        if name in ("echo", "v1"):
            self.answer(200, json.dumps(self.echo_document(body)).encode(), [("Content-Type", "application/json")])
        elif name == "status":
            code = int(parts[1])
            reason = None if query.get("noreason") else query.get("reason", "")
            headers = [("Content-Type", query["type"])] if "type" in query else []
            if "setcookie" in query:
                headers.append(("Set-Cookie", "session=%s; Path=/" % query["setcookie"]))
            self.answer(code, query.get("body", "").encode(), headers, reason)
        elif name == "redirect":
            code = int(parts[1])
            headers = [("Location", query["to"])] if "to" in query else []
            self.answer(code, b"redirect body", headers)
        elif name == "chain":
            n = int(parts[1])
            if n <= 0:
                self.answer(200, json.dumps(self.echo_document(body)).encode(), [("Content-Type", "application/json")])
            else:
                code = int(query.get("code", "302"))
                self.answer(code, b"", [("Location", "/chain/%d?code=%d" % (n - 1, code))])
        elif name == "slow-headers":
            time.sleep(int(query.get("ms", "1000")) / 1000)
            self.answer(200, b'{"ok":true}', [("Content-Type", "application/json")])
        elif name == "slow-body":
            payload = b'{"ok":true,"pairingCode":"' + b"x" * 64 + b'"}'
            half = len(payload) // 2
            self.send_status_line(200, "OK")
            self.wfile.write(b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(payload))
            self.wfile.write(payload[:half])
            self.wfile.flush()
            time.sleep(int(query.get("ms", "1000")) / 1000)
            self.wfile.write(payload[half:])
            self.wfile.flush()
        elif name == "gzip":
            doc = self.echo_document(body)
            data = gzip.compress(json.dumps(doc).encode())
            self.answer(200, data, [("Content-Type", "application/json"), ("Content-Encoding", "gzip")])
        elif name == "bytes":
            n = int(query.get("n", "0"))
            self.send_status_line(200, "OK")
            self.wfile.write(b"Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % n)
            chunk = bytes(range(256)) * 256
            while n > 0:
                piece = chunk[: min(n, len(chunk))]
                self.wfile.write(piece)
                n -= len(piece)
            self.wfile.flush()
        elif name == "chunked":
            # The echo in chunks of `size` bytes, with a chunk extension and
            # a trailer, as a streaming server would send it.
            data = json.dumps(self.echo_document(body)).encode()
            size = int(query.get("size", "7"))
            self.send_status_line(200, "OK")
            self.wfile.write(b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
            for i in range(0, len(data), size):
                piece = data[i:i + size]
                self.wfile.write(b"%X;part=%d\r\n%s\r\n" % (len(piece), i // size, piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\nX-Checksum: none\r\n\r\n")
            self.wfile.flush()
        elif name == "framing":
            # The echo in chunks under the Transfer-Encoding `te` (gzip
            # beneath the chunks when it names gzip), with a Content-Length
            # `cl` beside it when given, in HTTP/`version`; the connection is
            # left open as if it could carry the next exchange.
            data = json.dumps(self.echo_document(body)).encode()
            te = query.get("te", "chunked")
            if "gzip" in te:
                data = gzip.compress(data)
            version = query.get("version", "1.1")
            head = "HTTP/%s 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: %s\r\n" % (version, te)
            if "cl" in query:
                head += "Content-Length: %s\r\n" % query["cl"]
            if version == "1.0":
                head += "Connection: keep-alive\r\n"
            self.wfile.write((head + "\r\n").encode("latin-1"))
            for i in range(0, len(data), 16):
                piece = data[i:i + 16]
                self.wfile.write(b"%X\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        elif name == "until-close":
            # No length: the body ends when the server closes.
            data = json.dumps(self.echo_document(body)).encode()
            self.send_status_line(200, "OK")
            self.wfile.write(b"Content-Type: application/json\r\nConnection: close\r\n\r\n")
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
        elif name == "http10":
            data = json.dumps(self.echo_document(body)).encode()
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data))
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
        elif name == "interim":
            # An informational answer before the real one.
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.wfile.flush()
            self.answer(200, json.dumps(self.echo_document(body)).encode(), [("Content-Type", "application/json")])
        elif name == "drop-next":
            # Answers, keeps the connection as if alive, then closes it once
            # the next request has arrived, without answering: the client
            # cannot tell whether that request was acted upon.
            self.answer(200, json.dumps(self.echo_document(body)).encode(), [("Content-Type", "application/json")])
            self.rfile.readline()
            self.close_connection = True
        elif name == "close-after":
            # Answers as if keeping the connection alive, then closes it at
            # once: an idle connection the server timed out. /closed tells
            # when the close has been sent.
            self.answer(200, json.dumps(self.echo_document(body)).encode(), [("Content-Type", "application/json")])
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            with CLOSED_LOCK:
                CLOSED.add(self.connection_id)
            self.close_connection = True
        elif name == "arrivals":
            with ARRIVALS_LOCK:
                count = ARRIVALS.get(query.get("tag", ""), 0)
            self.answer(200, json.dumps({"count": count}).encode(), [("Content-Type", "application/json")])
        elif name == "closed":
            with CLOSED_LOCK:
                closed = int(query.get("connection", "0")) in CLOSED
            self.answer(200, json.dumps({"closed": closed}).encode(), [("Content-Type", "application/json")])
        elif name == "hang":
            time.sleep(3600)
        elif name == "then-hang":
            data = query.get("body", "").encode()
            self.send_status_line(200, "OK")
            self.wfile.write(b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (len(data) + 1000))
            self.wfile.write(data)
            self.wfile.flush()
            time.sleep(3600)
        elif name == "big-head":
            size = int(query.get("bytes", "0"))
            self.send_status_line(200, "OK")
            line = b"X-Filler: " + b"f" * 1000 + b"\r\n"
            sent = 17
            while sent + len(line) <= size:
                self.wfile.write(line)
                sent += len(line)
            if query.get("end", "1") == "0":
                self.wfile.flush()
                time.sleep(3600)
            else:
                self.wfile.write(b"Content-Length: 2\r\n\r\nok")
                self.wfile.flush()
        elif name == "proxy-log":
            with CONNECT_LOCK:
                data = json.dumps(CONNECT_LOG).encode()
            self.answer(200, data, [("Content-Type", "application/json")])
        else:
            self.answer(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    def do_HEAD(self):
        self.answer(200)

    def do_CONNECT(self):
        with CONNECT_LOCK:
            CONNECT_LOG.append(self.path)
        upstream = socket.create_connection(("127.0.0.1", PORTS["https"]))
        self.send_status_line(200, "Connection established")
        self.wfile.write(b"\r\n")
        self.wfile.flush()
        pipe(self.connection, upstream)
        self.close_connection = True


def pipe(a, b):
    def copy(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    t = threading.Thread(target=copy, args=(b, a), daemon=True)
    t.start()
    copy(a, b)
    t.join()
    b.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context=None, host="127.0.0.1"):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, 0), Handler)
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return  # a client that rejects our certificate
        super().finish_request(request, client_address)


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def ensure_ca(state):
    # The script does nothing when the folder holds every file already, and
    # remakes a folder from before a certificate was added.
    ca = os.path.join(state, "ca")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "make-test-ca.sh")
    subprocess.run(["sh", script, ca], check=True, stdout=subprocess.DEVNULL)
    return ca


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def serve(state):
    ca = ensure_ca(state)

    def context(name):
        return tls_context(os.path.join(ca, name + ".pem"), os.path.join(ca, name + ".key"))

    servers = {
        "http": Server(),
        "https": Server(context("server")),
        "untrusted": Server(context("untrusted")),
        "address": Server(context("address")),
        "other": Server(context("other")),
    }
    if has_ipv6_loopback():
        servers["https6"] = Server(context("loopback6"), "::1")
        servers["other6"] = Server(context("other"), "::1")
    for name, server in servers.items():
        PORTS[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = os.path.join(state, "ports.tmp")
    with open(tmp, "w") as f:
        for name, port in PORTS.items():
            f.write("%s=%d\n" % (name, port))
    os.replace(tmp, os.path.join(state, "ports"))
    signal.sigwait([signal.SIGTERM, signal.SIGINT])


def start(state):
    os.makedirs(state, exist_ok=True)
    stop(state)
    ports = os.path.join(state, "ports")
    if os.path.exists(ports):
        os.remove(ports)
    ensure_ca(state)
    log = open(os.path.join(state, "server.log"), "w")
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run", state],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(os.path.join(state, "pid"), "w") as f:
        f.write(str(process.pid))
    for _ in range(200):
        if os.path.exists(ports):
            print(open(ports).read(), end="")
            return 0
        if process.poll() is not None:
            break
        time.sleep(0.05)
    sys.stderr.write("test servers did not start; see %s\n" % os.path.join(state, "server.log"))
    return 1


def stop(state):
    pidfile = os.path.join(state, "pid")
    if not os.path.exists(pidfile):
        return 0
    pid = int(open(pidfile).read().strip() or 0)
    os.remove(pidfile)
    if pid > 0:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop", "run"):
        sys.stderr.write(__doc__)
        return 2
    command, state = sys.argv[1], os.path.abspath(sys.argv[2])
    if command == "run":
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
        serve(state)
        return 0
    return start(state) if command == "start" else stop(state)


if __name__ == "__main__":
    sys.exit(main())
