"""Helpers shared by the suites."""

import json
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

# Where the interpreter runs under an emulator (the aarch64 venvs of tools/arm64-root run
# it through qemu, whose launcher says so in KORVANE_EMULATED), everything takes several
# times longer: limits on wall time, and the windows in which processes must meet, stretch.
TIME_SCALE = 10.0 if os.environ.get("KORVANE_EMULATED") else 1.0


# Whether the sanitizer build's runtime is loaded (make test-asan preloads it).
SANITIZER_RUNTIME = "libasan" in os.environ.get("LD_PRELOAD", "")


def seconds(limit: float) -> float:
    """`limit` seconds of wall time, stretched by TIME_SCALE."""
    return limit * TIME_SCALE


class FixedClock:
    """Stands for the store's `datetime`: now() is always 2025-01-31T08:00:00+00:00, so that
    every save of one identity writes the same bytes, and the interpreter's own clock
    (whose utcoffset() grows traced memory under the sanitizer build) stays out of what a
    test measures."""

    class now:
        def __init__(self, tz):
            pass

        def isoformat(self):
            return "2025-01-31T08:00:00+00:00"


def run_python(code: str, **env: str):
    """Runs `code` in a fresh interpreter with the suite's path (and the checkout's
    `tests` package); returns the JSON value it prints last."""
    result = subprocess.run(
        [sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True, timeout=seconds(300), cwd=REPO
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def import_fresh(module: str, watched: tuple[str, ...]) -> dict:
    """Imports `module` in a fresh interpreter with `lazy_import` recording its calls.

    Returns the module's names in binding order (dunder names left out, but for
    `__version__` and `__all__`), the recorded lazy_import calls as [args, kwargs], and
    which of `watched` are in sys.modules afterwards."""
    code = f"""
import json, sys
import korvane.core.lazy as lazy
calls = []
real = lazy.lazy_import
def recording(*args, **kwargs):
    calls.append([list(args), kwargs])
    return real(*args, **kwargs)
lazy.lazy_import = recording
import importlib
imported = importlib.import_module({module!r})
names = [n for n in vars(imported) if not n.startswith("__") or n in ("__version__", "__all__")]
print(json.dumps({{"names": names, "calls": calls, "loaded": [m for m in {watched!r} if m in sys.modules]}}))
"""
    return run_python(code)
