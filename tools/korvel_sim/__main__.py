"""python3 -m korvel_sim (with tools/ on the module path): the command line."""

import sys

from .cli import main

sys.exit(main())
