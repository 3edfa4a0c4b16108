"""Helpers shared by the suites."""

import json
import os
import subprocess
import sys


def run_python(code: str, **env: str):
    """Runs `code` in a fresh interpreter with the suite's path; returns the JSON value
    it prints last."""
    result = subprocess.run(
        [sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])
