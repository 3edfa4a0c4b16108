"""The fork server that the robustness suite's processes come from: each of them ends as
`python -c` would, so that a test reads the code's own status and output, and imports the
store afresh."""

import json
import os
import signal
import subprocess
import sys

import pytest

from tests import forkserver


@pytest.mark.parametrize(
    "code, status, out, err_end",
    [
        ("print('hi')", 0, "hi\n", ""),
        ("import sys; sys.exit(3)", 3, "", ""),
        ("import sys; sys.exit('gone')", 1, "", "gone\n"),
        ("raise ValueError('boom')", 1, "", "ValueError: boom\n"),
        ("import atexit; atexit.register(print, 'at exit')", 0, "at exit\n", ""),
        ("import threading, time\nthreading.Thread(target=lambda: (time.sleep(0.2), print('joined'))).start()", 0, "joined\n", ""),
        ("import sys; sys.stdout.write('unflushed')", 0, "unflushed", ""),
    ],
)
def test_a_child_ends_as_python_c_would(code, status, out, err_end):
    fresh = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    child = forkserver.spawn(code)
    child_out, child_err = child.communicate(timeout=60)
    assert [child.returncode, child_out, child_err.endswith(err_end)] == [status, out, True]
    assert [fresh.returncode, fresh.stdout, fresh.stderr.endswith(err_end)] == [status, out, True]


def test_a_child_has_the_callers_arguments_directory_umask_environment_and_descriptors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KORVANE_FORKSERVER_TEST", "set after the server started")
    read, write = os.pipe()
    old = os.umask(0o027)
    try:
        child = forkserver.spawn(
            """
import json, os, sys
os.write(int(sys.argv[2]), b"passed")
print(json.dumps([sys.argv[1:], os.getcwd(), os.umask(0), os.environ["KORVANE_FORKSERVER_TEST"],
                  os.getsid(0) == os.getpid(), "korvane.core.runvault" in sys.modules]))
""",
            "a b",
            write,
            pass_fds=[write],
        )
    finally:
        os.umask(old)
    out, err = child.communicate(timeout=60)
    os.close(write)
    assert child.returncode == 0, err
    assert json.loads(out) == [["a b", str(write)], str(tmp_path), 0o027, "set after the server started", True, False]
    assert os.read(read, 16) == b"passed"
    os.close(read)


def test_a_killed_child_reports_its_signal_and_a_waiting_caller_its_timeout():
    child = forkserver.spawn("import time; time.sleep(60)")
    with pytest.raises(subprocess.TimeoutExpired):
        child.communicate(timeout=0.1)
    assert child.poll() is None
    child.kill()
    assert child.communicate(timeout=60) == ("", "") and child.returncode == -signal.SIGKILL
