"""Signals during a call that blocks on the disk: how soon Ctrl-C ends a load or a listing
that waits on a hung file, and what a signal whose handler returns does to it.

The hung file is a FIFO named like a result (root/circuit/wg_<id>.json), as a hung network
or FUSE mount would hold a read: the call blocks in its open (no writer yet) or in its
read (a writer that has opened the pipe and writes nothing). Each case runs in a fresh
interpreter, which is sent the signal once the kernel shows it waiting in the pipe
(/proc/PID/wchan):

    PYTHONPATH=standin .venv/3.13/bin/python bench/interrupts.py [--rounds 20]
    KORVANE_NATIVE_DIR=DIR ... bench/interrupts.py    (another build's modules, DIR/korvane/core)

SIGINT: the time from the signal to the call's end (KeyboardInterrupt), or "still
blocked" when it had not ended 3 s later (the pipe's writer then closes it, which ends the
call). SIGUSR1 with a handler that returns: what the call gives once the writer has
written the record (the signal comes before the writer opens the pipe, or after it wrote
the first half of the record).
"""

import argparse
import errno
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PATH = [str(REPO / "standin"), *([os.environ["KORVANE_NATIVE_DIR"]] if os.environ.get("KORVANE_NATIVE_DIR") else [])]
sys.path[:0] = PATH

import orjson  # noqa: E402

from korvane.models import SimulationHyperparameters, StoredSimulationResult  # noqa: E402

ID = "0123456789abcdef"
STILL_BLOCKED_AFTER = 3.0

CHILD = """
import json, logging, pathlib, signal, sys, time
sys.path[:0] = {path!r}
from korvane import settings
from korvane.core import runvault
settings.configure(simulations_dir=pathlib.Path({root!r}))
warnings = []
handler = logging.Handler(logging.WARNING)
handler.emit = lambda record: warnings.append(record.getMessage().split(":")[0])
logging.getLogger("korvane").addHandler(handler)
handled = []
signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))
signal.signal(signal.SIGINT, signal.default_int_handler)  # as at a terminal, whoever started us
print("module", runvault.__file__, flush=True)
try:
    if {call!r} == "load":
        got = runvault.load_simulation_result({id!r})
        outcome = "the record" if got is not None else "None"
    else:
        got = runvault.list_simulation_results()
        outcome = f"{{len(got)}} record(s)" + (f", warning {{warnings[0]!r}}" if warnings else "")
except BaseException as error:
    outcome = type(error).__name__
print(json.dumps([outcome, time.monotonic(), len(handled)]), flush=True)
"""


def record_bytes():
    stored = StoredSimulationResult(
        component_name="wg",
        factory_name="straight",
        component_settings={},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type="circuit",
        simulation_id=ID,
        pdk_name="generic",
        simulation_date="2025-01-31T08:00:00+00:00",
        korvane_version="0.9.0",
        result={"samples": [0.5] * 2000},
        wavelengths=[1.55],
        execution_time_seconds=1.0,
    )
    return orjson.dumps(stored.model_dump(), option=orjson.OPT_INDENT_2)


def wait_until_waiting(pid, where, deadline=20.0):
    """Until the kernel shows `pid` waiting in the pipe's open ("wait_for_partner") or read."""
    wanted = "wait_for_partner" if where == "open" else "pipe_read"
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        with open(f"/proc/{pid}/wchan") as f:
            if wanted in f.read():
                return
        time.sleep(0.002)
    raise RuntimeError(f"the child never waited in the pipe's {where}")


def one(call, where, signum):
    """One case in a fresh interpreter; returns (outcome, seconds from the signal to the end)."""
    with tempfile.TemporaryDirectory() as root:
        fifo = Path(root) / "circuit" / f"wg_{ID}.json"
        fifo.parent.mkdir()
        os.mkfifo(fifo)
        child = subprocess.Popen([sys.executable, "-c", CHILD.format(path=PATH, root=root, call=call, id=ID)], stdout=subprocess.PIPE, text=True)
        writer = None
        try:
            module = child.stdout.readline().split(maxsplit=1)[1].strip()
            content = record_bytes()
            if where == "read":
                writer = os.open(fifo, os.O_WRONLY)  # returns once the child has opened it
                if signum == signal.SIGUSR1:
                    os.write(writer, content[: len(content) // 2])
            wait_until_waiting(child.pid, where)
            sent = time.monotonic()
            os.kill(child.pid, signum)
            if signum == signal.SIGINT:
                ended = _readable(child, STILL_BLOCKED_AFTER)
                if not ended and writer is None:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # the child waits in the open: a writer
                if writer is not None:
                    os.close(writer)  # the end of the pipe, which ends a call still waiting
                    writer = None
                outcome, at, _ = json.loads(child.stdout.readline())
                return (outcome, at - sent) if ended else ("still blocked", None)
            time.sleep(0.2)  # the handler has run; the call goes on waiting, or has ended
            if writer is None:
                writer = _open_writer(fifo, child)
                rest = content
            else:
                rest = content[len(content) // 2 :]
            if writer is not None:
                try:
                    os.write(writer, rest)
                except BrokenPipeError:  # the call ended meanwhile
                    pass
                os.close(writer)
                writer = None
            outcome, _, handled = json.loads(child.stdout.readline())
            return f"{outcome} (handler ran {handled}x)", None
        finally:
            if writer is not None:
                os.close(writer)
            if child.poll() is None:
                child.kill()
            child.wait()
            one.module = module


def _open_writer(fifo, child):
    """The pipe's writing end once a reader has it open (blocking), or None when the child
    ended without opening it."""
    while child.poll() is None:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:  # ENXIO: no reader yet
            if error.errno != errno.ENXIO:
                raise
            time.sleep(0.005)
            continue
        os.set_blocking(writer, True)
        return writer
    return None


def _readable(child, timeout):
    import select

    return bool(select.select([child.stdout], [], [], timeout)[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    rounds = parser.parse_args().rounds
    for call in ("load", "list"):
        for where in ("open", "read"):
            outcomes, delays = {}, []
            for _ in range(rounds):
                outcome, delay = one(call, where, signal.SIGINT)
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                if delay is not None:
                    delays.append(delay * 1000)
            timing = f"; ended {statistics.median(delays):.2f} ms after the signal (median, max {max(delays):.2f})" if delays else ""
            print(f"SIGINT, {call} blocked in its {where}: {outcomes}{timing}")
    for call in ("load", "list"):
        for where in ("open", "read"):
            outcomes = {}
            for _ in range(max(1, rounds // 2)):
                outcome, _ = one(call, where, signal.SIGUSR1)
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
            print(f"SIGUSR1 (handler returns), {call} blocked in its {where}: {outcomes}")
    print(f"module: {one.module}")


if __name__ == "__main__":
    main()
