"""What the end-to-end tests share, one concern a module:

    platforms   the agent binary of each platform and how to start it
    wine        finding Wine, its server, and Windows paths of Linux files
    process     running the agent: AgentProcess, run_captured, the process table
    logs        the agent's log lines and patterns that match them
    formats     the wire and file formats the agent must produce
    scenario    Harness: one scenario's simulator, state folder and agents
    updates     the self-update scenarios' rig: newer build, download host, test CA

conftest.py holds only the fixtures built from them. The simulator is
tools/korvel_sim (importable once this package is).
"""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
if str(REPO / "tools") not in sys.path:
    sys.path.insert(0, str(REPO / "tools"))
