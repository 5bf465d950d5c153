#!/usr/bin/env python3
"""The simulator's command line: python3 tools/korvel_sim.py --help.

The simulator itself is the package korvel_sim beside this file (Python
finds the package first under this name); this script only runs it.
"""

import sys

from korvel_sim.cli import main

if __name__ == "__main__":
    sys.exit(main())
