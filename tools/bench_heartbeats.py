#!/usr/bin/env python3
"""Measures the Linux agent over a long run of heartbeats against the simulator.

Reports how many TCP connections the agent opened for its heartbeats, its
resident memory after the first heartbeat and at the end, its peak, and its
CPU time per heartbeat (user + system, from /proc). A benchmark, not a test:
it runs for about interval x count seconds (100 heartbeats at the 5 s minimum
take a little over eight minutes).

    python3 tools/bench_heartbeats.py [--agent build/linux/agent/korvel-agent] [--count 100]
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_sim import Simulator  # noqa: E402

def rss_kib(pid: int) -> tuple[int, int]:
    """Current and peak resident set size in KiB."""
    now = peak = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                now = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                peak = int(line.split()[1])
    return now, peak


def cpu_seconds(pid: int) -> float:
    """CPU time of all the process's threads, in nanosecond resolution (the
    scheduler's own account; /proc/PID/stat counts only in clock ticks)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


def main() -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", default=os.path.join(root, "build/linux/agent/korvel-agent"))
    parser.add_argument("--count", type=int, default=100, help="loop heartbeats to wait for")
    parser.add_argument("--interval", default="5s")
    parser.add_argument("--https", action="store_true", help="talk to the simulator over HTTPS with a test CA")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as state, \
            Simulator(log=open(os.devnull, "w"), https=args.https, ca_dir=os.path.join(state, "ca")) as sim:
        env = dict(os.environ)
        if sim.ca_file:
            env["SSL_CERT_FILE"] = sim.ca_file
        agent = subprocess.Popen(
            [args.agent, "-api", sim.url, "-state", os.path.join(state, "agent.json"), "-interval", args.interval],
            stderr=subprocess.DEVNULL, env=env)
        try:
            first = sim.wait_for_request("heartbeat", timeout=60)
            rss_first, _ = rss_kib(agent.pid)
            cpu_first = cpu_seconds(agent.pid)
            samples = [rss_first]
            while len(sim.requests("heartbeat")) < args.count:
                time.sleep(1)
                samples.append(rss_kib(agent.pid)[0])
            rss_end, rss_peak = rss_kib(agent.pid)
            cpu_end = cpu_seconds(agent.pid)
            beats = sim.requests("heartbeat")
        finally:
            agent.send_signal(signal.SIGINT)
            status = agent.wait(timeout=30)

    connections = {r.client for r in beats}
    per_beat_ms = (cpu_end - cpu_first) / max(1, len(beats) - 1) * 1000
    print(f"heartbeats:            {len(beats)} (interval {args.interval}, {'https' if args.https else 'http'})")
    print(f"TCP connections used:  {len(connections)}")
    print(f"RSS after first beat:  {rss_first} KiB")
    print(f"RSS at the end:        {rss_end} KiB (min {min(samples)}, max {max(samples)} while sampled)")
    print(f"RSS peak (VmHWM):      {rss_peak} KiB")
    print(f"CPU per heartbeat:     {per_beat_ms:.3f} ms (on-CPU time of all threads, from the scheduler)")
    print(f"exit status on SIGINT: {status}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
