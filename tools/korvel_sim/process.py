"""The simulator as a process of its own, for tests that need it outside
their own interpreter (a crash or a stop of the test's side does not take
it along, and its command line is what runs).

It is started through the command line with free ports and steered through
the admin API; its address and CA are read from the lines the command line
prints when it listens.
"""

from __future__ import annotations

import re
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

from .admin import call

LAUNCHER = Path(__file__).resolve().parent.parent / "korvel_sim.py"

_API_LINE = re.compile(r"korvel-sim: Korvel API on (\S+)")
_ADMIN_LINE = re.compile(r"korvel-sim: admin API on (\S+);")
_CA_LINE = re.compile(r"korvel-sim: test CA certificate: (.+?) \(")


class SimulatorProcess:
    """A simulator running in a child process; `start` returns once it
    listens. Like Simulator it has `url`, `admin_url`, `ca_file`, `admin()`,
    `stop()` and works as a context manager. Its standard error (the request
    log unless `quiet`) is kept in `output`."""

    def __init__(self, *, host: str = "127.0.0.1", https: bool = False, ca_dir: str | None = None,
                 gzip_answers: bool = False, download: str | None = None, quiet: bool = True):
        self.command = [sys.executable, str(LAUNCHER), "--host", host, "--port", "0", "--admin-port", "0"]
        if https:
            self.command.append("--https")
        if ca_dir is not None:
            self.command += ["--ca-dir", ca_dir]
        if gzip_answers:
            self.command.append("--gzip")
        if download is not None:
            self.command += ["--download", download]
        if quiet:
            self.command.append("--quiet")
        self.https = https
        self.url = ""
        self.admin_url = ""
        self.ca_file: str | None = None
        self.output: list[str] = []
        self._proc: subprocess.Popen | None = None
        self._ready = threading.Event()
        self._reader: threading.Thread | None = None

    def start(self, timeout: float = 30.0) -> "SimulatorProcess":
        self._proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(timeout) or not self.url or not self.admin_url:
            self.stop()
            raise RuntimeError("the simulator did not start; it wrote:\n" + "".join(self.output))
        return self

    def _read(self) -> None:
        assert self._proc is not None and self._proc.stderr is not None
        for line in self._proc.stderr:
            self.output.append(line)
            for pattern, name in ((_API_LINE, "url"), (_ADMIN_LINE, "admin_url"), (_CA_LINE, "ca_file")):
                m = pattern.match(line)
                if m:
                    setattr(self, name, m.group(1))
            # The CA line, when there is one, is the last the command line
            # prints before it serves.
            if self.url and self.admin_url and (self.ca_file or not self.https):
                self._ready.set()
        self._ready.set()

    def admin(self, method: str, path: str, payload: Any = None) -> Any:
        """Calls the admin API (see admin.route for the paths); raises
        AdminError when it refuses."""
        return call(self.admin_url, method, path, payload)

    def stop(self, timeout: float = 10.0) -> int | None:
        """Ends the process the way Ctrl+C does and returns its exit status."""
        if self._proc is None:
            return None
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        if self._reader is not None:
            self._reader.join(timeout)
        return self._proc.returncode

    def __enter__(self) -> "SimulatorProcess":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()
