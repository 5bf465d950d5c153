"""One scenario's world: the platform, a fresh simulator, a state folder of
its own and the agents it started; when it ends, every agent still running
is stopped and every line the agents wrote is searched for the device
tokens the simulator issued."""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

from korvel_sim import Simulator

from .formats import state_file_bytes
from .platforms import Platform
from .process import AgentProcess, Finished, run_captured
from .wine import skip_unless_wine_trusts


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

    def new_trusted_sim(self, **options: Any) -> Simulator:
        """Another simulator serving HTTPS with the end-to-end test CA (or a
        throw-away one); under Wine the test is skipped unless Wine trusts
        that CA. trust_env gives the Linux agent what it needs to."""
        sim = self.new_sim(https=True, ca_dir=os.environ.get("KORVEL_E2E_CA_DIR"), **options)
        if self.platform.windows:
            skip_unless_wine_trusts(Path(sim.ca_file).read_bytes())
        return sim

    def trust_env(self, sim: Simulator) -> dict[str, str]:
        """The environment that makes the agent trust the simulator's CA:
        SSL_CERT_FILE on Linux; nothing under Wine (see new_trusted_sim)."""
        return {} if self.platform.windows else {"SSL_CERT_FILE": sim.ca_file}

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


def assert_no_token_leaked(h: Harness) -> None:
    """No line the agents wrote may hold a device token the simulator issued."""
    tokens = [t.encode() for sim in (h.sim, *h.extra_sims) for t in sim.issued_tokens()]
    for where, data in h.all_output():
        for token in tokens:
            for line in data.splitlines():
                if token in line:
                    shown = line.replace(token, b"<device token>").decode("utf-8", errors="replace")
                    pytest.fail(f"a device token appeared in the agent's {where}: {shown}", pytrace=False)
