"""Interpreters forked from a server that has imported the host's packages already.

The suites start many short processes (a writer to kill, a save under another user). A
fresh interpreter spends about 0.4 s of processor time importing pydantic and the host's
models, and 0.1 s tearing them down at its exit; the store's own import takes a few
milliseconds. The server imports the host's packages once and never the store, so each
process it forks still imports the store's native module afresh, as a new interpreter
does. It runs the code given in a fresh `__main__`, with the caller's working directory,
environment and umask, in a session of its own, and ends as `python -c` would as far as
the code can tell: its threads joined, its atexit functions run, its output flushed, a
traceback and status 1 for an uncaught exception. The server is single-threaded, so a
fork never catches another thread holding a lock.

`spawn(code, *args)` gives a `Child`, which answers the part of subprocess.Popen the
suites use (pid, stdout and stderr as text, poll, wait, send_signal, kill, communicate,
returncode); `finish(child)` waits for it to end well and returns the JSON value it
printed last, and `run(code)` is the two at once.
"""

import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from tests.helpers import REPO, seconds

# What the server imports once for every process it forks. It must not import the store.
PRELOADED = ("pathlib", "korvane.settings", "korvane.models")
FORBIDDEN = "korvane.core.runvault"

SERVER = r"""
import atexit, fcntl, importlib, json, os, select, signal, socket, struct, sys, threading, types

for name in json.loads(sys.argv[2]):
    importlib.import_module(name)
if sys.argv[3] in sys.modules:
    sys.exit(f"the fork server imported {sys.argv[3]}, which each process must import afresh")
control = socket.socket(fileno=int(sys.argv[1]))
statuses = {}  # a running child's pid: the pipe its wait status is written to


def reap():
    while statuses:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        fd = statuses.pop(pid, None)
        if fd is not None:
            os.write(fd, struct.pack("i", status))
            os.close(fd)


def serve():
    # Returns only in a forked child, with its request.
    while True:
        # While children run, look for their ends every few milliseconds.
        ready = select.select([control], [], [], 0.002 if statuses else None)[0]
        reap()
        if not ready:
            continue
        message, fds, _, _ = socket.recv_fds(control, 1 << 20, 64)
        if not message:
            os._exit(0)  # the test's process has gone
        request = json.loads(message)
        out, err, status, *passed = fds
        pid = os.fork()
        if pid == 0:
            control.close()
            for fd in (*statuses.values(), status):
                os.close(fd)
            os.setsid()
            os.dup2(out, 1)
            os.dup2(err, 2)
            os.close(out)
            os.close(err)
            # Each passed descriptor at the number it has in the test's process, as
            # Popen's pass_fds gives it (first above them all, so none is overwritten).
            above = max(request["pass_fds"], default=0) + 1
            passed = [fcntl.fcntl(fd, fcntl.F_DUPFD, above) for fd in passed]
            for fd, number in zip(passed, request["pass_fds"]):
                os.dup2(fd, number)
                os.close(fd)
            return request
        for fd in (out, err, *passed):
            os.close(fd)
        statuses[pid] = status
        control.send(json.dumps(pid).encode())


def run(request):
    os.chdir(request["cwd"])
    os.umask(request["umask"])
    os.environ.clear()
    os.environ.update(request["env"])
    sys.argv = ["-c", *request["args"]]
    main = types.ModuleType("__main__")
    sys.modules["__main__"] = main
    try:
        exec(compile(request["code"], "<string>", "exec"), main.__dict__)
        status = 0
    except SystemExit as end:
        if end.code is None or isinstance(end.code, int):
            status = end.code or 0
        else:
            print(end.code, file=sys.stderr)
            status = 1
    except BaseException as error:
        error.__traceback__ = error.__traceback__.tb_next  # from the code's own frame on
        sys.excepthook(type(error), error, error.__traceback__)
        status = -signal.SIGINT if isinstance(error, KeyboardInterrupt) else 1
    # The end of an interpreter as far as the code can see it: its threads joined, its
    # atexit functions run, its output flushed. The rest (tearing down the modules) costs
    # 0.1 s with pydantic loaded and shows nothing.
    threading._shutdown()
    atexit._run_exitfuncs()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    if status < 0:  # as the interpreter does after an uncaught KeyboardInterrupt
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    os._exit(status & 0xFF)


run(serve())
"""


class Child:
    """A forked interpreter, as much of subprocess.Popen as the suites use."""

    def __init__(self, pid, stdout, stderr, status, code):
        self.pid = pid
        self.args = [sys.executable, "-c", code]
        self.returncode = None
        self.stdout = open(stdout, encoding=None)  # text, as Popen(text=True) gives it
        self.stderr = open(stderr, encoding=None)
        self._status = status
        self._output = None  # the threads reading stdout and stderr to their ends

    def poll(self):
        if self.returncode is None:
            self._take_status(0)
        return self.returncode

    def wait(self, timeout=None):
        if self.returncode is None and not self._take_status(timeout):
            raise subprocess.TimeoutExpired(self.args, timeout)
        return self.returncode

    def send_signal(self, number):
        if self.poll() is None:
            try:
                os.kill(self.pid, number)
            except ProcessLookupError:
                pass

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def communicate(self, timeout=None):
        if self._output is None:
            self._output = [_Reader(self.stdout), _Reader(self.stderr)]
        deadline = None if timeout is None else time.monotonic() + timeout

        def left():
            return None if deadline is None else max(0.0, deadline - time.monotonic())

        for reader in self._output:
            reader.join(left())
            if reader.is_alive():
                raise subprocess.TimeoutExpired(self.args, timeout)
        self.wait(left())
        self.stdout.close()
        self.stderr.close()
        return tuple(reader.text for reader in self._output)

    def _take_status(self, timeout):
        if not select.select([self._status], [], [], timeout)[0]:
            return False
        data = os.read(self._status, 4)
        os.close(self._status)
        if len(data) != 4:
            raise RuntimeError(f"the fork server ended before process {self.pid} did")
        self.returncode = os.waitstatus_to_exitcode(struct.unpack("i", data)[0])
        return True


class _Reader(threading.Thread):
    def __init__(self, file):
        super().__init__(daemon=True)
        self.file = file
        self.text = ""
        self.start()

    def run(self):
        self.text = self.file.read()


_server = None
_server_lock = threading.Lock()


def _control():
    """The socket to this process's server, which is started at the first call."""
    global _server
    with _server_lock:
        if _server is None or _server[0].poll() is not None:
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            process = subprocess.Popen(
                [sys.executable, "-c", SERVER, str(theirs.fileno()), json.dumps(PRELOADED), FORBIDDEN],
                pass_fds=[theirs.fileno()],
                stdin=subprocess.DEVNULL,
                cwd=REPO,
            )
            theirs.close()
            _server = (process, ours)
        return _server[1]


def spawn(code, *args, cwd=None, pass_fds=()):
    """`python -c code args...`, forked from the server: a `Child` (the descriptors of
    pass_fds open in it at the same numbers)."""
    control = _control()
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    status_read, status_write = os.pipe()
    request = {
        "code": code,
        "args": list(map(str, args)),
        "cwd": str(cwd or os.getcwd()),
        "env": dict(os.environ),
        "umask": _umask(),
        "pass_fds": list(pass_fds),
    }
    try:
        socket.send_fds(control, [json.dumps(request).encode()], [out_write, err_write, status_write, *pass_fds])
        reply = control.recv(64)
    finally:
        for fd in (out_write, err_write, status_write):
            os.close(fd)
    if not reply:
        raise RuntimeError("the fork server has ended (its error is above)")
    return Child(json.loads(reply), out_read, err_read, status_read, code)


def finish(child):
    """Waits for `child` to end, which it must do with status 0; returns the JSON value it
    printed last."""
    out, err = child.communicate(timeout=seconds(300))
    assert child.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def run(code):
    """Runs `code` in a forked interpreter from the checkout; returns the JSON value it
    prints last."""
    return finish(spawn(code, cwd=REPO))


def _umask():
    # Read, not set and set back: another thread may create a file meanwhile.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    raise RuntimeError("/proc/self/status names no umask")
