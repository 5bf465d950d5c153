"""End-to-end scenarios: the real agent against the simulated control plane.

Every scenario runs on Linux and on Windows under Wine (see conftest.py), with
the shortest heartbeat interval, 5 s. After every scenario the harness checks
that no device token the simulator issued appears in anything the agent
wrote.
"""

from __future__ import annotations

import datetime
import json
import re
import socket
import time
from pathlib import Path
from typing import Any

import pytest

from harness.formats import decode_qr, go_json, ordered_json, png_chunks, state_file_bytes
from harness.logs import LOG_LINE
from harness.process import wait_until
from harness.scenario import Harness
from harness.wine import windows_path

INTERVAL = 5.0

PAIR = re.compile(r"Pair this server with code (.+)")
PAIR_AGAIN = re.compile(r"Pair this server again with code (.+)")
RESUMED = re.compile(r"Resumed agent identity (.+)")
HEARTBEAT_FAILED = re.compile(r"heartbeat failed: .+")
REVOKED = "Agent access was revoked; enrolling a new identity"
PAIRED = "Agent paired successfully"

METRICS_KEYS = [
    "hostname", "operatingSystem", "architecture", "logicalCpus", "cpuUsagePercent",
    "memoryUsedBytes", "memoryTotalBytes", "diskUsedBytes", "diskTotalBytes", "temperatureCelsius",
    "systemUptimeSeconds", "agentUptimeSeconds", "agentVersion", "capabilities", "checks", "minecraft",
]
OPTIONAL_METRICS_KEYS = {"temperatureCelsius", "minecraft"}
MINECRAFT_KEYS = ["online", "playersOnline", "playersMax", "playerNames", "version", "latencyMs", "error"]
CHECK_KEYS = ["kind", "name", "healthy", "latencyMs", "message"]


# ---------------------------------------------------------------------------
# Helpers


def closed_port() -> int:
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def assert_in_order(keys: list[str], order: list[str], what: str) -> None:
    unknown = [k for k in keys if k not in order]
    assert not unknown, f"{what} has unexpected keys {unknown}"
    assert keys == [k for k in order if k in keys], f"{what} keys out of order: {keys}"


def check_metrics(metrics: dict, harness: Harness, *, minecraft: bool = False, temperature_allowed: bool = False) -> None:
    """The snapshot's shape: key order, types, fixed values and which of the
    optional blocks are present."""
    keys = list(metrics)
    assert_in_order(keys, METRICS_KEYS, "metrics")
    missing = [k for k in METRICS_KEYS if k not in OPTIONAL_METRICS_KEYS and k not in keys]
    assert not missing, f"metrics lack {missing}"
    assert ("minecraft" in metrics) == minecraft, f"minecraft block present={'minecraft' in metrics}, expected {minecraft}"
    if not temperature_allowed:
        assert "temperatureCelsius" not in metrics, "temperature sent while the configuration has it off"
    elif "temperatureCelsius" in metrics:
        assert isinstance(metrics["temperatureCelsius"], (int, float))
    for key in ("logicalCpus", "memoryUsedBytes", "memoryTotalBytes", "diskUsedBytes", "diskTotalBytes",
                "systemUptimeSeconds", "agentUptimeSeconds"):
        assert is_int(metrics[key]) and metrics[key] >= 0, f"{key} = {metrics[key]!r}"
    assert metrics["logicalCpus"] >= 1
    assert isinstance(metrics["cpuUsagePercent"], (int, float)) and 0 <= metrics["cpuUsagePercent"] <= 100
    assert 0 < metrics["memoryTotalBytes"] and metrics["memoryUsedBytes"] <= metrics["memoryTotalBytes"]
    assert 0 < metrics["diskTotalBytes"] and metrics["diskUsedBytes"] <= metrics["diskTotalBytes"]
    assert isinstance(metrics["hostname"], str)
    assert isinstance(metrics["agentVersion"], str) and metrics["agentVersion"]
    assert metrics["capabilities"] == ["agent.update"]
    assert isinstance(metrics["checks"], list)
    if not minecraft:
        assert metrics["checks"] == []
    if harness.platform.windows:
        assert (metrics["operatingSystem"], metrics["architecture"]) == ("windows", "amd64")


def check_compact(raw: bytes, what: str) -> Any:
    """Decodes a request body and checks it is written compactly, with the
    agent's escaping and number forms; returns the decoded value."""
    value = ordered_json(raw)
    assert raw.decode("utf-8") == go_json(value), f"{what} is not in the compact form: {raw[:300]!r}"
    return value


def check_pairing_files(harness: Harness, code: str) -> None:
    wait_until(lambda: harness.code_path.exists() and harness.code_path.read_bytes() == code.encode() + b"\n",
               3, f"pairing-code.txt to hold {code}")
    wait_until(harness.qr_path.exists, 3, "pairing-qr.png")
    chunks = png_chunks(harness.qr_path.read_bytes())
    assert [kind for kind, _ in chunks] == [b"IHDR", b"tEXt", b"IDAT", b"IEND"]
    width, height, depth, colour = int.from_bytes(chunks[0][1][0:4], "big"), int.from_bytes(chunks[0][1][4:8], "big"), \
        chunks[0][1][8], chunks[0][1][9]
    assert (depth, colour) == (1, 0)
    payload = len("korvel://pair?code=") + len(code.encode())
    version = 2 if payload <= 26 else 3 if payload <= 42 else None
    if version is not None:
        side = 8 * (17 + 4 * version + 8)
        assert (width, height) == (side, side)
    assert chunks[1][1].startswith(b"Software\0")
    assert decode_qr(harness.qr_path) == "korvel://pair?code=" + code


def check_no_pairing_files(harness: Harness) -> None:
    wait_until(lambda: not any(harness.pairing_files().values()), 3, "the pairing files to go away")


def check_log_format(agent: Any) -> None:
    for line in agent.lines:
        assert line.well_formed, f"log line not in the YYYY/MM/DD HH:MM:SS form: {line.raw!r}"
        assert line.raw.endswith(b"\n") and not line.raw.endswith(b"\r\n"), f"log line must end in LF only: {line.raw!r}"
        assert abs((line.stamp - datetime.datetime.now()).total_seconds()) < 600, line.raw


def seed_identity(harness: Harness, *, paired: bool = True, configuration: Any = None) -> Any:
    """An agent the simulator knows, with its state file written."""
    options = {} if configuration is None else {"configuration": configuration}
    agent = harness.sim.register_agent("e2e-host", paired=paired, **options)
    harness.write_state(agent.id, agent.token, harness.sim.url)
    return agent


def probe_configuration(port: int) -> dict:
    return {"temperature": True, "minecraft": {"enabled": True, "host": "127.0.0.1", "port": port}}


def heartbeat_after(harness: Harness, request: Any, *, timeout: float = INTERVAL + 3) -> Any:
    return harness.sim.wait_for_request("heartbeat", timeout + harness.platform.slack, after=request.seq)


def check_gap(earlier: Any, later: Any, seconds: float, harness: Harness, what: str, *,
              tick: float | None = None) -> None:
    """`later` came `seconds` after `earlier`. Never early, since the agent
    waits that long; late by what a loaded machine may add, and when the
    requests follow a ticker of period `tick`, by less than one tick, so that
    one tick is still told from two."""
    gap = later.monotonic - earlier.monotonic
    late = 3.0 + harness.platform.slack
    if tick is not None:
        late = min(late, tick - 0.3)
    assert seconds - 0.2 <= gap <= seconds + late, f"{what}: {gap:.2f}s, expected {seconds:g}s"


# ---------------------------------------------------------------------------
# First start, restart, pairing


def test_fresh_start_enrolls_publishes_the_code_and_stops_cleanly(harness: Harness) -> None:
    sim = harness.sim
    agent = harness.start(["-api", sim.url, "-state", str(harness.state_path), "-interval", "5s",
                           "--name=e2e <web&01>"])
    code = agent.wait_for(PAIR).message.removeprefix("Pair this server with code ")

    [enroll] = sim.requests("enroll")
    [issued] = sim.agents()
    assert code == issued.pairing_code
    assert enroll.method == "POST" and enroll.target == "/v1/agents/enroll"
    assert enroll.header("Authorization") is None
    assert enroll.header("Content-Type") == "application/json"
    body = check_compact(enroll.body, "enroll body")
    assert list(body) == ["metrics", "name"]
    assert body["name"] == "e2e <web&01>"
    assert b'"name":"e2e \\u003cweb\\u002601\\u003e"' in enroll.body
    check_metrics(body["metrics"], harness)

    check_pairing_files(harness, code)
    shown = agent.wait_for(lambda m: m.startswith("Pairing files written to "))
    # Wine's agent names the folder in Windows notation.
    assert shown.message.replace("\\", "/") == f"Pairing files written to {harness.state_dir}"
    assert harness.state_path.read_bytes() == state_file_bytes(issued.id, issued.token, sim.url)

    beat = sim.wait_for_request("heartbeat", INTERVAL + 3 + harness.platform.slack)
    check_gap(enroll, beat, INTERVAL, harness, "first heartbeat after enrollment", tick=INTERVAL)
    assert beat.target == f"/v1/agents/{issued.id}/heartbeat"
    assert beat.header("Authorization") == "Bearer " + issued.token
    assert beat.header("Content-Type") == "application/json"
    body = check_compact(beat.body, "heartbeat body")
    assert list(body) == ["acceptCommands", "metrics"]
    assert body["acceptCommands"] is True
    check_metrics(body["metrics"], harness)
    assert sim.requests("resume") == []

    last = sim.last_seq()
    assert agent.stop() == 0
    check_no_pairing_files(harness)
    assert harness.state_path.read_bytes() == state_file_bytes(issued.id, issued.token, sim.url)
    assert sim.last_seq() == last, "a request was sent after the interrupt"
    assert agent.stdout == b""
    assert agent.messages[-1] == "Agent stopped", agent.messages
    assert agent.count(re.compile("Pairing files written to .*")) == 1
    check_log_format(agent)


RESTART_CASES = {
    # name: (stored apiUrl, -api value, paired, extra arguments, resumes)
    "paired": (lambda url: url, lambda url: url, True, [], True),
    "not yet paired": (lambda url: url, lambda url: url, False, [], True),
    "api given with trailing slashes": (lambda url: url, lambda url: url + "//", True, [], True),
    "arguments after a non-option are ignored": (lambda url: url, lambda url: url, True, ["extra", "-interval", "1s"], True),
    "stored under a trailing slash": (lambda url: url + "/", lambda url: url, True, [], False),
    "stored in other letter case": (lambda url: url.upper(), lambda url: url, True, [], False),
}


@pytest.mark.parametrize("case", RESTART_CASES, ids=list(RESTART_CASES))
def test_restart_with_a_stored_identity(harness: Harness, case: str) -> None:
    stored_url, api, paired, extra, resumes = RESTART_CASES[case]
    sim = harness.sim
    known = sim.register_agent("e2e-host", paired=paired)
    stored = state_file_bytes(known.id, known.token, stored_url(sim.url))
    harness.state_dir.mkdir(parents=True)
    harness.state_path.write_bytes(stored)
    # Files of an earlier run that did not end cleanly.
    harness.code_path.write_text("STALE1\n")
    harness.qr_path.write_bytes(b"stale")

    agent = harness.start(harness.agent_args(api=api(sim.url)) + extra)
    if resumes and paired:
        agent.wait_for(f"Resumed agent identity {known.id}")
        check_no_pairing_files(harness)
    elif resumes:
        agent.wait_for(f"Pair this server with code {known.pairing_code}")
        check_pairing_files(harness, known.pairing_code)

    if resumes:
        [resume] = sim.requests("resume")
        assert resume.target == f"/v1/agents/{known.id}/heartbeat"
        assert resume.header("Authorization") == "Bearer " + known.token
        assert list(check_compact(resume.body, "resume body")) == ["metrics"]
        assert sim.requests("enroll") == []
        assert harness.state_path.read_bytes() == stored
    else:
        code = agent.wait_for(PAIR).message.removeprefix("Pair this server with code ")
        assert sim.requests("resume") == [], "no request may be sent under an identity of another control plane"
        assert len(sim.requests("enroll")) == 1
        [fresh] = [a for a in sim.agents() if a.id != known.id]
        assert code == fresh.pairing_code
        check_pairing_files(harness, code)
        assert harness.state_path.read_bytes() == state_file_bytes(fresh.id, fresh.token, sim.url)
        assert not agent.find(re.compile(r"Ignoring invalid agent state.*"))

    assert agent.stop() == 0
    check_no_pairing_files(harness)


def test_state_path_in_windows_form(harness: Harness) -> None:
    if not harness.platform.windows:
        pytest.skip("drive letters and backslashes make a path only on Windows")
    sim = harness.sim
    agent = harness.start(state=windows_path(harness.state_path))
    code = agent.wait_for(PAIR).message.removeprefix("Pair this server with code ")
    # The pairing files lie beside the state file, whichever separator names it.
    check_pairing_files(harness, code)
    [issued] = sim.agents()
    assert harness.state_path.read_bytes() == state_file_bytes(issued.id, issued.token, sim.url)
    assert agent.stop() == 0
    check_no_pairing_files(harness)


def test_rotated_code_and_completed_pairing(harness: Harness) -> None:
    sim = harness.sim
    agent = harness.start()
    agent.wait_for(PAIR)
    [issued] = sim.agents()
    rotated = sim.rotate(issued.id)

    line = agent.wait_for(f"Pairing code rotated; use {rotated}", INTERVAL + 3)
    check_pairing_files(harness, rotated)

    sim.pair(issued.id)
    paired = agent.wait_for(PAIRED, INTERVAL + 3, after=line.index)
    check_no_pairing_files(harness)

    # Later answers with the same empty code change nothing and log nothing.
    settled = sim.wait_for_request("heartbeat", INTERVAL + 3 + harness.platform.slack, after=sim.last_seq())
    time.sleep(0.5)
    assert agent.count(PAIRED) == 1
    assert [m for m in agent.messages[paired.index + 1:]] == [], f"unexpected lines after pairing: {agent.messages}"
    assert settled.header("Authorization") == "Bearer " + issued.token
    assert agent.stop() == 0


def test_lines_after_an_update_watch_go_to_agent_log(harness: Harness) -> None:
    """An agent that an update helper started (KORVEL_UPDATE_HEALTH names its
    health mark) writes to the helper's log only while it is watched; once
    its mark is left, its lines go on in agent.log beside the state file."""
    sim = harness.sim
    mark = harness.tmp / "agent.json.update-health"
    agent = harness.start(env={"KORVEL_UPDATE_HEALTH": str(mark)})
    agent.wait_for(PAIR)
    wait_until(mark.exists, INTERVAL + 3 + harness.platform.slack, "the health mark")
    [issued] = sim.agents()
    rotated = sim.rotate(issued.id)
    log = harness.state_dir / "agent.log"
    line = f"Pairing code rotated; use {rotated}"
    wait_until(lambda: log.exists() and line in log.read_text(errors="replace"),
               INTERVAL + 3 + harness.platform.slack, "the rotation in agent.log")
    assert agent.find(line) is None, "standard error is no longer written"
    assert agent.stop() == 0
    assert log.read_text(errors="replace").splitlines()[-1].endswith(" Agent stopped")


def test_pairing_files_replace_planted_links_and_refuse_control_characters(harness: Harness) -> None:
    harness.cannot_show("symbolic links planted in the state folder")
    sim = harness.sim
    harness.state_dir.mkdir(parents=True, exist_ok=True)
    victims = [harness.tmp / "victim-code", harness.tmp / "victim-image"]
    for victim in victims:
        victim.write_bytes(b"precious")
        victim.chmod(0o644)
    harness.code_path.symlink_to(victims[0])
    harness.qr_path.symlink_to(victims[1])

    agent = harness.start()
    code = agent.wait_for(PAIR).message.removeprefix("Pair this server with code ")
    check_pairing_files(harness, code)
    for path in (harness.code_path, harness.qr_path):
        assert not path.is_symlink(), f"{path.name} is still the planted link"
        assert path.stat().st_mode & 0o7777 == 0o600, f"{path.name} took another mode"
    for victim in victims:
        assert victim.read_bytes() == b"precious", f"{victim.name} was written through the link"
        assert victim.stat().st_mode & 0o7777 == 0o644

    # A code that would reach the operator's terminal raw is shown escaped
    # and not written; the previous code's file goes with it.
    [issued] = sim.agents()
    sim.rotate(issued.id, "AB\x1b[2J\u202eCD")
    shown = '"AB\\x1b[2J\\u202eCD"'
    agent.wait_for("Pairing code rotated; use AB\\x1b[2J\\u202eCD", INTERVAL + 3)
    agent.wait_for(f"Could not update pairing artifacts: pairing code {shown} holds control characters; "
                   f"{harness.code_path} not written", 3)
    assert not harness.code_path.exists(), "the previous code's file is left"
    raw = b"".join(line.raw for line in agent.lines)
    assert b"\x1b" not in raw and "\u202e".encode() not in raw, "a control character reached the log raw"
    assert agent.stop() == 0
    check_no_pairing_files(harness)


# ---------------------------------------------------------------------------
# Remote configuration and heartbeat failures


def test_remote_configuration_turns_the_probes_on_and_off(harness: Harness) -> None:
    sim = harness.sim
    port = closed_port()
    known = seed_identity(harness, configuration=probe_configuration(port))
    # The second loop heartbeat is answered without any configuration.
    sim.on_heartbeat(2, lambda a: sim.configure(a.id, omit=True))

    agent = harness.start()
    agent.wait_for(f"Resumed agent identity {known.id}")
    first = sim.wait_for_request("heartbeat", INTERVAL + 3 + harness.platform.slack)
    second = heartbeat_after(harness, first)
    third = heartbeat_after(harness, second)

    # The resume answer already carried the configuration, but the loop starts
    # with everything off and follows only loop heartbeat answers.
    check_metrics(ordered_json(first.body)["metrics"], harness)

    metrics = ordered_json(second.body)["metrics"]
    # Temperature may be present only where the machine has a sensor.
    check_metrics(metrics, harness, minecraft=True, temperature_allowed=True)
    block = metrics["minecraft"]
    assert_in_order(list(block), MINECRAFT_KEYS, "minecraft block")
    assert block["online"] is False and block["error"], block
    assert (block["playersOnline"], block["playersMax"]) == (0, 0)
    [check] = metrics["checks"]
    assert_in_order(list(check), CHECK_KEYS, "check entry")
    assert (check["kind"], check["name"], check["healthy"]) == ("minecraft", f"127.0.0.1:{port}", False)
    assert check["message"] == block["error"]

    check_metrics(ordered_json(third.body)["metrics"], harness)
    assert agent.stop() == 0


def test_failed_heartbeats_are_logged_and_retried_on_the_next_tick(harness: Harness) -> None:
    sim = harness.sim
    known = seed_identity(harness)
    sim.fail_next(1, 500, match="heartbeat")
    sim.fail_next(1, canned="empty204", match="heartbeat")
    sim.fail_next(1, 200, body=b'{"ok":true,"pairingCode":"","configuration":{"minecraft":{"port":"25565"}}}',
                  headers={"Content-Type": "application/json"}, match="heartbeat")

    agent = harness.start()
    resumed = agent.wait_for(f"Resumed agent identity {known.id}")
    server_error = agent.wait_for("heartbeat failed: Korvel API returned 500 Internal Server Error",
                                  INTERVAL + 3, after=resumed.index)
    empty = agent.wait_for(HEARTBEAT_FAILED, INTERVAL + 3, after=server_error.index)
    wrong_type = agent.wait_for(HEARTBEAT_FAILED, INTERVAL + 3, after=empty.index)
    beats = sim.requests("heartbeat")
    good = heartbeat_after(harness, beats[2])

    assert [b.status for b in beats[:3]] == [500, 204, 200]
    check_gap(beats[0], beats[1], INTERVAL, harness, "heartbeat after a 500 answer", tick=INTERVAL)
    check_gap(beats[1], beats[2], INTERVAL, harness, "heartbeat after an empty 204 answer", tick=INTERVAL)
    check_gap(beats[2], good, INTERVAL, harness, "heartbeat after an undecodable answer", tick=INTERVAL)
    assert good.status == 200
    assert wrong_type.index > empty.index
    time.sleep(0.5)
    assert agent.count(HEARTBEAT_FAILED) == 3
    assert agent.returncode is None
    assert agent.stop() == 0


def test_ambiguous_framing_is_read_by_the_chunks_and_other_codings_are_refused(harness: Harness) -> None:
    """The first loop heartbeat is answered in chunks beside a Content-Length
    of 5, which would cut the answer to `{"ok"` if it were believed; the
    second in chunks over gzip, which must not reach the JSON reader. The
    connection that carried the first is not used again (on Windows WinHTTP
    keeps its connections as it sees fit, so only the answers are checked)."""
    sim = harness.sim
    seed_identity(harness)
    answer = b'{"ok":true,"pairingCode":""}'
    sim.fail_next(1, 200, body=answer, headers={"Content-Type": "application/json", "Content-Length": "5"},
                  transfer_encoding="chunked", match="heartbeat")
    sim.fail_next(1, 200, body=answer, headers={"Content-Type": "application/json"},
                  transfer_encoding="gzip, chunked", match="heartbeat")

    agent = harness.start()
    resumed = agent.wait_for(re.compile(r"Resumed agent identity .+"))
    refused = agent.wait_for(HEARTBEAT_FAILED, 2 * INTERVAL + 3 + harness.platform.slack, after=resumed.index)
    assert refused.message.endswith(': unsupported transfer encoding: "gzip, chunked"'), refused.message
    [resume] = sim.requests("resume")
    ambiguous, coded = sim.requests("heartbeat")[:2]
    after = heartbeat_after(harness, coded)
    assert [ambiguous.status, coded.status, after.status] == [200, 200, 200]
    assert agent.count(HEARTBEAT_FAILED) == 1, "the answer framed by its chunks was read whole"
    if not harness.platform.windows:
        assert resume.connection == ambiguous.connection, "connections are kept otherwise"
        assert coded.connection != ambiguous.connection, "an ambiguously framed answer ended its connection"
        assert after.connection != coded.connection, "a refused answer ended its connection"
    assert agent.returncode is None
    assert agent.stop() == 0


def test_revocation_discards_the_identity_and_enrolls_again(harness: Harness) -> None:
    sim = harness.sim
    port = closed_port()
    old = seed_identity(harness, configuration=probe_configuration(port))
    state_at_enroll: list[bool] = []
    sim.add_hook(lambda req, _: state_at_enroll.append(harness.state_path.exists()) if req.kind == "enroll" else None)
    sim.on_heartbeat(2, lambda a: sim.revoke(a.id), agent_id=old.id)

    agent = harness.start()
    agent.wait_for(f"Resumed agent identity {old.id}")
    revoked = agent.wait_for(REVOKED, 2 * INTERVAL + 3)
    again = agent.wait_for(PAIR_AGAIN, 5, after=revoked.index)
    code = again.message.removeprefix("Pair this server again with code ")
    [new] = [a for a in sim.agents() if a.id != old.id]
    assert code == new.pairing_code
    assert state_at_enroll == [False], "the revoked identity must be deleted before enrolling again"
    assert [r.kind for r in sim.requests("api")] == ["resume", "heartbeat", "heartbeat", "enroll"]
    [enroll] = sim.requests("enroll")
    assert "minecraft" not in ordered_json(enroll.body)["metrics"], "re-enrollment sends an unconfigured snapshot"
    assert harness.state_path.read_bytes() == state_file_bytes(new.id, new.token, sim.url)
    check_pairing_files(harness, code)
    assert [m for m in agent.messages[revoked.index:again.index + 1]] == [REVOKED, again.message]

    beat = heartbeat_after(harness, enroll)
    assert beat.target == f"/v1/agents/{new.id}/heartbeat"
    assert beat.header("Authorization") == "Bearer " + new.token
    # The configuration received before the revocation still applies.
    check_metrics(ordered_json(beat.body)["metrics"], harness, minecraft=True, temperature_allowed=True)
    assert agent.count(HEARTBEAT_FAILED) == 0
    assert agent.stop() == 0
    check_no_pairing_files(harness)


# ---------------------------------------------------------------------------
# Enrollment problems


def _state(url: str, agent_id: Any = "agt_stored", token: Any = "tok_stored") -> bytes:
    return json.dumps({"agentId": agent_id, "deviceToken": token, "apiUrl": url}).encode()


INVALID_STATES = {
    # name: (file content for the simulator's URL, exact reason or None for the reader's own words)
    "not JSON": (lambda url: b"not json at all", None),
    "empty file": (lambda url: b"", None),
    "empty object": (lambda url: b"{}", "stored agent identity is incomplete"),
    "null": (lambda url: b"null", "stored agent identity is incomplete"),
    "no apiUrl": (lambda url: b'{"agentId":"agt_x","deviceToken":"tok_x"}', "stored agent identity is incomplete"),
    "empty device token": (lambda url: _state(url, token=""), "stored agent identity is incomplete"),
    "byte-order mark": (lambda url: b"\xef\xbb\xbf" + _state(url), None),
    "two objects": (lambda url: _state(url) + b"\n" + _state(url), None),
    "number for a string": (lambda url: _state(url, agent_id=5), None),
}


@pytest.mark.parametrize("case", INVALID_STATES, ids=list(INVALID_STATES))
def test_invalid_state_file_is_ignored_and_replaced(harness: Harness, case: str) -> None:
    content, reason = INVALID_STATES[case]
    sim = harness.sim
    harness.state_dir.mkdir(parents=True)
    harness.state_path.write_bytes(content(sim.url))

    agent = harness.start()
    prefix = f"Ignoring invalid agent state at {harness.state_path}: "
    if reason is None:
        ignored = agent.wait_for(lambda m: m.startswith(prefix) and len(m) > len(prefix))
    else:
        ignored = agent.wait_for(prefix + reason)
    pair = agent.wait_for(PAIR, after=ignored.index)
    assert pair.index == ignored.index + 1
    assert sim.requests("resume") == []
    [enroll] = sim.requests("enroll")
    [issued] = sim.agents()
    assert harness.state_path.read_bytes() == state_file_bytes(issued.id, issued.token, sim.url)
    assert agent.stop() == 0


def test_enrollment_retries_after_1_2_and_5_seconds(harness: Harness) -> None:
    sim = harness.sim
    sim.fail_next(3, 503, match="enroll")
    agent = harness.start(name=None)  # the display name defaults to the host name

    retry = "Korvel API unavailable; retrying in {}: enroll agent: Korvel API returned 503 Service Unavailable"
    first = agent.wait_for(retry.format("1s"))
    # Each wait is the delay plus what a loaded machine may add (check_gap).
    second = agent.wait_for(retry.format("2s"), 1 + 4, after=first.index)
    third = agent.wait_for(retry.format("5s"), 2 + 4, after=second.index)
    agent.wait_for(PAIR, 5 + 4, after=third.index)

    enrolls = sim.requests("enroll")
    assert [r.status for r in enrolls] == [503, 503, 503, 200]
    for earlier, later, delay in zip(enrolls, enrolls[1:], (1, 2, 5)):
        check_gap(earlier, later, delay, harness, f"retry after {delay}s")
    assert len({r.body for r in enrolls}) == 1, "every attempt sends the snapshot taken before the first"
    body = ordered_json(enrolls[0].body)
    assert body["name"] and body["name"] == body["metrics"]["hostname"]
    assert agent.stop() == 0


def test_interrupt_during_the_enrollment_retry_wait(harness: Harness) -> None:
    sim = harness.sim
    sim.fail_next(None, 503, match="enroll")
    agent = harness.start()
    agent.wait_for(re.compile(r"Korvel API unavailable; retrying in 5s: .+"), 6)
    asked = time.monotonic()
    agent.interrupt()
    assert agent.wait_exit(3) == 0
    assert time.monotonic() - asked < 2 + harness.platform.slack, "the retry wait must end at the interrupt"
    assert len(sim.requests("enroll")) == 3
    assert not harness.state_path.exists()
    check_no_pairing_files(harness)


def test_an_identity_that_cannot_be_saved_is_kept_until_it_can(harness: Harness) -> None:
    """A file stands where the state folder goes: the one identity issued is
    kept while only its save is retried, and saved once the way is clear."""
    sim = harness.sim
    blocker = harness.tmp / "blocker"
    blocker.write_bytes(b"")
    agent = harness.start(state=blocker / "agent.json")
    retry = "Korvel API unavailable; retrying in {}: save agent identity: "
    first = agent.wait_for(lambda m: m.startswith(retry.format("1s")))
    second = agent.wait_for(lambda m: m.startswith(retry.format("2s")), 1 + 4, after=first.index)
    agent.wait_for(lambda m: m.startswith(retry.format("5s")), 2 + 4, after=second.index)
    assert len(sim.requests("enroll")) == 1 and len(sim.agents()) == 1, "one enrollment, not one per attempt"
    assert sim.requests("heartbeat") == [], "no heartbeats under an identity that is not kept"

    blocker.unlink()
    [issued] = sim.agents()
    agent.wait_for(f"Pair this server with code {issued.pairing_code}", 5 + 4)
    assert (blocker / "agent.json").read_bytes() == state_file_bytes(issued.id, issued.token, sim.url)
    beat = sim.wait_for_request("heartbeat", INTERVAL + 3 + harness.platform.slack)
    assert beat.target == f"/v1/agents/{issued.id}/heartbeat"
    assert len(sim.requests("enroll")) == 1
    assert agent.stop() == 0


# ---------------------------------------------------------------------------
# One agent per state file


SECOND_AGENT_SPELLINGS = {
    "the same path": lambda path, windows: str(path),
    # Windows paths ignore letter case; on Linux the same file by a detour.
    "another spelling": lambda path, windows: (str(path).upper() if windows
                                               else str(path.parent / ".." / path.parent.name / path.name)),
}


@pytest.mark.parametrize("spelling", SECOND_AGENT_SPELLINGS, ids=list(SECOND_AGENT_SPELLINGS))
def test_a_second_agent_on_the_same_state_file_is_refused(harness: Harness, spelling: str) -> None:
    sim = harness.sim
    first = harness.start()
    code = first.wait_for(PAIR).message.removeprefix("Pair this server with code ")
    state_before = harness.state_path.read_bytes()
    enrollments = len(sim.requests("enroll"))

    other = SECOND_AGENT_SPELLINGS[spelling](harness.state_path, harness.platform.windows)
    if harness.platform.windows:
        other = "Z:" + other.replace("/", "\\")
    second = harness.run(harness.agent_args(state=other), timeout=20)
    assert second.returncode == 1, second.stderr
    assert second.messages == [f"another Korvel agent is running with state file {other}"], second.stderr
    assert len(sim.requests("enroll")) == enrollments, "the second agent must not enroll"
    assert harness.state_path.read_bytes() == state_before
    check_pairing_files(harness, code)

    assert first.returncode is None, "the running agent goes on"
    assert first.stop() == 0
    check_no_pairing_files(harness)
    third = harness.start()
    third.wait_for(lambda m: PAIR.fullmatch(m) is not None or RESUMED.fullmatch(m) is not None)
    assert third.stop() == 0, "the lock ends with the agent that held it"


# ---------------------------------------------------------------------------
# Certificates


def test_an_untrusted_certificate_is_refused(harness: Harness) -> None:
    secure = harness.new_sim(https=True)
    agent = harness.start(api=secure.url)
    agent.wait_for(re.compile(r"Korvel API unavailable; retrying in 1s: enroll agent: .+"), 12)
    assert secure.requests() == [], "the agent sent a request over a connection it should not trust"
    assert agent.stop() == 0


def test_a_trusted_test_ca_is_accepted(harness: Harness) -> None:
    secure = harness.new_trusted_sim()
    env = harness.trust_env(secure)
    agent = harness.start(api=secure.url, env=env)
    agent.wait_for(PAIR, 12)
    assert len(secure.requests("enroll")) == 1
    assert agent.stop() == 0


# ---------------------------------------------------------------------------
# Command line


def go_quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def expected_usage(harness: Harness, api_default: str, home: Path) -> str | re.Pattern:
    platform = harness.platform
    api_line = "    \tKorvel API URL" + (f" (default {go_quote(api_default)})" if api_default else "")
    if platform.windows:
        state_line = None  # Wine's AppData folder: matched below
    else:
        state_line = "    \tpath to persistent agent identity (default " + \
            go_quote(str(home / ".config" / "Korvel" / "agent.json")) + ")"
    lines = [
        f"Usage of {platform.program_name}:",
        "  -api string", api_line,
        "  -apply-update string", "    \tinternal update target",
        "  -interval duration", "    \theartbeat interval (default 15s)",
        "  -name string", "    \tdisplay name for this server",
        "  -state string", state_line or "STATE",
        "  -wait-pid int", "    \tinternal process to replace",
    ]
    text = "".join(line + "\n" for line in lines)
    if state_line is None:
        head, tail = (re.escape(part) for part in text.split("STATE"))
        return re.compile(head + r'    \tpath to persistent agent identity \(default "[A-Za-z]:\\\\(?:[^"\\]|\\\\)*'
                          r'\\\\Korvel\\\\agent\.json"\)' + tail)
    return text


def usage_env(harness: Harness) -> tuple[dict[str, str], Path]:
    home = harness.tmp / "home"
    home.mkdir(exist_ok=True)
    return {"KORVEL_API_URL": "  https://api.example.test/v1/  ", "HOME": str(home), "XDG_CONFIG_HOME": None}, home


def assert_usage(stderr: bytes, expected: str | re.Pattern) -> None:
    text = stderr.decode("utf-8", errors="replace")
    if isinstance(expected, re.Pattern):
        assert expected.fullmatch(text), f"usage text differs:\n{text!r}\nexpected to match:\n{expected.pattern!r}"
    else:
        assert text == expected


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_usage_text(harness: Harness, flag: str) -> None:
    env, home = usage_env(harness)
    result = harness.run([flag], env=env)
    assert result.returncode == 0
    assert result.stdout == b""
    assert_usage(result.stderr, expected_usage(harness, "https://api.example.test/v1/", home))


PARSE_ERRORS = [
    (["-x"], "flag provided but not defined: -x"),
    (["--x=1"], "flag provided but not defined: -x"),
    (["-name", "web", "-bogus", "1"], "flag provided but not defined: -bogus"),
    (["-interval"], "flag needs an argument: -interval"),
    (["-interval", "15"], 'invalid value "15" for flag -interval: parse error'),
    (["-interval=soon"], 'invalid value "soon" for flag -interval: parse error'),
    (["-wait-pid", "12x"], 'invalid value "12x" for flag -wait-pid: parse error'),
    (["-wait-pid", "99999999999999999999"], 'invalid value "99999999999999999999" for flag -wait-pid: value out of range'),
    (["---x"], "bad flag syntax: ---x"),
    (["-=x"], "bad flag syntax: -=x"),
]


@pytest.mark.parametrize("args,message", PARSE_ERRORS, ids=[" ".join(a) for a, _ in PARSE_ERRORS])
def test_command_line_errors_exit_with_status_2(harness: Harness, args: list[str], message: str) -> None:
    env, home = usage_env(harness)
    result = harness.run(args, env=env)
    assert result.returncode == 2
    assert result.stdout == b""
    first, _, rest = result.stderr.partition(b"\n")
    # The message line may carry the log's time stamp.
    shown = first.decode("utf-8", errors="replace")
    stamped = LOG_LINE.fullmatch(shown)
    assert (stamped.group(7) if stamped else shown) == message
    assert_usage(rest, expected_usage(harness, "https://api.example.test/v1/", home))


NO_API = "Korvel API URL is required; use -api or KORVEL_API_URL"
FATAL_SETTINGS = {
    # name: (arguments, environment, message); the state file named with
    # -state (appended in agent mode) must stay untouched.
    "no API URL": ([], {}, NO_API),
    "blank KORVEL_API_URL": ([], {"KORVEL_API_URL": "  \t "}, NO_API),
    "blank -api overrides the environment": (["-api", "  "], {"KORVEL_API_URL": "http://127.0.0.1:9"},
                                             NO_API),
    "interval 4s": (["-api", "http://127.0.0.1:9", "-interval", "4s"], {}, "interval must be at least 5s"),
    "interval 4.999s": (["-api", "http://127.0.0.1:9", "-interval", "4.999s"], {}, "interval must be at least 5s"),
    "interval 0": (["-api", "http://127.0.0.1:9", "-interval", "0"], {}, "interval must be at least 5s"),
    "interval -10s": (["-api", "http://127.0.0.1:9", "-interval=-10s"], {}, "interval must be at least 5s"),
    "helper without a process id": (["-apply-update", "TARGET", "-interval", "1s"], {}, "invalid update helper arguments"),
    # An API URL that can never work is a setting's fault, not an outage.
    "API URL that is not a URL": (["-api", "not a url"], {},
                                  'invalid Korvel API URL "not a url": unsupported protocol scheme ""'),
    "ftp API URL": (["-api", "ftp://x/"], {}, 'invalid Korvel API URL "ftp://x/": unsupported protocol scheme "ftp"'),
    "KORVEL_API_URL that does not parse": ([], {"KORVEL_API_URL": "http://bad host/"},
                                           'invalid Korvel API URL: parse "http://bad host/": '
                                           'invalid character " " in host name'),
}


@pytest.mark.parametrize("case", FATAL_SETTINGS, ids=list(FATAL_SETTINGS))
def test_fatal_settings_exit_with_status_1(harness: Harness, case: str) -> None:
    args, env, message = FATAL_SETTINGS[case]
    target = harness.tmp / "korvel-agent-target.exe"
    target.write_bytes(b"old agent")
    helper = "TARGET" in args
    args = [str(target) if a == "TARGET" else a for a in args]
    if message == NO_API and "-api" not in args:
        api_usage = harness.run(["-h"]).stderr.decode(errors="replace").splitlines()[2]
        if "(default" in api_usage:
            pytest.skip("this build has a default API URL")
    state = harness.tmp / "untouched" / "agent.json"
    result = harness.run(args if helper else args + ["-state", str(state)], env=env, timeout=20)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.messages == [message], result.stderr
    assert all(line.well_formed for line in result.lines), result.stderr
    assert not state.parent.exists(), "a fatal start must not touch the state folder"
    assert target.read_bytes() == b"old agent"


def test_a_helper_run_from_a_console_shows_its_fatal_line(harness: Harness) -> None:
    """The helper's lines go to the update log beside the executable; an
    operator who ran it from a console still sees why it failed."""
    folder = harness.tmp / "install"
    folder.mkdir()
    target = folder / "korvel-agent-target.exe"
    target.write_bytes(b"old agent")  # nothing staged beside it: the install fails
    state = harness.tmp / "state" / "agent.json"
    result = harness.run(["-apply-update", str(target), "-wait-pid", "2147483644", "-update-id", "upd-1",
                          "-update-sha256", "a" * 64, "-state", str(state), "-interval", "5s"], timeout=20)
    assert result.returncode == 1
    assert len(result.messages) == 1, result.stderr
    [fatal] = result.messages
    assert fatal.startswith("update rolled back: install update: open "), fatal
    assert all(line.well_formed for line in result.lines), result.stderr
    log = (folder / "korvel-agent-update.log").read_text(errors="replace")
    assert fatal in log, log
    assert target.read_bytes() == b"old agent"
