"""The simulator as a proxy: CONNECT opens a tunnel on the API listener.

A tunnel to port 80 carries plain HTTP on the same connection; any other
port gets TLS with a leaf of the test CA for the host asked for, so an agent
pointed at the simulator through HTTPS_PROXY reaches "any" HTTPS host. What
comes through the tunnel is served like a request to the API listener, and
recorded with the tunnel it came through. Absolute-form requests (a plain
HTTP proxy) need nothing of their own: the API handler serves them by path.
"""

from __future__ import annotations

import ssl

from .wire import BaseHandler, SocketWriter


class TunnelHandler(BaseHandler):
    """A handler that turns a CONNECT into a tunnel and then serves what
    comes through it with its own methods."""

    tunnel: str | None = None

    def do_CONNECT(self) -> None:  # noqa: N802 - the base class's naming
        sim = self.server.sim
        host, _, port = self.path.rpartition(":")
        req = sim._record(self, "CONNECT", b"", kind="connect", tunnel=None)
        answer = sim._take_rules(req)[1]
        if answer is not None:
            self.send_answer(req, answer)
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
        self.wfile = SocketWriter(self.connection)
        self.tunnel = self.path
        self.close_connection = False  # a tunnel outlives its HTTP/1.0 CONNECT
