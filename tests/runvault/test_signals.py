"""Signals while the store waits on the disk, as PEP 475 has them: a system call that a
signal interrupts is made again once the signal handlers have run, and where a handler
raises, the call ends with that exception and leaves nothing half-done. In-process
through the probe (each step of each operation interrupted in turn), then for real: a
FIFO named like a result, on which a load or a listing waits as on a hung mount."""

import errno
import json
import os
import signal
import time

import orjson
import pytest

from tests import forkserver
from tests.helpers import REPO, FixedClock, seconds
from tests.runvault.probing import Hook, Rule, probe
from tests.runvault.records import identity, place, record

ID = "0123456789abcdef"


class Interrupt(BaseException):
    """What the test's handler raises: an interrupt, as KeyboardInterrupt is (no ordinary
    error, which a listing would take as the file's failure)."""


@pytest.fixture
def handler():
    """SIGUSR1's handler for the test: counts its runs and raises `raises` when set."""

    class Handler:
        raises = None
        runs = 0

        def __call__(self, signum, frame):
            self.runs += 1
            if self.raises is not None:
                raise self.raises

    installed = Handler()
    previous = signal.signal(signal.SIGUSR1, installed)
    yield installed
    signal.signal(signal.SIGUSR1, previous)


def tree(root):
    """{path below the root: bytes} of every file, the store's temporaries as "temporary"."""
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            key = "temporary" if name.startswith(".runvault-") else os.path.relpath(os.path.join(directory, name), root)
            with open(os.path.join(directory, name), "rb") as f:
                found[key] = f.read()
    return found


def descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def two_type_directories(root):
    place(root / "a" / "other_aaaaaaaaaaaaaaaa.json", record(component_name="other", simulation_id="aaaaaaaaaaaaaaaa"))
    place(root / "circuit" / f"wg_{ID}.json", record())


def an_earlier_result(root):
    probe.save_simulation_result(**identity(), result={"s21": [0.1]}, wavelengths=[1.55], execution_time_seconds=1.0)


def save():
    return probe.save_simulation_result(**identity(), result={"s21": [0.2] * 3000}, wavelengths=[1.55], execution_time_seconds=1.0)


def nothing(root):
    pass


NO_UNNAMED_FILES = (Rule("openat", "unnamed", errno.EOPNOTSUPP),)

# name: (what the root holds first, the call, rules of every run)
OPERATIONS = {
    "load": (two_type_directories, lambda: probe.load_simulation_result(ID), ()),
    "list": (two_type_directories, probe.list_simulation_results, ()),
    "delete": (two_type_directories, lambda: probe.delete_simulation_result(ID), ()),
    "clear": (two_type_directories, probe.clear_simulation_results, ()),
    "save over a result": (an_earlier_result, save, ()),
    "save over a result, a named temporary": (an_earlier_result, save, NO_UNNAMED_FILES),
    "save a new result, a new root": (nothing, save, ()),
    "save a new result, a named temporary": (nothing, save, NO_UNNAMED_FILES),
}


def outcome(call):
    """What a call returned (a record as its dump), or the class of what it raised."""
    try:
        got = call()
    except BaseException as error:  # noqa: B036 (an interrupt is an outcome here)
        return type(error)
    if isinstance(got, list):
        return [r.model_dump() for r in got]
    return got.model_dump() if hasattr(got, "model_dump") else got


# What a signal cannot interrupt (the ids), and what it interrupts but is never made again.
UNINTERRUPTED = ("geteuid", "getegid", "getgroups", "capget")
CLOSES = ("close", "closedir")
# What a file system may have done before it answered EINTR: the store looks (an fstatat)
# before it makes the call again. An exclusive create removes the name it may have made,
# and creates under another.
LOOKED_AT = ("linkat", "renameat", "unlinkat")


class Interrupting(Hook):
    """Records the calls and the root before each; signal SIGUSR1 interrupts call `step`
    (counting from 0; a close is interrupted without a signal, since it is never made again)."""

    def __init__(self, root, rules=(), step=None):
        super().__init__(rules, watch=lambda: self.before.append(tree(root)))
        self.before, self.step = [], step

    def __call__(self, call, what, detail):
        answer = super().__call__(call, what, detail)
        if len(self.calls) - 1 != self.step:
            return answer
        return errno.EINTR if call in CLOSES else -signal.SIGUSR1

    def steps(self):
        """(index, call, what) of the calls a signal can interrupt."""
        return [(step, call, what) for step, (call, what, _) in enumerate(self.calls) if call not in UNINTERRUPTED]


@pytest.fixture
def fresh_root(settings, tmp_path, monkeypatch):
    """A function that points the store at a new, empty root and returns it."""
    monkeypatch.setattr(probe, "datetime", FixedClock)
    made = []

    def make():
        made.append(tmp_path / f"root{len(made)}")
        settings.configure(simulations_dir=made[-1])
        return made[-1]

    return make


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_call_interrupted_at_any_step_is_made_again_once_the_handler_has_returned(fresh_root, handler, logs, operation):
    prepare, call, rules = OPERATIONS[operation]
    root = fresh_root()
    prepare(root)
    logs.clear()
    reference = Interrupting(root, rules)
    expected = (outcome(lambda: probe.probed(reference, call)), tree(root))
    assert not isinstance(expected[0], type) and reference.calls
    logged = [record.getMessage().replace(str(root), "ROOT") for record in logs.records]
    for step, interrupted, what in reference.steps():
        root = fresh_root()
        prepare(root)
        handler.runs = 0
        logs.clear()
        hook = Interrupting(root, rules, step)
        assert (outcome(lambda hook=hook: probe.probed(hook, call)), tree(root)) == expected, (step, interrupted, what)
        assert [record.getMessage().replace(str(root), "ROOT") for record in logs.records] == logged, step
        calls = [(name, about) for name, about, _ in hook.calls]
        if interrupted in CLOSES:  # never made again
            assert (handler.runs, len(calls)) == (0, len(reference.calls)), (step, interrupted, what)
        else:
            assert handler.runs == 1, (step, interrupted, what)
            if interrupted in LOOKED_AT:
                again = [("fstatat", calls[step + 1][1]), (interrupted, what)]
            elif (interrupted, what) == ("openat", "temporary"):
                again = [("unlinkat", "temporary"), (interrupted, what)]
            else:
                again = [(interrupted, what)]
            assert calls[step + 1 : step + 1 + len(again)] == again, (step, calls)
            assert len(calls) == len(reference.calls) + len(again), (step, calls)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_handler_that_raises_ends_the_call_with_its_exception_and_nothing_half_done(fresh_root, handler, operation):
    prepare, call, rules = OPERATIONS[operation]
    root = fresh_root()
    prepare(root)
    reference = Interrupting(root, rules)
    expected = outcome(lambda: probe.probed(reference, call))
    handler.raises = Interrupt
    open_before = descriptors()
    for step, interrupted, what in reference.steps():
        if interrupted in CLOSES:
            continue
        root = fresh_root()
        prepare(root)
        hook = Interrupting(root, rules, step)
        assert outcome(lambda hook=hook: probe.probed(hook, call)) is Interrupt, (step, interrupted, what)
        # What the root held when the signal came, less a temporary (which goes), and
        # nothing else: no part of a file, no temporary, no descriptor left open.
        at_the_signal = {name: data for name, data in hook.before[step].items() if name != "temporary"}
        assert tree(root) == at_the_signal, (step, interrupted, what)
        assert descriptors() == open_before, (step, interrupted, what)
        # Nothing kept: the same call, made again, gives what it gives uninterrupted.
        if not operation.startswith(("delete", "clear")):
            assert outcome(call) == expected, (step, interrupted, what)


def test_a_handler_that_raises_during_a_save_in_place_waits_for_the_whole_write(fresh_root, handler, denied):
    root = fresh_root()
    an_earlier_result(root)
    (path,) = (root / "circuit").iterdir()
    old = path.read_bytes()
    denied(root / "circuit", 0o555)  # no temporary there, no rename: in place
    reference = Interrupting(root)
    probe.probed(reference, save)
    new = path.read_bytes()
    assert new != old and os.listdir(root / "circuit") == [path.name]
    path.write_bytes(old)
    handler.raises = Interrupt
    steps = [step for step, call, _ in reference.steps() if call not in CLOSES]
    assert any(reference.calls[step][0] == "write" for step in steps)
    for step in steps:
        hook = Interrupting(root, (), step)
        assert outcome(lambda hook=hook: probe.probed(hook, save)) is Interrupt, step
        # Interrupted before its first byte was written over, it holds the old bytes; after,
        # the new ones, whole.
        written = any(call == "write" and what == "result" for call, what, _ in hook.calls[:step])
        assert path.read_bytes() == (new if written else old), (step, reference.calls[step])
        path.write_bytes(old)


# The scans: a signal that arrives while a type directory is read (the call goes on) is
# handled before the next type directory is opened. The root holds three type directories
# without results; the signal comes at the open of the first of them (the root's listing is
# the first directory opened, and a clear lists before it removes stale temporaries).
SCANS = {
    "find": (lambda: probe.load_simulation_result(ID), 2, None),
    "list": (probe.list_simulation_results, 2, []),
    "clear's stale temporaries": (probe.clear_simulation_results, 6, 0),
}


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("raises", [None, Interrupt], ids=["the handler returns", "the handler raises"])
def test_a_signal_during_a_scan_is_handled_between_two_type_directories(fresh_root, handler, scan, raises):
    call, nth, found = SCANS[scan]
    root = fresh_root()
    for name in ("a", "b", "c"):
        (root / name).mkdir(parents=True)
    handler.raises = raises
    hook = Hook([Rule("openat", "directory", ("signal", signal.SIGUSR1), nth=nth)])
    assert outcome(lambda hook=hook: probe.probed(hook, call)) == (Interrupt if raises else found)
    assert handler.runs == 1
    opened = sum(1 for name, what, _ in hook.calls if (name, what) == ("openat", "directory"))
    assert opened == (nth if raises else hook.seen[("openat", "directory")])
    if raises is None:
        assert opened > nth  # the scan went on past the signal's directory


def test_an_ordinary_error_of_a_handler_is_a_files_failure_in_a_listing_and_the_scans_error_otherwise(fresh_root, handler, logs):
    root = fresh_root()
    two_type_directories(root)
    handler.raises = RuntimeError
    # During the read of one file: that file is skipped with the warning, as the error of
    # its read would be.
    hook = Hook([Rule("read", "result", -signal.SIGUSR1, nth=1)])
    listed = probe.probed(hook, probe.list_simulation_results)
    assert len(listed) == 1 and handler.runs == 1
    assert [r.getMessage().split(":")[0] for r in logs.records] == ["Failed to parse simulation file"]
    # During the root's listing: the listing's own step, which raises.
    hook = Hook([Rule("readdir", "directory", -signal.SIGUSR1, nth=1)])
    with pytest.raises(RuntimeError):
        probe.probed(hook, probe.list_simulation_results)


def test_an_interrupted_pause_before_a_name_is_looked_up_again_sleeps_the_rest_or_ends_with_the_handlers_error(fresh_root, handler):
    root = fresh_root()
    two_type_directories(root)
    stale_once = Rule("openat", "result", errno.ESTALE, nth=1)
    hook = Hook([stale_once, Rule("nanosleep", "pause", -signal.SIGUSR1, nth=1)])
    assert probe.probed(hook, lambda: probe.load_simulation_result(ID)) == record()
    assert handler.runs == 1 and hook.pauses() == [1.0, 1.0]  # the pause, then its rest
    handler.raises = Interrupt
    hook = Hook([stale_once, Rule("nanosleep", "pause", -signal.SIGUSR1, nth=1)])
    assert outcome(lambda: probe.probed(hook, lambda: probe.load_simulation_result(ID))) is Interrupt
    assert hook.names()[-1] == "nanosleep pause"


# ---- for real: a hung file --------------------------------------------------------------

# A fresh interpreter (the signal goes to its one thread) that loads or lists a root whose
# result is a FIFO; SIGUSR1's handler writes "handled" and returns. It prints what the call
# gave or raised.
BLOCKED = """
import json, logging, os, pathlib, signal, sys
from korvane import settings
from korvane.core import runvault

settings.configure(simulations_dir=pathlib.Path(sys.argv[1]))
warnings = []
catch = logging.Handler(logging.WARNING)
catch.emit = lambda record: warnings.append(record.getMessage())
logging.getLogger("korvane").addHandler(catch)
signal.signal(signal.SIGUSR1, lambda signum, frame: os.write(1, b"handled\\n"))
# As at a terminal: a parent that runs in the background (a shell without job control) hands
# SIGINT down ignored, and the interpreter then leaves it so.
signal.signal(signal.SIGINT, signal.default_int_handler)
print("calling", flush=True)
try:
    if sys.argv[2] == "load":
        loaded = runvault.load_simulation_result(sys.argv[3])
        got = None if loaded is None else loaded.model_dump(mode="json")
    else:
        got = [r.model_dump(mode="json") for r in runvault.list_simulation_results()]
except BaseException as error:
    got = type(error).__name__
print(json.dumps({"got": got, "warnings": warnings}), flush=True)
"""


def waits_in(pid, where):
    """Until the kernel shows the process waiting in the FIFO's open or in a read of it."""
    wanted = "wait_for_partner" if where == "open" else "pipe_read"
    deadline = time.monotonic() + seconds(60)
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/wchan") as f:
            shown = f.read()
        if wanted in shown:
            return
        if shown == "0" and time.monotonic() > deadline - seconds(55):
            pytest.skip("the kernel does not show where a process waits (/proc/PID/wchan reads 0)")
        time.sleep(0.002)
    pytest.fail(f"the call never waited in the FIFO's {where} (wchan: {shown})")


@pytest.fixture
def hung_result(root):
    """A FIFO at root/circuit/wg_<ID>.json and a function that starts the call on it in a
    fresh interpreter; yields (fifo, start). Every process started is ended after."""
    fifo = root / "circuit" / f"wg_{ID}.json"
    fifo.parent.mkdir(parents=True)
    os.mkfifo(fifo)
    started = []

    def start(call):
        child = forkserver.spawn(BLOCKED, root, call, ID, cwd=REPO)
        started.append(child)
        assert child.stdout.readline() == "calling\n"
        return child

    yield fifo, start
    for child in started:
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdout.close()


def writer_of(fifo):
    """The FIFO's writing end, blocking until the reader has opened it."""
    return os.open(fifo, os.O_WRONLY)


def release(fifo, writer):
    """Ends what still waits on the FIFO: its writer closes (opened first where the reader
    waits in the open)."""
    if writer is None:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:  # no reader left
            if error.errno != errno.ENXIO:
                raise
            return
    os.close(writer)


@pytest.mark.parametrize("where", ["open", "read"], ids=["waiting in the open", "waiting in a read"])
@pytest.mark.parametrize("call", ["load", "list"])
def test_sigint_ends_a_load_or_a_listing_waiting_on_a_hung_file_with_keyboard_interrupt(hung_result, call, where):
    fifo, start = hung_result
    child = start(call)
    writer = writer_of(fifo) if where == "read" else None  # a writer that never writes
    try:
        waits_in(child.pid, where)
        child.send_signal(signal.SIGINT)
        # Before, a read went on waiting; only the writer's end (here, after a while) ended it.
        ended = child.stdout.readline() if _ready(child, seconds(30)) else None
    finally:
        release(fifo, writer)
    assert ended is not None and json.loads(ended)["got"] == "KeyboardInterrupt"


def _ready(child, timeout):
    import select

    return bool(select.select([child.stdout], [], [], timeout)[0])


@pytest.mark.parametrize("where", ["open", "read"], ids=["waiting in the open", "waiting in a read"])
@pytest.mark.parametrize("call", ["load", "list"])
def test_a_signal_whose_handler_returns_leaves_the_call_waiting_until_the_record_comes(hung_result, call, where):
    fifo, start = hung_result
    content = orjson.dumps(record().model_dump(), option=orjson.OPT_INDENT_2)
    child = start(call)
    writer = None
    try:
        if where == "read":
            writer = writer_of(fifo)
            os.write(writer, content[: len(content) // 2])
        waits_in(child.pid, where)
        child.send_signal(signal.SIGUSR1)
        assert child.stdout.readline() == "handled\n"
        waits_in(child.pid, where)  # waiting again, where it was
        if writer is None:
            writer = writer_of(fifo)
            os.write(writer, content)
        else:
            os.write(writer, content[len(content) // 2 :])
    finally:
        release(fifo, writer)
    got = json.loads(child.stdout.readline())
    expected = record().model_dump(mode="json")
    assert got == {"got": expected if call == "load" else [expected], "warnings": []}


# ---- calls that a file system did before it answered EINTR -------------------------------


@pytest.mark.parametrize("call", ["delete", "clear"])
def test_an_unlink_done_before_it_answered_eintr_counts_as_a_removal(fresh_root, handler, logs, call):
    # A FUSE or network file system can remove the file and still answer EINTR: made again,
    # the unlink would meet ENOENT, and the removal would be reported as not this call's.
    root = fresh_root()
    two_type_directories(root)
    hook = Hook([Rule("unlinkat", "result", ("after", signal.SIGUSR1))])
    got = probe.probed(hook, lambda: probe.delete_simulation_result(ID) if call == "delete" else probe.clear_simulation_results())
    assert got == (True if call == "delete" else 2) and handler.runs == (1 if call == "delete" else 2)
    assert sorted(tree(root)) == (["a/other_aaaaaaaaaaaaaaaa.json"] if call == "delete" else [])
    assert hook.names().count("unlinkat result") == handler.runs  # none made again
