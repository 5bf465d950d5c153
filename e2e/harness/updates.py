"""The self-update scenarios' set-up, shared by the update, signing and
service tests: the newer build to update to, the official download host,
the end-to-end test CA, and a rig with a copy of the agent in a folder of
its own behind a simulator that is also its proxy to the download host.

The newer build is build/linux-next/agent/korvel-agent and
build/windows-next/agent/korvel-agent.exe (scripts/test.sh makes them), or
the paths in KORVEL_AGENT_LINUX_NEXT / KORVEL_AGENT_WINDOWS_NEXT. The test CA
is the one in KORVEL_E2E_CA_DIR (scripts/run-e2e.sh sets it up and makes
Wine trust it).
"""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import os
import re
import shutil
import signal
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator

import pytest

from korvel_sim import Simulator

from . import REPO
from .platforms import Platform
from .process import AgentProcess, process_table, send_signal
from .scenario import Harness
from .wine import skip_unless_wine_trusts, windows_path

INTERVAL = 5.0
DEFAULT_OFFICIAL_HOST = "downloads.korvel.example"
UPDATE_LOG = "korvel-agent-update.log"


def cache_value(build_dir: Path, name: str) -> str | None:
    """A variable of the CMake cache in `build_dir`, or None."""
    try:
        text = (build_dir / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return None
    m = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", text, re.MULTILINE)
    return m.group(1) if m else None


def build_dir_of(binary: Path) -> Path:
    return binary.parent.parent  # <build>/agent/<binary>


# ---------------------------------------------------------------------------
# Processes that outlive the harness's own: the helper and the restarted agent


def running_from(folder: Path) -> list[tuple[int, list[str]]]:
    """(pid, arguments) of every process whose program lies in `folder`:
    the program path as Linux shows it, or as Wine shows a Windows program
    (its Unix path or its Z: path)."""
    marks = (str(folder) + "/", windows_path(folder).lower() + "\\")
    found = []
    for pid, raw, fields in process_table():
        if fields[0] == b"Z":
            continue
        # Wine pads the command line it rewrites with NUL bytes.
        args = [a.decode("utf-8", errors="replace") for a in raw.rstrip(b"\0").split(b"\0")]
        if args and (args[0].startswith(marks[0]) or args[0].lower().startswith(marks[1])):
            found.append((pid, args))
    return found


def stop_processes_in(folder: Path, windows: bool) -> None:
    """Ends what still runs from `folder`: an interrupt first on Linux; under
    Wine a program started without a console gets no Ctrl+C, so it is killed."""
    if not windows:
        for pid, _ in running_from(folder):
            send_signal(pid, signal.SIGINT)
        deadline = time.monotonic() + 5
        while running_from(folder) and time.monotonic() < deadline:
            time.sleep(0.1)
    for pid, _ in running_from(folder):
        send_signal(pid, signal.SIGKILL)


def process_cwd(pid: int) -> str | None:
    try:
        return os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        return None


# ---------------------------------------------------------------------------
# The set-up every update scenario shares


@dataclass
class Release:
    """The newer build an update installs."""

    binary: Path
    version: str
    data: bytes

    @property
    def sha256(self) -> str:
        return hashlib.sha256(self.data).hexdigest()


@dataclass
class UpdateRig:
    """A copy of the agent in a folder of its own, a simulator that is both
    control plane and the proxy to the official download host, and the
    newer build."""

    harness: Harness
    sim: Simulator
    installed: Platform  # the platform, running the copy
    exe: Path
    old: bytes
    old_version: str
    release: Release
    official_host: str
    env: dict[str, str]
    cwd: Path

    @property
    def slack(self) -> float:
        return self.installed.slack

    @property
    def download_name(self) -> str:
        return "korvel-agent-windows-amd64.exe" if self.installed.windows else "korvel-agent-linux-amd64"

    def official_url(self, path: str | None = None) -> str:
        return f"https://{self.official_host}{path or '/downloads/' + self.download_name}"

    def start(self, args: list[str]) -> AgentProcess:
        output = self.harness.tmp / f"agent-{len(self.harness.processes) + 1}"
        process = AgentProcess(self.installed, args, self.installed.environment(self.env), self.cwd, output)
        self.harness.processes.append(process)
        return process

    def heartbeat(self, after: int, timeout: float | None = None) -> Any:
        """The next loop heartbeat after sequence number `after`."""
        return self.sim.wait_for_request("heartbeat", (timeout or INTERVAL + 3) + self.slack, after=after)

    def file(self, suffix: str) -> Path:
        return self.exe.with_name(self.exe.name + suffix)

    def update_log(self) -> str:
        """What the update helper and the agent it watched have logged."""
        try:
            return (self.exe.parent / UPDATE_LOG).read_text(errors="replace")
        except FileNotFoundError:
            return ""


def official_host(platform: Platform) -> str:
    """The download host the agent under test was built with."""
    return (os.environ.get("KORVEL_OFFICIAL_DOWNLOAD_HOST")
            or cache_value(build_dir_of(platform.binary), "KORVEL_OFFICIAL_DOWNLOAD_HOST")
            or DEFAULT_OFFICIAL_HOST)


def next_release(platform: Platform) -> Release:
    variable = "KORVEL_AGENT_WINDOWS_NEXT" if platform.windows else "KORVEL_AGENT_LINUX_NEXT"
    default = "build/windows-next/agent/korvel-agent.exe" if platform.windows else "build/linux-next/agent/korvel-agent"
    binary = Path(os.environ.get(variable) or REPO / default).resolve()
    if not binary.is_file():
        pytest.skip(f"the newer build to update to is missing at {binary}: build the agent with "
                    f"-DKORVEL_AGENT_VERSION=0.1.6 there (scripts/test.sh does), or set {variable}")
    version = cache_value(build_dir_of(binary), "KORVEL_AGENT_VERSION") or "0.1.6"
    return Release(binary, version, binary.read_bytes())


HAND_OVER_MARK = b"KORVEL-AGENT-HANDOVER:"


def legacy_release(platform: Platform) -> Release:
    """The stand-in for a release from before the hand-over mark
    (tools/legacy_agent), built beside the agent under test: it heartbeats,
    takes only -api, -name, -state and -interval, and leaves no health mark."""
    name = "korvel-legacy-agent.exe" if platform.windows else "korvel-legacy-agent"
    binary = build_dir_of(platform.binary) / "tools" / "legacy_agent" / name
    if not binary.is_file():
        pytest.skip(f"the stand-in for an earlier release is missing at {binary}: build korvel-legacy-agent")
    version = cache_value(build_dir_of(platform.binary), "KORVEL_AGENT_VERSION") or "?"
    return Release(binary, version, binary.read_bytes())


def trusted_ca(tmp: Path, platform: Platform) -> Path:
    """A private copy of the end-to-end test CA (the simulator writes leaf
    certificates beside it), after checking the agent will trust it."""
    source = os.environ.get("KORVEL_E2E_CA_DIR")
    if not source or not (Path(source) / "ca.key").is_file():
        pytest.skip("no test CA: run through scripts/run-e2e.sh, which sets KORVEL_E2E_CA_DIR")
    if platform.windows:
        skip_unless_wine_trusts((Path(source) / "ca.pem").read_bytes())
    copy = tmp / "ca"
    copy.mkdir()
    for name in ("ca.pem", "ca.key"):
        shutil.copyfile(Path(source) / name, copy / name)
    return copy


@contextlib.contextmanager
def update_rig(harness: Harness, release: Release | None = None) -> Iterator[UpdateRig]:
    """The rig of one update scenario (the `rig` fixture): to the newer build,
    or to `release`; what still runs from the copy's folder is ended when it
    closes."""
    platform = harness.platform
    newer = release is None
    release = release or next_release(platform)
    old_version = cache_value(build_dir_of(platform.binary), "KORVEL_AGENT_VERSION") or "?"
    if newer and release.version == old_version:
        pytest.skip(f"the newer build at {release.binary} reports the same version, {old_version}")
    ca = trusted_ca(harness.tmp, platform)
    sim = harness.new_sim(ca_dir=str(ca))

    # Blanks and a non-ASCII letter in the folder: the helper gets it as its
    # target and restarts the agent from it.
    folder = harness.tmp / "Program Files" / "Korvél"
    folder.mkdir(parents=True)
    exe = folder / platform.binary.name
    shutil.copyfile(platform.binary, exe)
    exe.chmod(0o755)  # as a package would install it
    installed = dataclasses.replace(platform, binary=exe)

    env = {"HTTPS_PROXY": sim.proxy_url}
    if not platform.windows:
        env["SSL_CERT_FILE"] = str(ca / "ca.pem")
    cwd = harness.tmp / "started here"
    cwd.mkdir()
    made = UpdateRig(harness, sim, installed, exe, exe.read_bytes(), old_version, release,
                     official_host(platform), env, cwd)
    assert made.old != release.data, f"{release.binary} is the same build as {platform.binary}"
    try:
        yield made
    finally:
        stop_processes_in(folder, platform.windows)
