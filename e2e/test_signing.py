"""Signed releases and updates that must come from the same publisher.

The build signs korvel-agent.exe and its package when it is configured with a
code-signing certificate (scripts/test.sh configures build/windows-next with
the publisher certificate of the end-to-end test CA, scripts/make-test-ca.sh);
both are checked here with `osslsigncode verify` against that CA.

The updates run the Windows agent under Wine: the installed 0.1.5 is a copy
of build/windows signed here with the test publisher's certificate, and the
0.1.6 it is offered comes signed by the same publisher, unsigned, signed by
another publisher of the same CA, and signed but changed by one byte. Only
the first may install; the others are refused before any helper starts, and
a helper handed such a build refuses it again before the swap.

What Wine cannot show, and is tested through the signature reader's
interface instead (agent/update/publisher_test.cpp): Wine's WinVerifyTrust
(wintrust's SoftpubAuthenticode) never applies the Authenticode chain
policy, because its look-up of the signer certificate's signature hash
fails and that failure leaves no error behind; so under Wine a signature
whose chain ends in an untrusted root, or that has expired or been revoked,
verifies. The file's digest and the signer's certificate are checked as on
Windows, which is what the cases here rely on.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

from harness import REPO
from harness.formats import ordered_json
from harness.platforms import Platform, platform_or_skip
from harness.process import AgentProcess, wait_until
from harness.updates import INTERVAL, UpdateRig, cache_value
from korvel_sim import update_command

REFUSED = "update is not signed by the agent's publisher: "
PUBLISHER = "C=DE, O=Korvel Test, CN=Korvel Test Publisher"
OTHER_PUBLISHER = "C=DE, O=Other Test, CN=Other Test Publisher"


@pytest.fixture
def platform() -> Platform:
    """Only Windows has code signatures the agent checks: these scenarios
    run against the Windows binary under Wine."""
    return platform_or_skip("windows")


def osslsigncode() -> str:
    found = shutil.which("osslsigncode")
    if not found:
        pytest.skip("osslsigncode is not installed (Debian package osslsigncode; scripts/setup.sh installs it)")
    return found


def signing_ca() -> Path:
    """The end-to-end test CA folder with its code-signing CA and publishers."""
    source = os.environ.get("KORVEL_E2E_CA_DIR")
    if not source or not (Path(source) / "publisher.p12").is_file():
        pytest.skip("no code-signing test CA: run through scripts/run-e2e.sh, which sets KORVEL_E2E_CA_DIR")
    return Path(source)


def verify(path: Path, ca: Path) -> subprocess.CompletedProcess:
    return subprocess.run([osslsigncode(), "verify", "-CAfile", str(ca), "-in", str(path)],
                          capture_output=True, text=True, timeout=60)


def unsigned(source: Path, target: Path) -> Path:
    """`source` without its signature (a copy when it has none)."""
    target.unlink(missing_ok=True)
    removed = subprocess.run([osslsigncode(), "remove-signature", "-in", str(source), "-out", str(target)],
                             capture_output=True, text=True, timeout=60)
    if removed.returncode != 0:
        assert "No signature found" in removed.stdout + removed.stderr, removed.stdout + removed.stderr
        shutil.copyfile(source, target)
    return target


def signed(source: Path, target: Path, ca: Path, signer: str) -> Path:
    """An unsigned copy of `source` signed by `signer` (publisher or
    other-publisher of the test CA), as a release build signs."""
    bare = unsigned(source, target.with_name(target.name + ".bare"))
    made = target.with_name(target.name + ".signed")  # osslsigncode overwrites no file
    made.unlink(missing_ok=True)
    subprocess.run([osslsigncode(), "sign", "-pkcs12", str(ca / f"{signer}.p12"), "-readpass",
                    str(ca / f"{signer}.pass"), "-h", "sha256", "-n", "Korvel Agent", "-in", str(bare),
                    "-out", str(made)], check=True, capture_output=True, timeout=60)
    bare.unlink()
    os.replace(made, target)
    return target


def damaged(source: Path, target: Path) -> Path:
    """`source` with one byte of its first section's code changed: the
    signature is intact, the file it signed is not."""
    data = bytearray(source.read_bytes())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    first_section = pe + 24 + optional_size
    raw = struct.unpack_from("<I", data, first_section + 20)[0]
    data[raw + 64] ^= 0x01
    target.write_bytes(bytes(data))
    return target


# ---------------------------------------------------------------------------
# Signing at build time


def test_the_release_build_and_its_package_are_signed_by_the_configured_certificate(tmp_path: Path) -> None:
    build = REPO / "build/windows-next"
    certificate = cache_value(build, "KORVEL_SIGN_PKCS12")
    if not certificate:
        pytest.skip(f"{build} was configured without KORVEL_SIGN_PKCS12 (scripts/test.sh signs it with the test "
                    "CA's publisher certificate)")
    ca = Path(certificate).parent
    version = cache_value(build, "KORVEL_AGENT_VERSION")
    exe = build / "agent/korvel-agent.exe"
    package = build / f"korvel-agent-{version}-x64.msi"
    for path in (exe, package):
        assert path.is_file(), f"{path} was not built"
        checked = verify(path, ca / "codesign-ca.pem")
        assert checked.returncode == 0, f"{path}: {checked.stdout}{checked.stderr}"
        assert "Signature verification: ok" in checked.stdout, checked.stdout
        assert "Subject: /C=DE/O=Korvel Test/CN=Korvel Test Publisher" in checked.stdout, checked.stdout
        # Against a CA that did not issue the certificate it fails: the
        # whole chain is checked, not just the signature's own arithmetic.
        assert verify(path, ca / "ca.pem").returncode != 0, path

    # The executable was signed before it went into the package.
    if not shutil.which("msiextract"):
        pytest.skip("msiextract is not installed (Debian package msitools)")
    out = tmp_path / "extracted"
    out.mkdir()
    subprocess.run(["msiextract", "-C", str(out), str(package)], check=True, capture_output=True, timeout=120)
    [packed] = list(out.rglob("korvel-agent.exe"))
    assert packed.read_bytes() == exe.read_bytes()

    # A build configured without a certificate stays unsigned.
    plain = REPO / "build/windows/agent/korvel-agent.exe"
    if plain.is_file() and not cache_value(REPO / "build/windows", "KORVEL_SIGN_PKCS12"):
        checked = verify(plain, ca / "codesign-ca.pem")
        assert checked.returncode != 0 and "No signature found" in checked.stdout + checked.stderr


# ---------------------------------------------------------------------------
# Updates: only the agent's own publisher installs


@pytest.fixture
def signed_rig(rig: UpdateRig) -> UpdateRig:  # noqa: F811
    """The update rig with the installed 0.1.5 signed by the test publisher."""
    ca = signing_ca()
    signed(rig.installed.binary, rig.exe, ca, "publisher")
    rig.old = rig.exe.read_bytes()
    return rig


def test_a_build_of_the_same_publisher_installs(signed_rig: UpdateRig) -> None:
    rig, sim, harness = signed_rig, signed_rig.sim, signed_rig.harness
    ca = signing_ca()
    release = signed(rig.release.binary, harness.tmp / "same.exe", ca, "publisher").read_bytes()
    sim.serve_download(release)
    known = sim.register_agent("e2e-host", paired=True)
    harness.write_state(known.id, known.token, sim.url)
    agent = rig.start(harness.agent_args(api=sim.url))
    agent.wait_for(f"Resumed agent identity {known.id}", 12)
    sim.queue_command(known.id, update_command("upd-same", rig.official_url(), hashlib.sha256(release).hexdigest(),
                                               rig.release.version))
    installing = agent.wait_for(f"Installing Korvel Agent {rig.release.version}", INTERVAL + 8)
    agent.wait_for("Agent update staged; restarting", 30, after=installing.index)
    assert agent.wait_exit(15) == 0
    assert not any("publisher is not checked" in m for m in agent.messages), agent.messages

    resume = sim.wait_for_request(
        lambda r: r.kind == "resume" and f'"agentVersion":"{rig.release.version}"'.encode() in r.body,
        30 + rig.slack)
    assert resume.path == f"/v1/agents/{known.id}/heartbeat"
    # The helper judged the verified copy again and let it in.
    wait_until(lambda: "Updated agent reported healthy" in rig.update_log(), INTERVAL + 10 + rig.slack,
               "the helper to see the new agent healthy")
    assert "rolling back" not in rig.update_log()
    assert rig.exe.read_bytes() == release
    assert rig.file(".previous").read_bytes() == rig.old


def test_builds_of_no_or_another_publisher_are_refused_and_reported(signed_rig: UpdateRig) -> None:
    """One agent run takes the refused builds in turn; each is reported with
    the next heartbeat, leaves no staged file, and the old agent runs on."""
    rig, sim, harness = signed_rig, signed_rig.sim, signed_rig.harness
    ca = signing_ca()
    same = signed(rig.release.binary, harness.tmp / "same.exe", ca, "publisher")
    builds = {
        "unsigned": (unsigned(rig.release.binary, harness.tmp / "unsigned.exe"),
                     REFUSED + "it carries no signature"),
        "another publisher": (signed(rig.release.binary, harness.tmp / "other.exe", ca, "other-publisher"),
                              REFUSED + f'it is signed by "{OTHER_PUBLISHER}", the agent by "{PUBLISHER}"'),
        "changed by one byte": (damaged(same, harness.tmp / "damaged.exe"),
                                REFUSED + "its signature does not verify: the file was changed after it was "
                                          "signed (0x80096010)"),
    }
    for name, (path, _) in builds.items():
        sim.add_route(f"/downloads/korvel-agent-{name.replace(' ', '-')}", body=path.read_bytes())
    known = sim.register_agent("e2e-host", paired=True)
    harness.write_state(known.id, known.token, sim.url)
    agent = rig.start(harness.agent_args(api=sim.url))
    agent.wait_for(f"Resumed agent identity {known.id}", 12)

    after, seq = -1, 0
    for number, (name, (path, error)) in enumerate(builds.items()):
        command = update_command(f"upd-{number}", rig.official_url(f"/downloads/korvel-agent-{name.replace(' ', '-')}"),
                                 hashlib.sha256(path.read_bytes()).hexdigest(), rig.release.version)
        sim.queue_command(known.id, command)
        installing = agent.wait_for(f"Installing Korvel Agent {rig.release.version}", 2 * INTERVAL + 8, after=after)
        failed = agent.wait_for("Agent update failed: " + error, 30, after=installing.index)
        assert failed.index == installing.index + 1, f"{name}: {agent.messages[installing.index:]}"
        after = failed.index
        # Nothing was handed over: no helper, no staged file, the old build in place.
        assert not rig.file(".update").exists(), f"{name}: the refused build was left staged"
        assert not rig.file(".helper").exists(), name
        assert rig.exe.read_bytes() == rig.old, name
        report = sim.wait_for_request(lambda r: r.kind == "heartbeat" and f'"upd-{number}"'.encode() in r.body,
                                      INTERVAL + 5 + rig.slack, after=seq)
        seq = report.seq
        assert ordered_json(report.body)["commandResult"] == {"id": f"upd-{number}", "status": "failed",
                                                               "error": error}, name
    assert agent.returncode is None
    assert agent.stop() == 0


def test_the_helper_refuses_a_staged_build_of_another_publisher(signed_rig: UpdateRig) -> None:
    """A staged build that reaches the helper anyway (swapped after the
    agent's check) is judged again on the copy about to go in place: the old
    agent stays and is started again, and it reports why."""
    rig, sim, harness = signed_rig, signed_rig.sim, signed_rig.harness
    ca = signing_ca()
    other = signed(rig.release.binary, harness.tmp / "other.exe", ca, "other-publisher").read_bytes()
    known = sim.register_agent("e2e-host", paired=True)
    harness.write_state(known.id, known.token, sim.url)
    args = harness.agent_args(api=sim.url)

    # The hand-over as the agent makes it, for an agent that has ended.
    shutil.copyfile(rig.exe, rig.file(".helper"))
    rig.file(".update").write_bytes(other)
    env = rig.installed.environment({**rig.env, "KORVEL_UPDATE_ARGS": json.dumps(args)})
    # A process id no process has (Windows gives out multiples of four):
    # the agent that handed over is gone.
    gone = "2147483645"
    helper = AgentProcess(dataclasses.replace(rig.installed, binary=rig.file(".helper")),
                          ["-apply-update", str(rig.exe), "-wait-pid", gone, "-update-id", "upd-helper",
                           "-update-sha256", hashlib.sha256(other).hexdigest(), "-state", str(harness.state_path),
                           "-interval", "5s"], env, rig.cwd, harness.tmp / "helper")
    harness.processes.append(helper)
    assert helper.wait_exit(60) == 1

    error = ("update rolled back: install update: " + REFUSED +
             f'it is signed by "{OTHER_PUBLISHER}", the agent by "{PUBLISHER}"')
    report = sim.wait_for_request(lambda r: r.kind == "heartbeat" and b'"upd-helper"' in r.body,
                                  2 * INTERVAL + 10 + rig.slack)
    assert ordered_json(report.body)["commandResult"] == {"id": "upd-helper", "status": "failed", "error": error}
    assert ordered_json(report.body)["metrics"]["agentVersion"] == rig.old_version
    assert rig.exe.read_bytes() == rig.old
    assert not rig.exe.with_name(rig.exe.name + ".new").exists()
    assert "Update failed; rolling back: install update: " + REFUSED in rig.update_log()
