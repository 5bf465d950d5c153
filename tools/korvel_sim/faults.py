"""Fault injection: answers that replace the simulator's own (failures,
canned bodies, dropped connections, padded answers) and delays, each for the
next N requests of a kind.

A rule is consumed one use per request it applies to; at most one
replacement answer and one delay apply to a request, the oldest rules first.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

from .model import Answer, Request, matcher

# Canned answers by name; "huge" is built per request (see Rule.padding).
CANNED = {
    "garbage": lambda: Answer(200, b"this is <not> JSON{", {"Content-Type": "application/json"}),
    "empty204": lambda: Answer(204, b""),
    "empty200": lambda: Answer(200, b"", {"Content-Type": "application/json"}),
    "truncated": lambda: Answer(200, b'{"ok":true,"pairingCo', {"Content-Type": "application/json"}),
    "drop": lambda: Answer(0, drop=True),
}
HUGE_PADDING_BYTES = 8 * 1024 * 1024


@dataclass
class Rule:
    """One pending failure or delay: it applies to the requests `match`
    accepts, `remaining` more times."""

    match: Callable[[Request], bool]
    remaining: int | None  # None: every matching request
    delay: float = 0.0
    answer: Answer | None = None
    padding: int = 0


def failure_rule(count: int | None, status: int, *, canned: str | None, body: bytes | str,
                 headers: dict[str, str] | None, reason: str | None, match: Any, delay: float,
                 transfer_encoding: str | None) -> Rule:
    """The rule Simulator.fail_next adds (see there for the parameters)."""
    padding = 0
    answer: Answer | None
    if canned == "huge":
        answer, padding = None, HUGE_PADDING_BYTES
    elif canned is not None:
        if canned not in CANNED:
            raise ValueError(f"unknown canned answer {canned!r}; known: huge, {', '.join(CANNED)}")
        answer = CANNED[canned]()
    else:
        data = body.encode() if isinstance(body, str) else body
        answer = Answer(status, data, dict(headers or {}), reason, transfer_encoding=transfer_encoding)
    return Rule(matcher(match), count, delay, answer, padding)


def delay_rule(seconds: float, count: int | None, match: Any) -> Rule:
    """The rule Simulator.delay adds."""
    return Rule(matcher(match), count, seconds)


def take(rules: list[Rule], req: Request) -> tuple[float, Answer | None, int, list[Rule]]:
    """The delay, replacement answer and padding that apply to a request, and
    the rules still pending; consumes one use of each rule that applies. The
    caller holds the lock that guards `rules`."""
    delay, answer, padding = 0.0, None, 0
    delay_taken = answer_taken = False
    for rule in rules:
        if rule.remaining == 0 or not rule.match(req):
            continue
        is_answer = rule.answer is not None or rule.padding > 0
        if is_answer and answer_taken or not is_answer and delay_taken:
            continue
        if is_answer:
            answer, padding, answer_taken = rule.answer, rule.padding, True
            delay = max(delay, rule.delay)
        else:
            delay, delay_taken = rule.delay, True
        if rule.remaining is not None:
            rule.remaining -= 1
        if answer_taken and delay_taken:
            break
    return delay, answer, padding, [r for r in rules if r.remaining != 0]
