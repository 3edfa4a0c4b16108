"""The probe module (the store with its system calls in a test's hand, tests/runvault/probe.cpp)
and the hook the suites give it."""

import os
from dataclasses import dataclass

import pytest

probe = pytest.importorskip("_runvaultprobe", reason="build the probe modules (make probe) and set KORVANE_PROBE_DIR")

ANY = object()


@dataclass(frozen=True)
class Rule:
    """Answers the `nth` call (0: every call) of `call` about `what` (None: anything) whose
    detail is `detail`, with `answer` (see the probe; a callable is called instead)."""

    call: str
    what: str | None
    answer: object
    nth: int = 0
    detail: object = ANY


class Hook:
    """The probe's hook: records every system call as (call, what, detail), runs `watch`
    before each, and answers by the first rule that matches."""

    def __init__(self, rules=(), watch=None):
        self.rules, self.watch, self.calls, self.seen = list(rules), watch, [], {}

    def __call__(self, call, what, detail):
        self.calls.append((call, what, detail))
        key = (call, what)
        self.seen[key] = self.seen.get(key, 0) + 1
        if self.watch is not None:
            self.watch()
        for rule in self.rules:
            if rule.call == call and rule.what in (None, what) and rule.detail in (ANY, detail) and rule.nth in (0, self.seen[key]):
                return rule.answer() if callable(rule.answer) else rule.answer
        return None

    def names(self):
        """ "call what" of each call; an open that only looks (O_PATH) as "openat what (O_PATH)"."""
        return [f"{call} {what}" + (" (O_PATH)" if call == "openat" and detail[0] & os.O_PATH else "") for call, what, detail in self.calls]

    def pauses(self):
        """The pauses (ms) the calls asked for before looking a name up again."""
        return [detail for call, _, detail in self.calls if call == "nanosleep"]
