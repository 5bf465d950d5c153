"""End-to-end harness: runs the real agent binaries against the simulator.

Every scenario that takes the `harness` fixture runs once per platform: the
Linux binary, and the Windows binary under Wine. A platform whose binary is
missing (or still a do-nothing stub) is skipped with the reason. Each test
gets a fresh simulator, its own state folder and its own agent processes;
when it ends, every agent still running is stopped and every line the agents
wrote is searched for the device tokens the simulator issued.

Binaries: build/linux/agent/korvel-agent and build/windows/agent/korvel-agent.exe,
or the paths in KORVEL_AGENT_LINUX / KORVEL_AGENT_WINDOWS. Wine: KORVEL_WINE, else
wine or wine64 on the PATH, else /usr/lib/wine/wine64; its prefix is WINEPREFIX
when set, else build/e2e-wineprefix. HTTPS scenarios use the test CA in
KORVEL_E2E_CA_DIR when set (scripts/run-e2e.sh makes it and, for Wine, mounts it
into the system roots), else a throw-away one.
"""

from __future__ import annotations

import datetime
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import pytest

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))

from korvel_sim import Answer, Request, Simulator  # noqa: E402

LOG_LINE = re.compile(r"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)")

# Environment variables that would change where the agent connects or what it
# trusts; the harness starts every agent without them unless a test sets them.
SCRUBBED_ENV = (
    "KORVEL_API_URL", "KORVEL_UPDATE_ARGS",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "http_proxy", "https_proxy", "all_proxy", "no_proxy",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE",
)


# ---------------------------------------------------------------------------
# Platforms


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
            return "Z:" + str(self.binary).replace("/", "\\")
        return str(self.binary)

    @property
    def slack(self) -> float:
        """Extra seconds allowed for starting up and for timing under Wine."""
        return 4.0 if self.windows else 0.5


def _find_wine() -> str | None:
    configured = os.environ.get("KORVEL_WINE")
    if configured:
        return configured
    for name in ("wine", "wine64"):
        found = shutil.which(name)
        if found:
            return found
    return "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else None


_platforms: dict[str, Platform | str] = {}
_platforms_lock = threading.Lock()


def _load_platform(name: str) -> Platform | str:
    """The platform, or the reason it cannot be tested."""
    if name == "linux":
        binary = Path(os.environ.get("KORVEL_AGENT_LINUX") or REPO / "build/linux/agent/korvel-agent")
        platform = Platform("linux", binary.resolve())
        env_name = "KORVEL_AGENT_LINUX"
    else:
        binary = Path(os.environ.get("KORVEL_AGENT_WINDOWS") or REPO / "build/windows/agent/korvel-agent.exe")
        wine = _find_wine()
        if wine is None:
            return "Wine is not installed (set KORVEL_WINE to its loader)"
        prefix = os.environ.get("WINEPREFIX") or str(REPO / "build/e2e-wineprefix")
        platform = Platform("windows", binary.resolve(), wine, prefix)
        env_name = "KORVEL_AGENT_WINDOWS"
    if not platform.binary.is_file():
        return f"{name} agent binary not found at {platform.binary} (build it, or set {env_name})"
    if platform.windows:
        problem = _start_wineserver(platform)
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


_wineservers_started: list[Platform] = []


def _find_wineserver() -> str | None:
    configured = os.environ.get("KORVEL_WINESERVER")
    if configured:
        return configured
    found = shutil.which("wineserver")
    if found:
        return found
    return "/usr/lib/wine/wineserver64" if os.access("/usr/lib/wine/wineserver64", os.X_OK) else None


def _start_wineserver(platform: Platform) -> str | None:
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
    wineserver = _find_wineserver()
    if wineserver is None:
        return "wineserver not found (set KORVEL_WINESERVER)"
    env = platform.environment()
    assert platform.wineprefix
    Path(platform.wineprefix).mkdir(parents=True, exist_ok=True)
    # The server detaches and keeps what it inherits: its output goes to a
    # file, never a pipe that would stay open.
    with tempfile.TemporaryFile() as errors:
        quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        subprocess.run([wineserver, "-k"], **quiet)
        errors.seek(0)
        errors.truncate()
        started = subprocess.run([wineserver, "-p"], **quiet)
        if started.returncode != 0:
            errors.seek(0)
            return "cannot start a persistent wineserver: " + errors.read().decode(errors="replace").strip()
    _wineservers_started.append(platform)
    try:
        subprocess.run(platform.command(["-h"]), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=180)
    except subprocess.TimeoutExpired:
        pass
    return None


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    wineserver = _find_wineserver()
    for platform in _wineservers_started:
        subprocess.run([wineserver, "-k"], env=platform.environment(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _wineservers_started.clear()


def run_captured(command: list[str], env: dict[str, str], cwd: Path, timeout: float,
                 output: Path | None = None) -> tuple[int, bytes, bytes]:
    """Runs a command to its end with its output in files (see AgentProcess
    for why not pipes); returns (exit status, stdout, stderr). Raises
    subprocess.TimeoutExpired after killing it."""
    with tempfile.TemporaryDirectory(prefix="korvel-e2e-") as scratch:
        base = output or Path(scratch) / "run"
        with open(base.with_suffix(".stdout"), "wb") as out, open(base.with_suffix(".stderr"), "wb") as err:
            proc = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True)
        try:
            code = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise
        return code, base.with_suffix(".stdout").read_bytes(), base.with_suffix(".stderr").read_bytes()


def wait_until(condition: Callable[[], Any], timeout: float, what: str, pause: float = 0.1) -> Any:
    """The first true value of `condition`, polled every `pause` seconds;
    AssertionError after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(pause)


def without_wine_chatter(data: bytes) -> bytes:
    """Standard error without the lines Wine itself writes (prefix creation)."""
    return b"".join(line for line in data.splitlines(keepends=True) if not line.startswith(b"wine: "))


def platform_or_skip(name: str) -> Platform:
    with _platforms_lock:
        if name not in _platforms:
            _platforms[name] = _load_platform(name)
        found = _platforms[name]
    if isinstance(found, str):
        pytest.skip(found)
    return found


@pytest.fixture(params=["linux", "windows"])
def platform(request: pytest.FixtureRequest) -> Platform:
    return platform_or_skip(request.param)


# ---------------------------------------------------------------------------
# Agent processes and their log


@dataclass
class LogLine:
    """One line the agent wrote to standard error."""

    index: int
    raw: bytes  # as written, line end included when there was one
    received: float  # monotonic time the harness read it
    stamp: datetime.datetime | None = None
    message: str = ""

    @property
    def well_formed(self) -> bool:
        return self.stamp is not None


def parse_log_line(index: int, raw: bytes, received: float) -> LogLine:
    text = raw.decode("utf-8", errors="replace")
    text = text[:-1] if text.endswith("\n") else text
    text = text[:-1] if text.endswith("\r") else text  # shown by its own check
    line = LogLine(index, raw, received, message=text)
    m = LOG_LINE.fullmatch(text)
    if m:
        try:
            line.stamp = datetime.datetime(*(int(g) for g in m.groups()[:6]))
            line.message = m.group(7)
        except ValueError:
            pass
    return line


Pattern = str | re.Pattern | Callable[[str], bool]


def _matches(pattern: Pattern, message: str) -> bool:
    if isinstance(pattern, str):
        return message == pattern
    if isinstance(pattern, re.Pattern):
        return pattern.fullmatch(message) is not None
    return bool(pattern(message))


class AgentProcess:
    """A running agent with its standard error read line by line.

    Its output goes to files that a thread follows, not to pipes: under Wine
    the helper processes that the first program of a prefix starts inherit
    its handles and keep a pipe open long after the agent has ended.
    """

    def __init__(self, platform: Platform, args: list[str], env: dict[str, str], cwd: Path,
                 output: Path | None = None):
        """`output` names the files for its output (without suffix); by
        default they go to a fresh temporary folder."""
        self.platform = platform
        self.args = args
        self.started = time.monotonic()
        self._own_dir: Path | None = None
        if output is None:
            self._own_dir = Path(tempfile.mkdtemp(prefix="korvel-e2e-agent-"))
            output = self._own_dir / "agent"
        self.stderr_path = output.with_suffix(".stderr")
        self.stdout_path = output.with_suffix(".stdout")
        with open(self.stderr_path, "wb") as err, open(self.stdout_path, "wb") as out:
            self.proc = subprocess.Popen(
                platform.command(args), env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, start_new_session=True,
            )
        self.lines: list[LogLine] = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._follow_stderr, daemon=True)
        self._reader.start()

    def _follow_stderr(self) -> None:
        pending = b""
        with open(self.stderr_path, "rb") as f:
            while True:
                ended = self.proc.poll() is not None
                chunk = f.read()
                pending += chunk
                complete = []
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    complete.append(raw + b"\n")
                last = ended and not chunk
                if last and pending:
                    complete.append(pending)  # a last line without its line feed
                if complete:
                    with self._changed:
                        for raw in complete:
                            self.lines.append(parse_log_line(len(self.lines), raw, time.monotonic()))
                        self._changed.notify_all()
                if last:
                    break
                if not chunk:
                    time.sleep(0.02)
        with self._changed:
            self.finished_reading = True
            self._changed.notify_all()

    finished_reading = False

    @property
    def stdout(self) -> bytes:
        if self._stdout_kept is not None:
            return self._stdout_kept
        return self.stdout_path.read_bytes()

    _stdout_kept: bytes | None = None

    @property
    def messages(self) -> list[str]:
        with self._changed:
            return [line.message for line in self.lines]

    def log_text(self) -> str:
        with self._changed:
            return "".join(line.raw.decode("utf-8", errors="replace") for line in self.lines)

    def count(self, pattern: Pattern) -> int:
        return sum(1 for m in self.messages if _matches(pattern, m))

    def find(self, pattern: Pattern, after: int = -1) -> LogLine | None:
        with self._changed:
            for line in self.lines:
                if line.index > after and _matches(pattern, line.message):
                    return line
        return None

    def wait_for(self, pattern: Pattern, timeout: float = 10.0, *, after: int = -1) -> LogLine:
        """The first line after index `after` whose message matches: a str
        matches exactly, a compiled regex in full, a callable when true."""
        deadline = time.monotonic() + timeout + self.platform.slack
        with self._changed:
            while True:
                for line in self.lines:
                    if line.index > after and _matches(pattern, line.message):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.finished_reading:
                    what = pattern.pattern if isinstance(pattern, re.Pattern) else pattern
                    state = "still running" if self.proc.poll() is None else f"exited with {self.proc.returncode}"
                    raise AssertionError(f"no log line matching {what!r} within {timeout:g}s; agent {state}; "
                                         f"log so far:\n{self.log_text()}")
                self._changed.wait(min(left, 0.2))

    def signal_target(self) -> int:
        """The process to signal. Under Wine that is the process whose command
        line names the .exe: normally the started process itself, else one of
        its descendants."""
        if not self.platform.windows:
            return self.proc.pid
        exe = self.platform.binary.name.encode()
        if exe in _cmdline(self.proc.pid):
            return self.proc.pid
        for pid in _descendants(self.proc.pid):
            if exe in _cmdline(pid):
                return pid
        return self.proc.pid

    def interrupt(self) -> None:
        """Sends the interrupt signal (Ctrl+C to a Windows program under Wine)."""
        if self.proc.poll() is None:
            try:
                os.kill(self.signal_target(), signal.SIGINT)
            except ProcessLookupError:
                pass

    def wait_exit(self, timeout: float = 10.0) -> int:
        try:
            code = self.proc.wait(timeout + self.platform.slack)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent did not exit within {timeout:g}s; log so far:\n{self.log_text()}") from None
        self._reader.join(timeout=5)
        return code

    def stop(self, timeout: float = 10.0) -> int:
        """Interrupts the agent and returns its exit status."""
        self.interrupt()
        return self.wait_exit(timeout)

    def kill(self) -> None:
        if self.proc.poll() is None:
            try:
                os.kill(self.signal_target(), signal.SIGKILL)
            except ProcessLookupError:
                pass
            if self.proc.pid != self.signal_target():
                self.proc.kill()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self._reader.join(timeout=5)

    def discard_output(self) -> None:
        """Removes the output files when they live in a folder of our own
        (the lines read stay in memory)."""
        if self._own_dir is not None and self.proc.poll() is not None and not self._reader.is_alive():
            self._stdout_kept = self.stdout_path.read_bytes()
            shutil.rmtree(self._own_dir, ignore_errors=True)
            self._own_dir = None

    @property
    def returncode(self) -> int | None:
        return self.proc.poll()


def _cmdline(pid: int) -> bytes:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def _descendants(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, queue = [], [root]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


@dataclass
class Finished:
    """The outcome of a short agent run (option errors, usage text)."""

    returncode: int
    stdout: bytes
    stderr: bytes

    @property
    def lines(self) -> list[LogLine]:
        return [parse_log_line(i, raw, 0.0) for i, raw in enumerate(self.stderr.splitlines(keepends=True))]

    @property
    def messages(self) -> list[str]:
        return [line.message for line in self.lines]


# ---------------------------------------------------------------------------
# The per-test harness


@dataclass
class Harness:
    """Everything one scenario needs: the platform, a fresh simulator, a
    state folder of its own, and the agents it started."""

    platform: Platform
    sim: Simulator
    tmp: Path
    processes: list[AgentProcess] = field(default_factory=list)
    finished: list[Finished] = field(default_factory=list)
    extra_sims: list[Simulator] = field(default_factory=list)

    def new_sim(self, **options: Any) -> Simulator:
        """Another simulator (HTTPS, say), stopped and checked like the first."""
        sim = Simulator(log=None, **options).start()
        self.extra_sims.append(sim)
        return sim

    @property
    def state_dir(self) -> Path:
        return self.tmp / "state"

    @property
    def state_path(self) -> Path:
        return self.state_dir / "agent.json"

    @property
    def code_path(self) -> Path:
        return self.state_dir / "pairing-code.txt"

    @property
    def qr_path(self) -> Path:
        return self.state_dir / "pairing-qr.png"

    def agent_args(self, *, api: str | None = None, state: Path | str | None = None, interval: str = "5s",
                   name: str | None = "e2e-host") -> list[str]:
        args = ["-api", self.sim.url if api is None else api,
                "-state", str(self.state_path if state is None else state),
                "-interval", interval]
        if name is not None:
            args += ["-name", name]
        return args

    def start(self, args: list[str] | None = None, *, env: dict[str, str] | None = None, **options: Any) -> AgentProcess:
        """Starts an agent; without `args` it runs against the simulator with
        the test's state file, a 5 s interval and the name e2e-host."""
        if args is None:
            args = self.agent_args(**options)
        self.state_dir.mkdir(parents=True, exist_ok=True)
        output = self.tmp / f"agent-{len(self.processes) + 1}"
        process = AgentProcess(self.platform, args, self.platform.environment(env), self.tmp, output)
        self.processes.append(process)
        return process

    def run(self, args: list[str], *, env: dict[str, str] | None = None, scrub: bool = True,
            timeout: float = 30.0) -> Finished:
        """Runs the agent to its end and returns its exit status and output."""
        output = self.tmp / f"run-{len(self.finished) + 1}"
        try:
            code, out, err = run_captured(self.platform.command(args), self.platform.environment(env, scrub=scrub),
                                          self.tmp, timeout + self.platform.slack * 5, output)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent {args} did not end within {timeout:g}s; it wrote:\n"
                                 + output.with_suffix(".stderr").read_text(errors="replace")) from None
        result = subprocess.CompletedProcess(args, code, out, err)
        finished = Finished(result.returncode, result.stdout, result.stderr)
        self.finished.append(finished)
        return finished

    def cannot_show(self, reason: str) -> None:
        """Skips the test on Windows-under-Wine, saying why."""
        if self.platform.windows:
            pytest.skip(f"not observable under Wine: {reason}")

    def write_state(self, agent_id: str, token: str, api_url: str) -> bytes:
        """Writes a state file in the agent's own format; returns its bytes."""
        data = state_file_bytes(agent_id, token, api_url)
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.state_path.write_bytes(data)
        return data

    def pairing_files(self) -> dict[str, bool]:
        return {"pairing-code.txt": self.code_path.exists(), "pairing-qr.png": self.qr_path.exists()}

    def all_output(self) -> list[tuple[str, bytes]]:
        out = []
        for p in self.processes:
            out.append((f"stderr of {p.args}", b"".join(line.raw for line in p.lines)))
            out.append((f"stdout of {p.args}", p.stdout))
            p.discard_output()
        for f in self.finished:
            out += [("stderr", f.stderr), ("stdout", f.stdout)]
        return out

    def close(self) -> None:
        for process in self.processes:
            if process.returncode is None:
                process.interrupt()
                try:
                    process.proc.wait(5 + self.platform.slack)
                except subprocess.TimeoutExpired:
                    process.kill()
            process.kill()  # joins the readers
        for sim in (self.sim, *self.extra_sims):
            sim.stop()


@pytest.fixture
def harness(platform: Platform, tmp_path: Path) -> Harness:
    sim = Simulator(log=None).start()
    h = Harness(platform, sim, tmp_path)
    try:
        yield h
    finally:
        h.close()
    assert_no_token_leaked(h)


def assert_no_token_leaked(h: Harness) -> None:
    """No line the agents wrote may hold a device token the simulator issued."""
    tokens = [t.encode() for sim in (h.sim, *h.extra_sims) for t in sim.issued_tokens()]
    for where, data in h.all_output():
        for token in tokens:
            for line in data.splitlines():
                if token in line:
                    shown = line.replace(token, b"<device token>").decode("utf-8", errors="replace")
                    pytest.fail(f"a device token appeared in the agent's {where}: {shown}", pytrace=False)


# ---------------------------------------------------------------------------
# Wire and file formats the agent must produce


def go_json(value: Any) -> str:
    """Compact JSON the way the agent must write it: no blanks, <, > and &
    escaped, shortest round-trip numbers, integral numbers without a point."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _go_float(value)
    if isinstance(value, str):
        return go_string(value)
    if isinstance(value, list):
        return "[" + ",".join(go_json(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(go_string(k) + ":" + go_json(v) for k, v in value.items()) + "}"
    raise TypeError(type(value))


def _go_float(x: float) -> str:
    if x == int(x) and abs(x) < 1e21:
        return str(int(x))
    text = repr(x)
    if abs(x) < 1e-6 or abs(x) >= 1e21:
        mantissa, _, exponent = text.partition("e")
        return f"{mantissa}e{'-' if exponent.startswith('-') else '+'}{int(exponent.lstrip('+-'))}"
    if "e" in text:
        from decimal import Decimal

        text = format(Decimal(text), "f")
    return text


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t",
            "<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def go_string(text: str) -> str:
    out = ['"']
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def state_file_bytes(agent_id: str, token: str, api_url: str) -> bytes:
    return ("{\n"
            f'  "agentId": {go_string(agent_id)},\n'
            f'  "deviceToken": {go_string(token)},\n'
            f'  "apiUrl": {go_string(api_url)}\n'
            "}\n").encode()


def ordered_json(data: bytes) -> Any:
    """Decodes JSON keeping key order and rejecting duplicate keys."""
    def pairs_hook(pairs: list[tuple[str, Any]]) -> dict:
        keys = [k for k, _ in pairs]
        assert len(keys) == len(set(keys)), f"duplicate keys in {keys}"
        return dict(pairs)

    return json.loads(data.decode("utf-8"), object_pairs_hook=pairs_hook)


def png_chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    chunks, pos = [], 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind!r} chunk"
        chunks.append((kind, body))
        pos += 12 + length
    return chunks


def decode_qr(path: Path) -> str:
    """The text of the QR code in the image. zbarimg reads it; scripts/setup.sh
    installs it (zbar-tools), and a run without it fails rather than leave
    the code unread."""
    zbarimg = shutil.which("zbarimg")
    if zbarimg is None:
        pytest.fail("zbarimg is missing: install zbar-tools (scripts/setup.sh does) to read the QR code")
    result = subprocess.run([zbarimg, "--raw", "-q", str(path)], capture_output=True, timeout=30)
    assert result.returncode == 0, f"zbarimg found no QR code in {path}"
    return result.stdout.decode().rstrip("\n")


__all__ = ["Answer", "Request", "Simulator", "Harness", "Platform", "AgentProcess", "go_json", "go_string",
           "state_file_bytes", "ordered_json", "png_chunks", "decode_qr"]
