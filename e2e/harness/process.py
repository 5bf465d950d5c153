"""Running the agent: a long-running AgentProcess whose log is followed line
by line, a run to its end (run_captured, Finished), waiting for a condition,
and the process table (what a program started, under Wine too)."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

from .logs import LogLine, Pattern, matches, parse_log_line

if TYPE_CHECKING:
    from .platforms import Platform


def run_captured(command: list[str], env: dict[str, str], cwd: Path, timeout: float,
                 output: Path | None = None, *, new_session: bool = True) -> tuple[int, bytes, bytes]:
    """Runs a command to its end with its output in files (see AgentProcess
    for why not pipes), in a session of its own unless `new_session` is
    false; returns (exit status, stdout, stderr). Raises
    subprocess.TimeoutExpired after killing it."""
    with tempfile.TemporaryDirectory(prefix="korvel-e2e-") as scratch:
        base = output or Path(scratch) / "run"
        with open(base.with_suffix(".stdout"), "wb") as out, open(base.with_suffix(".stderr"), "wb") as err:
            proc = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=new_session)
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
        return sum(1 for m in self.messages if matches(pattern, m))

    def find(self, pattern: Pattern, after: int = -1) -> LogLine | None:
        with self._changed:
            for line in self.lines:
                if line.index > after and matches(pattern, line.message):
                    return line
        return None

    def wait_for(self, pattern: Pattern, timeout: float = 10.0, *, after: int = -1) -> LogLine:
        """The first line after index `after` whose message matches: a str
        matches exactly, a compiled regex in full, a callable when true."""
        deadline = time.monotonic() + timeout + self.platform.slack
        with self._changed:
            while True:
                for line in self.lines:
                    if line.index > after and matches(pattern, line.message):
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
        if exe in cmdline(self.proc.pid):
            return self.proc.pid
        for pid in descendants(self.proc.pid):
            if exe in cmdline(pid):
                return pid
        return self.proc.pid

    def interrupt(self) -> None:
        """Sends the interrupt signal (Ctrl+C to a Windows program under Wine)."""
        if self.proc.poll() is None:
            send_signal(self.signal_target(), signal.SIGINT)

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
            send_signal(self.signal_target(), signal.SIGKILL)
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


def send_signal(pid: int, signum: int) -> None:
    """Signals a process unless it has ended already."""
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def _read_proc(pid: int | str, name: str) -> bytes | None:
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return None  # it ended meanwhile


def cmdline(pid: int) -> bytes:
    """The process's command line as the kernel shows it (b"" once it ended)."""
    return _read_proc(pid, "cmdline") or b""


def process_table() -> list[tuple[int, bytes, list[bytes]]]:
    """(pid, command line, the fields of its stat line after the program
    name: state, parent, ...) of every process; one that ends while the
    table is read is left out."""
    table = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        raw, stat = _read_proc(entry, "cmdline"), _read_proc(entry, "stat")
        if raw is None or stat is None:
            continue
        table.append((int(entry), raw, stat[stat.rfind(b")") + 2:].split()))
    return table


def descendants(root: int) -> list[int]:
    """Every process below `root`, children before grandchildren."""
    children: dict[int, list[int]] = {}
    for pid, _, fields in process_table():
        children.setdefault(int(fields[1]), []).append(pid)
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
