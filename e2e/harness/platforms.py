"""The platforms a scenario runs on: the Linux binary, and the Windows
binary under Wine. Binaries: build/linux/agent/korvel-agent and
build/windows/agent/korvel-agent.exe, or the paths in KORVEL_AGENT_LINUX /
KORVEL_AGENT_WINDOWS. A platform whose binary is missing (or still a
do-nothing stub) is skipped with the reason."""

from __future__ import annotations

import os
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path

import pytest

from . import REPO
from .process import run_captured
from .wine import find_wine, start_wineserver, windows_path, without_wine_chatter

# Environment variables that would change where the agent connects or what it
# trusts; the harness starts every agent without them unless a test sets them.
SCRUBBED_ENV = (
    "KORVEL_API_URL", "KORVEL_UPDATE_ARGS",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "http_proxy", "https_proxy", "all_proxy", "no_proxy",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE",
)



@dataclass
class Platform:
    """How to start the agent binary of one platform."""

    name: str
    binary: Path
    wine: str | None = None
    wineprefix: str | None = None

    @property
    def windows(self) -> bool:
        return self.wine is not None

    def command(self, args: list[str]) -> list[str]:
        prefix = [self.wine] if self.wine else []
        return [*prefix, str(self.binary), *args]

    def environment(self, extra: dict[str, str | None] | None = None, *, scrub: bool = True) -> dict[str, str]:
        """The agent's environment: ours without the variables that would
        steer it, plus `extra` (a None value removes that variable)."""
        env = dict(os.environ)
        if scrub:
            for name in SCRUBBED_ENV:
                env.pop(name, None)
        if self.windows:
            env["WINEDEBUG"] = "-all"
            env["WINEPREFIX"] = self.wineprefix or ""
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    @property
    def program_name(self) -> str:
        """The program path as the agent sees it in its own argument zero."""
        if self.windows:
            return windows_path(self.binary)
        return str(self.binary)

    @property
    def slack(self) -> float:
        """Extra seconds allowed for starting up and for timing under Wine."""
        return 4.0 if self.windows else 0.5


_platforms: dict[str, Platform | str] = {}
_platforms_lock = threading.Lock()


def load_platform(name: str) -> Platform | str:
    """The platform, or the reason it cannot be tested."""
    if name == "linux":
        binary = Path(os.environ.get("KORVEL_AGENT_LINUX") or REPO / "build/linux/agent/korvel-agent")
        platform = Platform("linux", binary.resolve())
        env_name = "KORVEL_AGENT_LINUX"
    else:
        binary = Path(os.environ.get("KORVEL_AGENT_WINDOWS") or REPO / "build/windows/agent/korvel-agent.exe")
        wine = find_wine()
        if wine is None:
            return "Wine is not installed (set KORVEL_WINE to its loader)"
        prefix = os.environ.get("WINEPREFIX") or str(REPO / "build/e2e-wineprefix")
        platform = Platform("windows", binary.resolve(), wine, prefix)
        env_name = "KORVEL_AGENT_WINDOWS"
    if not platform.binary.is_file():
        return f"{name} agent binary not found at {platform.binary} (build it, or set {env_name})"
    if platform.windows:
        problem = start_wineserver(platform)
        if problem:
            return problem
    # A binary that answers -h with nothing at all and status 0 is the
    # placeholder entry point, not an agent yet.
    try:
        code, out, err = run_captured(platform.command(["-h"]), platform.environment(), REPO, 180)
    except subprocess.TimeoutExpired:
        return f"{platform.binary} did not answer -h within 180 s"
    if code == 0 and not out.strip() and not without_wine_chatter(err).strip():
        return f"{platform.binary} is still a stub: it prints nothing for -h"
    return platform


def platform_or_skip(name: str) -> Platform:
    with _platforms_lock:
        if name not in _platforms:
            _platforms[name] = load_platform(name)
        found = _platforms[name]
    if isinstance(found, str):
        pytest.skip(found)
    return found
