"""Wine as the tests use it: finding its loader and its server, keeping one
persistent server per prefix for the session, and naming Linux files the
way a Windows program under Wine sees them."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import IO, TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from .platforms import Platform


def find_wine() -> str | None:
    configured = os.environ.get("KORVEL_WINE")
    if configured:
        return configured
    for name in ("wine", "wine64"):
        found = shutil.which(name)
        if found:
            return found
    return "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else None


def find_wineserver() -> str | None:
    configured = os.environ.get("KORVEL_WINESERVER")
    if configured:
        return configured
    found = shutil.which("wineserver")
    if found:
        return found
    return "/usr/lib/wine/wineserver64" if os.access("/usr/lib/wine/wineserver64", os.X_OK) else None


def run_quietly(command: list[str], env: dict[str, str], *, timeout: float | None = None,
                stderr: int | IO[bytes] = subprocess.DEVNULL) -> subprocess.CompletedProcess:
    """Runs a command with no input and its output on the null device (or
    standard error into `stderr`): Wine's servers and services keep what
    they inherit, and a pipe would stay open after the command ended."""
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                          timeout=timeout)


def windows_path(path: Path | str) -> str:
    """The path of a Linux file as a Windows program under Wine names it."""
    return "Z:" + str(path).replace("/", "\\")


_wineservers_started: list[Platform] = []


def start_wineserver(platform: Platform) -> str | None:
    """Keeps one Wine server running for the whole session, started with its
    output on the null device, and lets a first program start Wine's helper
    processes the same way. Without that every agent start pays for a new
    server and the helpers hold on to that agent's output.

    The server must be persistent (-p): one that Wine starts on its own ends
    a moment after its last program, and a program starting just then loses
    it half-way ("wine client error:0: recvmsg: Connection reset by peer").
    A server can only start for a prefix folder that exists, which on a
    fresh clone it does not yet; and a server already running for the prefix
    (not persistent) makes "wineserver -p" fail, so it is ended first.
    Returns why the Windows platform cannot be tested, or None."""
    wineserver = find_wineserver()
    if wineserver is None:
        return "wineserver not found (set KORVEL_WINESERVER)"
    env = platform.environment()
    assert platform.wineprefix
    Path(platform.wineprefix).mkdir(parents=True, exist_ok=True)
    # The server detaches and keeps what it inherits: its output goes to a
    # file, never a pipe that would stay open.
    with tempfile.TemporaryFile() as errors:
        run_quietly([wineserver, "-k"], env, stderr=errors)
        errors.seek(0)
        errors.truncate()
        started = run_quietly([wineserver, "-p"], env, stderr=errors)
        if started.returncode != 0:
            errors.seek(0)
            return "cannot start a persistent wineserver: " + errors.read().decode(errors="replace").strip()
    _wineservers_started.append(platform)
    try:
        run_quietly(platform.command(["-h"]), env, timeout=180)
    except subprocess.TimeoutExpired:
        pass
    return None


def stop_wineservers() -> None:
    """Ends the servers start_wineserver started (at the session's end)."""
    wineserver = find_wineserver()
    for platform in _wineservers_started:
        run_quietly([wineserver, "-k"], platform.environment())
    _wineservers_started.clear()


SYSTEM_ROOTS = Path("/etc/ssl/certs/ca-certificates.crt")


def skip_unless_wine_trusts(ca_pem: bytes) -> None:
    """Skips the test unless the host's root bundle holds this CA certificate:
    WinHTTP under Wine trusts only the system roots, and scripts/run-e2e.sh
    adds the test CA of KORVEL_E2E_CA_DIR to them in a private mount
    namespace."""
    if not SYSTEM_ROOTS.exists() or ca_pem.strip() not in SYSTEM_ROOTS.read_bytes():
        pytest.skip("Wine trusts only the system roots; run through scripts/run-e2e.sh, which adds the "
                    "test CA of KORVEL_E2E_CA_DIR to them in a private mount namespace")


def without_wine_chatter(data: bytes) -> bytes:
    """Standard error without the lines Wine itself writes (prefix creation)."""
    return b"".join(line for line in data.splitlines(keepends=True) if not line.startswith(b"wine: "))
