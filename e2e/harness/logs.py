"""The agent's log as the tests read it: one LogLine per line written to
standard error, with its time stamp and message, and the patterns tests
match messages against."""

from __future__ import annotations

import datetime
import re
from dataclasses import dataclass
from typing import Callable

LOG_LINE = re.compile(r"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)")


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


# What a test waits for: a str matches a message exactly, a compiled regex
# in full, a callable when it returns true.
Pattern = str | re.Pattern | Callable[[str], bool]


def matches(pattern: Pattern, message: str) -> bool:
    if isinstance(pattern, str):
        return message == pattern
    if isinstance(pattern, re.Pattern):
        return pattern.fullmatch(message) is not None
    return bool(pattern(message))
