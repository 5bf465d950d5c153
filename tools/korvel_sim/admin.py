"""The loopback admin API: a JSON interface over HTTP to the simulator's
steering methods, for the command line and for tests that run the simulator
as a process of its own."""

from __future__ import annotations

import base64
import json
import urllib.error
import urllib.parse
import urllib.request
from typing import TYPE_CHECKING, Any

from .model import DEFAULT_DOWNLOAD_PREFIX, Request
from .wire import BaseHandler

if TYPE_CHECKING:
    from .simulator import Simulator


class AdminError(Exception):
    """The admin API refused a call: its status and the text of its answer."""

    def __init__(self, status: int, detail: str):
        super().__init__(f"admin API answered {status}: {detail}")
        self.status = status
        self.detail = detail


def call(admin_url: str, method: str, path: str, payload: Any = None) -> Any:
    """Calls the admin API at `admin_url` and returns its JSON answer.
    Raises AdminError when it refuses, URLError or OSError when it cannot be
    reached."""
    data = None if payload is None else json.dumps(payload).encode()
    request = urllib.request.Request(admin_url.rstrip("/") + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as e:
        raise AdminError(e.code, e.read().decode(errors="replace").strip()) from None


class AdminHandler(BaseHandler):
    """The loopback admin API: JSON in, JSON out (see route)."""

    def do_GET(self) -> None:  # noqa: N802
        sim = self.server.sim
        body = self.read_body()
        try:
            payload = json.loads(body) if body.strip() else {}
        except ValueError as e:
            status, value = 400, {"error": str(e)}
        else:
            status, value = answer(sim, self.command, self.path, payload)
        data = json.dumps(value, indent=2).encode() + b"\n"
        self.send_bytes(status, data, {"Content-Type": "application/json"})

    do_POST = do_DELETE = do_PUT = do_GET


def answer(sim: Simulator, method: str, target: str, payload: Any) -> tuple[int, Any]:
    """The admin API's answer to a call: (status, JSON value); a call the
    routes cannot carry out (unknown agent, missing member) is a 400."""
    try:
        return route(sim, method, target, payload)
    except (ValueError, KeyError, TypeError) as e:
        return 400, {"error": str(e)}


def route(sim: Simulator, method: str, target: str, payload: dict) -> tuple[int, Any]:
    """Routes of the admin API; every answer is JSON.

    GET  /agents, /agents/ID                      list / show agents (never tokens)
    POST /agents/ID|all/pair                      pair
    POST /agents/ID/rotate      {"code"?}         rotate the pairing code
    POST /agents/ID|all/configure {"temperature"?, "minecraft"?, "omit"?, "configuration"?}
    POST /agents/ID|all/revoke                    revoke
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
            return 200, [a.public() for a in sim.agents()]
        which = None if len(parts) > 1 and parts[1] == "all" else (parts[1] if len(parts) > 1 else None)
        if len(parts) == 2 and method == "GET":
            return 200, sim.agent(parts[1]).public()
        action = parts[2] if len(parts) == 3 else None
        if action == "pair" and method == "POST":
            return 200, {"paired": sim.pair(which)}
        if action == "rotate" and method == "POST" and which:
            return 200, {"pairingCode": sim.rotate(which, payload.get("code"))}
        if action == "configure" and method == "POST":
            sim.configure(which, temperature=payload.get("temperature"), minecraft=payload.get("minecraft"),
                           omit=bool(payload.get("omit")), configuration=payload.get("configuration"))
            return 200, {"ok": True}
        if action == "revoke" and method == "POST":
            sim.revoke(which)
            return 200, {"revoked": [which] if which else [a.id for a in sim.agents() if a.revoked]}
        if action == "commands" and method == "POST":
            sim.queue_command(which, payload["command"], repeat=bool(payload.get("repeat")),
                               only_when_accepted=payload.get("onlyWhenAccepted", True))
            return 200, {"ok": True}
        if action == "commands" and method == "DELETE":
            sim.clear_commands(which)
            return 200, {"ok": True}
    elif parts == ["faults"] and method == "POST":
        count = payload.get("count", 1)
        sim.fail_next(count, payload.get("status", 500), canned=payload.get("canned"),
                       body=payload.get("body", ""), headers=payload.get("headers"),
                       reason=payload.get("reason"), match=payload.get("match", "any"),
                       delay=float(payload.get("delay", 0)))
        return 200, {"ok": True}
    elif parts == ["delays"] and method == "POST":
        sim.delay(float(payload["seconds"]), payload.get("count"), match=payload.get("match", "any"))
        return 200, {"ok": True}
    elif parts == ["faults"] and method == "DELETE":
        sim.clear_faults()
        return 200, {"ok": True}
    elif parts == ["requests"] and method == "GET":
        kind = query.get("kind", ["any"])[0]
        return 200, [request_view(r) for r in sim.requests(kind)]
    elif parts == ["requests"] and method == "DELETE":
        sim.clear_requests()
        return 200, {"ok": True}
    elif parts == ["downloads"] and method == "POST":
        data = base64.b64decode(payload["dataBase64"]) if "dataBase64" in payload else None
        sim.serve_download(data, file=payload.get("file"), prefix=payload.get("prefix", DEFAULT_DOWNLOAD_PREFIX),
                            status=payload.get("status", 200), headers=payload.get("headers"))
        return 200, {"ok": True}
    elif parts == ["routes"] and method == "POST":
        headers = dict(payload.get("headers") or {})
        if "location" in payload:
            headers["Location"] = payload["location"]
        body = base64.b64decode(payload["bodyBase64"]) if "bodyBase64" in payload else b""
        sim.add_route(payload["path"], status=payload.get("status", 302 if "location" in payload else 200),
                       body=body, file=payload.get("file"), headers=headers)
        return 200, {"ok": True}
    return 404, {"error": f"no admin route {method} {url.path}"}


def request_view(r: Request) -> dict:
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
