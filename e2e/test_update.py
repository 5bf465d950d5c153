"""End-to-end self-update: the shipping agent, its official download host and a
newer build made for the test.

The agent runs from a copy in a folder of its own (it replaces its own
executable, never the build output). The simulator is the control plane and
also the HTTPS_PROXY through which the agent reaches the official download
host; inside that tunnel it answers as the official host with a certificate
from the end-to-end test CA, so the download is verified against a trusted
root, never with verification turned off. Everything runs on Linux and on
Windows under Wine.

The set-up (the `rig` fixture) is harness/updates.py, which also says where
the newer build and the test CA come from.
"""

from __future__ import annotations

import hashlib
import json
import re
import shutil
import stat
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import pytest

from harness.formats import ordered_json, state_file_bytes
from harness.process import wait_until
from harness.updates import INTERVAL, UPDATE_LOG, UpdateRig, process_cwd, running_from
from harness.wine import windows_path
from korvel_sim import Answer, update_command

NAME = 'web 01 "café"'
UNOFFICIAL_URL = "update URL is not an official Korvel download"


# ---------------------------------------------------------------------------
# The update that succeeds


def test_update_installs_the_new_build_and_restarts_it_with_the_same_arguments(rig: UpdateRig) -> None:
    sim, release = rig.sim, rig.release
    # Compressed on the wire when asked for: the digest is over the executable.
    sim.serve_download(release.data, gzip_encoding=True)
    state = rig.harness.tmp / "état 1" / "agent.json"
    args = ["-api", sim.url, "-state", str(state), "-interval", "5s", "-name", NAME]
    # A link left where the download is staged is replaced, never written
    # through. (Under Wine a Unix link is no Windows link; Wine refuses to
    # remove it and the download then fails rather than follow it.)
    victim = rig.harness.tmp / "victim"
    victim.write_bytes(b"not to be touched")
    if not rig.installed.windows:
        rig.file(".update").symlink_to(victim)

    agent = rig.start(args)
    agent.wait_for(re.compile(r"Pair this server with code .+"), 12)
    [enroll] = sim.requests("enroll")
    [issued] = sim.agents()
    assert ordered_json(enroll.body)["name"] == NAME
    sim.queue_command(issued.id, update_command("upd-1", rig.official_url(), release.sha256, release.version))

    installing = agent.wait_for(f"Installing Korvel Agent {release.version}", INTERVAL + 3)
    agent.wait_for("Agent update staged; restarting", 30, after=installing.index)
    assert agent.wait_exit(15) == 0

    # The download went through the proxy to the official host, carrying none
    # of the control plane's credentials.
    [connect] = sim.requests("connect")
    assert connect.target == f"{rig.official_host}:443"
    [download] = sim.requests("download")
    assert (download.method, download.path, download.status) == ("GET", f"/downloads/{rig.download_name}", 200)
    assert download.tunnel == connect.target
    assert download.header("Host") == rig.official_host
    assert download.header("Authorization") is None
    assert "gzip" in (download.header("Accept-Encoding") or "")

    # The restarted agent resumes the same identity and reports the new version.
    resume = sim.wait_for_request("resume", 30 + rig.slack, after=download.seq)
    assert resume.target == f"/v1/agents/{issued.id}/heartbeat"
    assert resume.header("Authorization") == "Bearer " + issued.token
    assert ordered_json(resume.body)["metrics"]["agentVersion"] == release.version
    beat = rig.heartbeat(resume.seq)
    assert beat.target == f"/v1/agents/{issued.id}/heartbeat"
    assert ordered_json(beat.body)["metrics"]["agentVersion"] == release.version
    assert sim.requests("enroll") == [enroll]
    old_beats = [r for r in sim.requests("heartbeat") if r.seq > download.seq
                 and ordered_json(r.body)["metrics"]["agentVersion"] != release.version]
    assert old_beats == [], "the old agent sent a heartbeat after handing over"
    assert "commandResult" not in ordered_json(beat.body), "a successful update reports no result"

    # The helper, a copy of the old agent, saw the new one's first accepted
    # heartbeat and ended without rolling back.
    wait_until(lambda: "Updated agent reported healthy" in rig.update_log(), 10 + rig.slack,
               "the helper to see the new agent healthy")
    assert "rolling back" not in rig.update_log()
    assert not state.with_name(state.name + ".update-health").exists()
    assert not state.with_name(state.name + ".update-result").exists()

    # The executable holds the new build; the old one, the staged download
    # and the helper stay beside it.
    assert rig.exe.read_bytes() == release.data
    assert rig.file(".previous").read_bytes() == rig.old
    assert rig.file(".helper").read_bytes() == rig.old
    assert not rig.file(".update").is_symlink()
    assert rig.file(".update").read_bytes() == release.data
    assert victim.read_bytes() == b"not to be touched"
    assert sorted(p.name for p in rig.exe.parent.iterdir()) == sorted(
        [rig.exe.name, rig.exe.name + ".previous", rig.exe.name + ".update", rig.exe.name + ".helper", UPDATE_LOG])
    if not rig.installed.windows:
        # The new files are made owner-only; the old executable keeps its mode.
        modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in rig.exe.parent.iterdir()}
        assert modes == {rig.exe.name: 0o700, rig.exe.name + ".update": 0o700, rig.exe.name + ".helper": 0o700,
                         rig.exe.name + ".previous": 0o700, UPDATE_LOG: 0o600}

    # One agent runs from the folder now (the helper has ended), with the
    # arguments it was first given, in the executable's folder.
    [(pid, argv)] = wait_until(lambda: (found := running_from(rig.exe.parent)) and len(found) == 1 and found,
                               10 + rig.slack, "only the restarted agent to run from its folder")
    assert argv[1:] == args
    assert argv[0] in (str(rig.exe), windows_path(rig.exe))
    assert process_cwd(pid) == str(rig.exe.parent)

    # As the control plane sees them: after a revocation it enrolls again
    # under the same name, 5 s after its last heartbeat, into the same state file.
    sim.revoke(issued.id)
    again = sim.wait_for_request("enroll", INTERVAL + 3 + rig.slack, after=beat.seq)
    body = ordered_json(again.body)
    assert body["name"] == NAME
    assert body["metrics"]["agentVersion"] == release.version
    revoked = [r for r in sim.requests("heartbeat") if beat.seq < r.seq < again.seq]
    assert [r.status for r in revoked] == [401]
    # Never early; late by what a loaded machine adds, yet by less than a
    # whole interval, so that one tick is told from two.
    gap = revoked[0].monotonic - beat.monotonic
    assert INTERVAL - 0.2 <= gap <= INTERVAL + min(3.0 + rig.slack, INTERVAL - 0.3), f"{gap:.2f}s"
    fresh = next(a for a in sim.agents() if a.id != issued.id)
    wait_until(lambda: state.exists() and fresh.id.encode() in state.read_bytes(), 5,
               "the new identity in the state file")
    # Its watch over, the agent's lines go on in agent.log beside its state
    # file, no longer into the log beside the executable.
    agent_log = state.with_name("agent.log")
    wait_until(lambda: agent_log.exists() and f"Pair this server again with code {fresh.pairing_code}"
               in agent_log.read_text(errors="replace"), 5 + rig.slack, "the restarted agent's lines in agent.log")
    assert "Agent access was revoked" not in rig.update_log()


# ---------------------------------------------------------------------------
# Updates that fail: each is reported with the next heartbeat


def test_a_download_host_with_an_untrusted_certificate_is_refused(rig: UpdateRig) -> None:
    """The proxy answers for the official host with a certificate from a CA
    nobody trusts: the download must fail before any request is sent."""
    sim, harness = rig.sim, rig.harness
    impostor = harness.new_sim()  # its own throw-away CA
    impostor.serve_download(rig.release.data)
    rig.env["HTTPS_PROXY"] = impostor.proxy_url
    known = sim.register_agent("e2e-host", paired=True)
    harness.write_state(known.id, known.token, sim.url)
    sim.queue_command(known.id, update_command("upd-1", rig.official_url(), rig.release.sha256, rig.release.version))

    agent = rig.start(harness.agent_args(api=sim.url))
    installing = agent.wait_for(f"Installing Korvel Agent {rig.release.version}", INTERVAL + 8)
    failed = agent.wait_for(re.compile(r"Agent update failed: .+"), 30, after=installing.index)
    assert failed.index == installing.index + 1
    connects = [r.target for r in impostor.requests("connect")]
    assert connects and set(connects) == {f"{rig.official_host}:443"}, connects
    assert impostor.requests("download") == [], "the agent asked a host it must not trust for the executable"
    assert rig.exe.read_bytes() == rig.old
    assert not rig.file(".update").exists() and not rig.file(".previous").exists()
    assert agent.returncode is None
    assert agent.stop() == 0


@dataclass
class Failure:
    """One failing update: its command, how the simulator is set up to
    answer its download, the error the agent must report, and the download
    requests it causes (path and status)."""

    command: Callable[[UpdateRig], dict]
    serve: Callable[[UpdateRig], None]
    error: str | re.Pattern | Callable[[UpdateRig], str]
    downloads: list[tuple[str, int]]


FAILURES = {
    # The right build under a wrong digest.
    "wrong digest": Failure(
        lambda rig: update_command("bad-digest", rig.official_url("/downloads/korvel-agent-digest"),
                                   hashlib.sha256(b"another build").hexdigest(), "0.1.6"),
        lambda rig: rig.sim.add_route("/downloads/korvel-agent-digest", body=rig.release.data),
        "update checksum does not match", [("/downloads/korvel-agent-digest", 200)]),
    # The other host would serve the right build with the right digest.
    "redirect to another host": Failure(
        lambda rig: update_command("moved", rig.official_url("/downloads/korvel-agent-moved"),
                                   rig.release.sha256, "0.1.6"),
        lambda rig: rig.sim.add_redirect("/downloads/korvel-agent-moved",
                                         "https://mirror.korvel.example/downloads/korvel-agent-mirror"),
        re.compile(r".+" + re.escape(UNOFFICIAL_URL)), [("/downloads/korvel-agent-moved", 302)]),
    "not found": Failure(
        lambda rig: update_command("missing", rig.official_url("/downloads/korvel-agent-missing"),
                                   rig.release.sha256, "0.1.6"),
        lambda rig: rig.sim.add_route("/downloads/korvel-agent-missing", status=404, body=b"no such build"),
        "download returned 404 Not Found", [("/downloads/korvel-agent-missing", 404)]),
    # Everything else about it would install the right build.
    "another command type": Failure(
        lambda rig: update_command("restart", rig.official_url(), rig.release.sha256, "0.1.6",
                                   command_type="agent.restart"),
        lambda rig: rig.sim.serve_download(rig.release.data),
        "invalid update command", []),
    # A server would remove the dot segments and serve a file outside the
    # download folder (here the simulator would serve the right build).
    "dot segments": Failure(
        lambda rig: update_command("climb", rig.official_url("/downloads/korvel-agent-x/../../private/other.exe"),
                                   rig.release.sha256, "0.1.6"),
        lambda rig: None,
        UNOFFICIAL_URL, []),
    "escaped dot segments": Failure(
        lambda rig: update_command("climb-escaped", rig.official_url("/downloads/korvel-agent-x%2F..%2F%2e%2e%2Fother"),
                                   rig.release.sha256, "0.1.6"),
        lambda rig: None,
        UNOFFICIAL_URL, []),
    # A host that redirects to itself is left after ten requests.
    "redirect loop": Failure(
        lambda rig: update_command("loop", rig.official_url("/downloads/korvel-agent-loop"),
                                   rig.release.sha256, "0.1.6"),
        lambda rig: rig.sim.add_redirect("/downloads/korvel-agent-loop", "/downloads/korvel-agent-loop"),
        'Get "/downloads/korvel-agent-loop": stopped after 10 redirects', [("/downloads/korvel-agent-loop", 302)] * 10),
    # The right build, gzip beneath the chunks: refused, never staged coded.
    "gzip beneath the chunks": Failure(
        lambda rig: update_command("coded", rig.official_url("/downloads/korvel-agent-coded"),
                                   rig.release.sha256, "0.1.6"),
        lambda rig: rig.sim.add_route("/downloads/korvel-agent-coded", body=rig.release.data,
                                      transfer_encoding="gzip, chunked"),
        lambda rig: f'Get "{rig.official_url("/downloads/korvel-agent-coded")}": '
                    'unsupported transfer encoding: "gzip, chunked"',
        [("/downloads/korvel-agent-coded", 200)]),
}


def test_failed_updates_are_reported_until_a_heartbeat_gets_through(rig: UpdateRig) -> None:
    """One agent run takes the rows in turn: the heartbeat that reports one
    failure brings the next command. The first report is answered with 500,
    so it must come again with the heartbeat after."""
    sim, harness = rig.sim, rig.harness
    rows = list(FAILURES.items())
    for _, row in rows:
        row.serve(rig)
    known = sim.register_agent("e2e-host", paired=True)
    harness.write_state(known.id, known.token, sim.url)
    commands = [row.command(rig) for _, row in rows]

    # Loop heartbeat 1 brings the first command; 2 reports it and fails;
    # 3 reports it again and brings the second command; and so on.
    bringing = {1: commands[0], **{3 + i: c for i, c in enumerate(commands[1:])}}
    for number, command in bringing.items():
        sim.on_heartbeat(number, lambda a, c=command: sim.queue_command(a.id, c))
    sim.on_heartbeat(2, lambda a: Answer.json(500, {"error": "try again"}))
    last = 3 + len(commands) - 1  # the heartbeat that reports the last row

    agent = rig.start(harness.agent_args(api=sim.url))
    agent.wait_for(f"Resumed agent identity {known.id}", 12)
    beats = [rig.heartbeat(0, INTERVAL + 5)]
    reports: dict[str, Any] = {}
    after = -1
    for i, (case, row) in enumerate(rows):
        installing = agent.wait_for("Installing Korvel Agent 0.1.6", 2 * INTERVAL + 5, after=after)
        failed = agent.wait_for(re.compile(r"Agent update failed: .*"), 30, after=installing.index)
        assert failed.index == installing.index + 1, f"{case}: {agent.messages[installing.index:]}"
        error = failed.message.removeprefix("Agent update failed: ")
        if isinstance(row.error, str):
            assert error == row.error, case
        elif isinstance(row.error, re.Pattern):
            assert row.error.fullmatch(error), f"{case}: {error!r}"
        else:
            assert error == row.error(rig), case
        reports[case] = {"id": commands[i]["id"], "status": "failed", "error": error}
        after = failed.index
        # A failed update leaves the installed executable alone and stages nothing.
        assert rig.exe.read_bytes() == rig.old, case
        assert not rig.file(".update").exists(), f"{case}: a staged file was left behind"
        assert not rig.file(".previous").exists(), case
    while len(beats) < last + 1:
        beats.append(rig.heartbeat(beats[-1].seq, INTERVAL + 30))

    results = [ordered_json(b.body).get("commandResult") for b in beats]
    names = [case for case, _ in rows]
    expected = [None, reports[names[0]], reports[names[0]], *(reports[n] for n in names[1:]), None]
    assert results == expected
    assert [b.status for b in beats] == [200, 500] + [200] * (len(beats) - 2)
    for beat in beats:
        body = ordered_json(beat.body)
        assert list(body) == [k for k in ("acceptCommands", "commandResult", "metrics") if k in body]
        if "commandResult" in body:
            assert list(body["commandResult"]) == ["id", "status", "error"]

    # Each failure made exactly the download request its row expects, all of
    # them through the proxy to the official host.
    downloads = sim.requests("download")
    assert [(r.path, r.status) for r in downloads] == [d for _, row in rows for d in row.downloads]
    assert all(r.tunnel == f"{rig.official_host}:443" for r in downloads), [r.tunnel for r in downloads]
    assert agent.returncode is None
    assert agent.count("heartbeat failed: Korvel API returned 500 Internal Server Error") == 1
    assert agent.stop() == 0


# ---------------------------------------------------------------------------
# New builds that fail after the hand-over: the old one comes back


def exits_at_once(rig: UpdateRig) -> bytes:
    if rig.installed.windows:
        # Cut short: the loader refuses it or it dies starting.
        return rig.release.data[: len(rig.release.data) // 3]
    return b"#!/bin/sh\nexit 3\n"


ROLLBACKS = {
    # Under Wine the cut-short build may be refused at the start or die in it.
    "exits at once": (exits_at_once, re.compile(
        r"update rolled back: (new version exited with status \d+|restart updated agent: start .+)")),
    "not an executable": (lambda rig: b"this is no program\n" * 64,
                          re.compile(r"update rolled back: (restart updated agent: start .+"
                                     r"|new version exited with status \d+)")),
    "never gets a heartbeat through": (lambda rig: rig.release.data,
                                       re.compile(r"update rolled back: new version sent no heartbeat within 7s")),
}


@pytest.mark.parametrize("case", list(ROLLBACKS))
def test_a_new_build_that_fails_is_rolled_back_and_reported(rig: UpdateRig, case: str) -> None:
    sim, harness = rig.sim, rig.harness
    build, error = ROLLBACKS[case]
    data = build(rig)
    sim.serve_download(data)
    if case == "never gets a heartbeat through":
        new_version = f'"agentVersion":"{rig.release.version}"'.encode()
        sim.add_hook(lambda req, agent: Answer.json(503, {"error": "unavailable"})
                     if req.kind in ("resume", "heartbeat") and new_version in req.body else None)
    if case == "exits at once" and not rig.installed.windows:
        error = re.compile(r"update rolled back: new version exited with status 3")
    # A file left at the staged name with loose permissions is not reused.
    rig.file(".update").write_bytes(b"left over")
    rig.file(".update").chmod(0o666)

    known = sim.register_agent("e2e-host", paired=True)
    harness.write_state(known.id, known.token, sim.url)
    # A short watch: one 5 s interval plus 2 s.
    args = harness.agent_args(api=sim.url) + ["-update-grace", "2s"]
    agent = rig.start(args)
    agent.wait_for(f"Resumed agent identity {known.id}", 12)
    sim.queue_command(known.id, update_command("upd-bad", rig.official_url(), hashlib.sha256(data).hexdigest(),
                                               rig.release.version))
    agent.wait_for("Agent update staged; restarting", INTERVAL + 30)
    assert agent.wait_exit(15) == 0
    [download] = sim.requests("download")

    # The old version runs again under the same identity and reports the
    # failure with its first accepted heartbeat, once.
    report = sim.wait_for_request(
        lambda r: r.kind == "heartbeat" and b'"commandResult"' in r.body and r.status == 200,
        40 + 3 * rig.slack, after=download.seq)
    body = ordered_json(report.body)
    assert report.path == f"/v1/agents/{known.id}/heartbeat"
    assert body["metrics"]["agentVersion"] == rig.old_version
    result = body["commandResult"]
    assert list(result) == ["id", "status", "error"]
    assert (result["id"], result["status"]) == ("upd-bad", "failed")
    assert error.fullmatch(result["error"]), result["error"]
    assert sim.requests("enroll") == []
    after = rig.heartbeat(report.seq)
    assert "commandResult" not in ordered_json(after.body)
    assert not Path(str(harness.state_path) + ".update-result").exists()

    assert rig.exe.read_bytes() == rig.old
    assert rig.file(".update").read_bytes() == data
    if not rig.installed.windows:
        assert stat.S_IMODE(rig.file(".update").stat().st_mode) == 0o700
    log = rig.update_log()
    assert "Update failed; rolling back: " in log and "Previous agent restarted" in log, log
    [(_, argv)] = wait_until(lambda: (found := running_from(rig.exe.parent)) and len(found) == 1 and found,
                             10 + rig.slack, "only the restored agent to run from its folder")
    assert argv[1:] == args


def test_the_helper_waits_for_the_old_agent_to_end(rig: UpdateRig) -> None:
    """The hand-over as the agent makes it, but the old agent keeps running:
    the helper leaves the executable alone until it has ended."""
    if rig.installed.windows:
        pytest.skip("the Windows process id of a program under Wine is not visible to the test")
    sim, harness, release = rig.sim, rig.harness, rig.release
    known = sim.register_agent("e2e-host", paired=True)
    harness.write_state(known.id, known.token, sim.url)
    args = harness.agent_args(api=sim.url)
    old = rig.start(args)
    old.wait_for(f"Resumed agent identity {known.id}", 12)

    shutil.copyfile(rig.exe, rig.file(".helper"))
    rig.file(".helper").chmod(0o700)
    rig.file(".update").write_bytes(release.data)
    env = rig.installed.environment({**rig.env, "KORVEL_UPDATE_ARGS": json.dumps(args)})
    helper = subprocess.Popen(
        [str(rig.file(".helper")), "-apply-update", str(rig.exe), "-wait-pid", str(old.proc.pid),
         "-update-id", "upd-wait", "-update-sha256", release.sha256, "-state", str(harness.state_path),
         "-interval", "5s"],
        env=env, cwd=rig.cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: f"waiting for agent process {old.proc.pid} to end" in rig.update_log(), 10,
                   "the helper to start waiting")
        time.sleep(2)  # a while, not a synchronisation: nothing may change during it
        assert helper.poll() is None
        assert rig.exe.read_bytes() == rig.old
        assert not rig.file(".previous").exists()
        assert old.returncode is None

        assert old.stop() == 0
        resume = sim.wait_for_request(
            lambda r: r.kind == "resume" and f'"agentVersion":"{release.version}"'.encode() in r.body, 30)
        assert rig.exe.read_bytes() == release.data
        assert rig.file(".previous").read_bytes() == rig.old
        assert helper.wait(INTERVAL + 15) == 0
        assert "Updated agent reported healthy" in rig.update_log()
        assert resume.path == f"/v1/agents/{known.id}/heartbeat"
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.wait()


# ---------------------------------------------------------------------------
# The hand-over as agents already in the field make it


def test_an_update_handed_over_by_an_earlier_agent_keeps_a_healthy_new_build(rig: UpdateRig) -> None:
    """Agents deployed before the helper learnt its own options start the
    staged new build itself as the helper, with only -apply-update and
    -wait-pid, and their arguments in KORVEL_UPDATE_ARGS. An agent with a
    state file in a folder of its own and an interval longer than the
    helper's default watch (15 s + 2 min) must keep the new build: the old
    one could not even read why it was rolled back."""
    sim, harness, release = rig.sim, rig.harness, rig.release
    known = sim.register_agent("e2e-host", paired=True)
    state = harness.tmp / "own state" / "agent.json"
    state.parent.mkdir()
    state.write_bytes(state_file_bytes(known.id, known.token, sim.url))
    interval = 140.0
    args = ["-api", sim.url, "-state", str(state), "-interval", "2m20s", "-name", NAME]
    old = rig.start(args)
    old.wait_for(f"Resumed agent identity {known.id}", 12 + rig.slack)

    # What the earlier agent does: stage the verified download beside itself
    # and start it as the helper, then end its run.
    staged = rig.file(".update")
    staged.write_bytes(release.data)
    staged.chmod(0o700)
    target = windows_path(rig.exe) if rig.installed.windows else str(rig.exe)
    env = rig.installed.environment({**rig.env, "KORVEL_UPDATE_ARGS": json.dumps(args, separators=(",", ":"))})
    if rig.installed.windows:
        # The Windows process id of a program under Wine is not visible to
        # the test: the old agent ends first, and the helper is given an id
        # no process has.
        assert old.stop() == 0
        wait_pid = "2147483644"
    else:
        wait_pid = str(old.proc.pid)
    command = ([rig.installed.wine] if rig.installed.windows else []) + [
        str(staged), "-apply-update", target, "-wait-pid", wait_pid]
    helper = subprocess.Popen(command, env=env, cwd=rig.cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not rig.installed.windows:
            assert old.stop() == 0
        started = time.monotonic()
        resume = sim.wait_for_request(
            lambda r: r.kind == "resume" and f'"agentVersion":"{release.version}"'.encode() in r.body,
            30 + rig.slack)
        assert resume.path == f"/v1/agents/{known.id}/heartbeat"
        assert resume.header("Authorization") == "Bearer " + known.token

        # Past the helper's default watch, the new build's first loop
        # heartbeat is its sign of health, and it stays.
        beat = sim.wait_for_request("heartbeat", interval + 20 + 3 * rig.slack, after=resume.seq)
        assert beat.path == f"/v1/agents/{known.id}/heartbeat"
        assert ordered_json(beat.body)["metrics"]["agentVersion"] == release.version
        assert helper.wait(30 + rig.slack) == 0
        assert time.monotonic() - started > 135, "the watch ended before the default window would have"
        log = rig.update_log()
        assert "Updated agent reported healthy" in log, log
        assert "rolling back" not in log, log
        assert f"state file {state}" in log or f"state file {windows_path(state)}" in log, log
        assert rig.exe.read_bytes() == release.data
        assert rig.file(".previous").read_bytes() == rig.old
        assert not state.with_name(state.name + ".update-health").exists()
        assert not state.with_name(state.name + ".update-result").exists()
        assert sim.requests("enroll") == []

        # The new build runs on with the old one's arguments and identity.
        [(_, argv)] = wait_until(lambda: (found := running_from(rig.exe.parent)) and len(found) == 1 and found,
                                 10 + rig.slack, "only the new agent to run from its folder")
        assert argv[1:] == args
        assert known.id.encode() in state.read_bytes()
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.wait()
