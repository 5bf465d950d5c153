#!/usr/bin/env python3
"""A control plane on loopback that misbehaves in a fixed pseudo-random mix,
for the soak benchmark (tools/soak/soak.cpp starts it).

    soak_server.py CA_DIR SEED STATE_FILE

Serves HTTPS with CA_DIR/server.pem (scripts/make-test-ca.sh) on a free
loopback port and prints "PORT <n>" on a line of its own once it listens.
Every request draws one behaviour from a random.Random(SEED), so two runs
with the same seed see the same sequence of faults:

    ok            200 with a heartbeat answer (or an enrollment)
    reset-before  the connection is reset before the request is read
    reset-after   the request is read, then the connection is reset
    error-500     500 with a short body
    revoke-401    401: the agent must discard its identity and enroll again
    slow          the answer comes after the agent's request limit
    truncated     a Content-Length longer than the body, then close
    garbage       200 with a body that is not JSON
    gzip-bomb     200 with a small gzip body that inflates to many MB
    tls-alert     the next new connection gets a fatal TLS alert instead
                  of a handshake

Enrollments are always answered (after the drawn fault, if it is not ok).
The identity last issued is written to STATE_FILE as JSON, so the soak can
check the agent's state file against it at the end.
"""

import gzip
import json
import random
import socket
import ssl
import struct
import sys
import threading
import time

MIX = [
    ("ok", 70),
    ("reset-before", 3),
    ("reset-after", 3),
    ("error-500", 5),
    ("revoke-401", 2),
    ("slow", 1),
    ("truncated", 4),
    ("garbage", 4),
    ("gzip-bomb", 4),
    ("tls-alert", 4),
]
SLOW_SECONDS = 1.5  # the soak runs the agent with a 1-second request limit
# A fatal handshake_failure alert record (TLS 1.2 framing).
TLS_ALERT = b"\x15\x03\x03\x00\x02\x02\x28"


def gzip_bomb():
    # An ignored member whose value inflates to 8 MiB of nested arrays and
    # numbers: the kind of answer that once grew the agent by hundreds of MB.
    inner = b'{"ok":true,"pairingCode":"","x":[' + b"[1e400,12345678901234567890]," * ((8 << 20) // 28) + b"0]}"
    return gzip.compress(inner, 9)


class Plane:
    def __init__(self, seed, state_file):
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.state_file = state_file
        self.issued = 0
        self.token = None
        self.agent_id = None
        self.alert_next_connection = False
        self.bomb = gzip_bomb()
        self.counts = {name: 0 for name, _ in MIX}
        names = [n for n, _ in MIX]
        weights = [w for _, w in MIX]
        self.draw = lambda: self.random.choices(names, weights)[0]

    def next_fault(self):
        with self.lock:
            fault = self.draw()
            self.counts[fault] += 1
            if fault == "tls-alert":
                self.alert_next_connection = True
            return fault

    def take_alert(self):
        with self.lock:
            alert, self.alert_next_connection = self.alert_next_connection, False
            return alert

    def enroll(self):
        with self.lock:
            self.issued += 1
            self.agent_id = "agent-%d" % self.issued
            self.token = "token-%d-%08x" % (self.issued, self.random.getrandbits(32))
            with open(self.state_file, "w") as f:
                json.dump({"agentId": self.agent_id, "deviceToken": self.token, "counts": self.counts}, f)
            return {"agentId": self.agent_id, "deviceToken": self.token, "pairingCode": "SOAK%d" % self.issued}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return method, target, headers, rest[:length]


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def send(conn, status, body, headers=(), declared=None):
    reason = {200: "OK", 401: "Unauthorized", 500: "Internal Server Error"}[status]
    head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n" % (status, reason)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    head += "Content-Length: %d\r\n\r\n" % (len(body) if declared is None else declared)
    conn.sendall(head.encode("latin-1") + body)


def serve(plane, raw, context):
    try:
        raw.settimeout(30)
        if plane.take_alert():
            raw.recv(4096)  # the ClientHello
            raw.sendall(TLS_ALERT)
            raw.close()
            return
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    try:
        while True:
            fault = plane.next_fault()
            if fault == "reset-before":
                reset(conn)
                return
            request = read_request(conn)
            if request is None:
                conn.close()
                return
            _, target, headers, _ = request
            enrolling = target.endswith("/v1/agents/enroll")
            if fault == "reset-after":
                reset(conn)
                return
            if fault == "slow":
                time.sleep(SLOW_SECONDS)
            if enrolling and fault not in ("slow",):
                send(conn, 200, json.dumps(plane.enroll()).encode())
                continue
            if fault == "error-500":
                send(conn, 500, b'{"error":"internal"}')
            elif fault == "revoke-401" and not enrolling:
                send(conn, 401, b'{"error":"revoked"}')
            elif fault == "truncated":
                send(conn, 200, b'{"ok":true,"pairingCo', declared=400)
                conn.close()
                return
            elif fault == "garbage":
                send(conn, 200, b"<html>\x1b[31mnot json\r\n</html>")
            elif fault == "gzip-bomb":
                send(conn, 200, plane.bomb, [("Content-Encoding", "gzip")])
            else:
                authorized = headers.get("authorization") == "Bearer %s" % plane.token
                if enrolling:
                    send(conn, 200, json.dumps(plane.enroll()).encode())
                elif not authorized:
                    send(conn, 401, b'{"error":"unknown token"}')
                else:
                    send(conn, 200, b'{"ok":true,"pairingCode":"","configuration":{"temperature":false}}')
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ca_dir, seed, state_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ca_dir + "/server.pem", ca_dir + "/server.key")
    plane = Plane(seed, state_file)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(plane, raw, context), daemon=True).start()


if __name__ == "__main__":
    main()
