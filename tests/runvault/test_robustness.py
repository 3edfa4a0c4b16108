"""The store under load: references and memory over many calls, concurrent processes,
a killed writer and a write that fails."""

import errno
import json
import os
import pathlib
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import orjson
import pytest

from korvane.core import runvault
from korvane.models import SimulationHyperparameters, StoredSimulationResult
from tests import forkserver
from tests.helpers import SANITIZER_RUNTIME, run_python, seconds

# Defines `identity` (fresh, non-interned objects) and points the store at `root`.
PRELUDE = """
import json, os, pathlib, sys
from korvane import settings
from korvane.core import runvault as rv
from korvane.models import SimulationHyperparameters

root = pathlib.Path({root!r})
settings.configure(simulations_dir=root)

def text(s):
    return "".join(list(s))  # a str of its own, not shared with the code's constants

def identity(k=0):
    return dict(component_name=text(f"comp{{k}}"), factory_name=text("straight"),
                component_settings={{"width": 0.5, "k": k}}, model_parameters={{}},
                hyperparameters=SimulationHyperparameters(), simulation_type=text("circuit"))
"""


def script(root, body):
    return textwrap.dedent(PRELUDE.format(root=str(root))) + textwrap.dedent(body)


LEAK_CHECK = """
import gc, tracemalloc

from tests.helpers import FixedClock

rv.datetime = FixedClock

ident = identity()
result, wavelengths = {"s21": [1.0, 0.5]}, [1.55]
saved = rv.save_simulation_result(**ident, result=result, wavelengths=wavelengths, execution_time_seconds=1.0)
sid = saved.simulation_id
missing, bad_id = text("0" * 16), text("badbadbadbadbad0")
(root / "damaged").mkdir()
(root / "damaged" / f"x_{bad_id}.json").write_bytes(b"{nope")
outside = text("../elsewhere")
other = dict(ident, simulation_type=text("other"))
broken = dict(ident, component_settings={"s": {1}})

def absent_file(name):
    path = root / "circuit" / name
    path.write_bytes(b"{}")

def swallow(call):
    def run():
        try:
            call()
        except Exception:
            pass
    return run

cases = {
    "_compute_simulation_id": [lambda: rv._compute_simulation_id(**ident),
                               swallow(lambda: rv._compute_simulation_id(**broken))],
    "_get_simulation_file_path": [lambda: rv._get_simulation_file_path(ident["simulation_type"], ident["component_name"], sid),
                                  swallow(lambda: rv._get_simulation_file_path(outside, ident["component_name"], sid))],
    "_find_simulation_file": [lambda: rv._find_simulation_file(sid), lambda: rv._find_simulation_file(missing),
                              swallow(lambda: rv._find_simulation_file(None))],
    "save_simulation_result": [
        lambda: rv.save_simulation_result(**ident, result=result, wavelengths=wavelengths, execution_time_seconds=1.0),
        swallow(lambda: rv.save_simulation_result(**ident, result={"s": {1}}, wavelengths=wavelengths,
                                                  execution_time_seconds=1.0))],
    "load_simulation_result": [lambda: rv.load_simulation_result(sid), lambda: rv.load_simulation_result(missing),
                               swallow(lambda: rv.load_simulation_result(bad_id))],
    "find_simulation_result": [lambda: rv.find_simulation_result(**ident), lambda: rv.find_simulation_result(**other),
                               swallow(lambda: rv.find_simulation_result(**broken))],
    "_matches_filters": [lambda: rv._matches_filters(saved, ident["component_name"], None, None, None),
                         lambda: rv._matches_filters(saved, missing, None, None, None),
                         swallow(lambda: rv._matches_filters(saved, 1, None, None, None))],
    "list_simulation_results": [lambda: rv.list_simulation_results(),  # with the damaged file's warning
                                lambda: rv.list_simulation_results(component_name=missing),
                                swallow(lambda: rv.list_simulation_results(simulation_type=outside))],
    "delete_simulation_result": [lambda: (absent_file(f"y_{missing}.json"), rv.delete_simulation_result(missing)),
                                 lambda: rv.delete_simulation_result(missing),
                                 swallow(lambda: rv.delete_simulation_result(1))],
    "clear_simulation_results": [lambda: (absent_file(f"y_{missing}.json"),
                                          rv.clear_simulation_results(component_name=text("absent"))),
                                 lambda: rv.clear_simulation_results(pdk_name=missing),
                                 swallow(lambda: rv.clear_simulation_results(simulation_type=outside))],
}
watched = [*ident.values(), result, wavelengths, saved, sid, missing, bad_id, outside]

def measure(calls, rounds):
    for _ in range(rounds):
        for call in calls:
            call()

# Left out: pathlib interns the parts of every path it parses, and the interpreter's
# intern table grows in steps of its own; and tracemalloc's own snapshots.
untraced = [tracemalloc.Filter(False, "*/pathlib*"), tracemalloc.Filter(False, tracemalloc.__file__)]

def traced():
    gc.collect()
    snapshot = tracemalloc.take_snapshot().filter_traces(untraced)
    return sum(stat.size for stat in snapshot.statistics("filename"))

tracemalloc.start()
traced()  # the first snapshot filter compiles and caches its patterns
tracemalloc.stop()
report = {}
for name, calls in cases.items():
    measure(calls, 150)  # warm the caches of the host and the interpreter
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    measure(calls, 20)
    start = traced()
    measure(calls, 250)
    growth = traced() - start
    tracemalloc.stop()
    report[name] = {"refs": refs == [sys.getrefcount(o) for o in watched], "growth": growth}
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def leak_report(tmp_path_factory):
    return run_python(script(tmp_path_factory.mktemp("leaks") / "simulations", LEAK_CHECK))


@pytest.mark.parametrize(
    "name",
    [
        "_compute_simulation_id",
        "_get_simulation_file_path",
        "_find_simulation_file",
        "save_simulation_result",
        "load_simulation_result",
        "find_simulation_result",
        "_matches_filters",
        "list_simulation_results",
        "delete_simulation_result",
        "clear_simulation_results",
    ],
)
def test_many_calls_keep_reference_counts_and_memory_flat(leak_report, name):
    # Hits, misses and errors, 250 rounds each: a leak of even one small object per call
    # would add more than the bound.
    assert leak_report[name]["refs"] is True
    assert leak_report[name]["growth"] < 4096, leak_report[name]


WRITER = """
import random
rng = random.Random(int(sys.argv[1]))
saves = 0
deadline = __import__("time").monotonic() + float(sys.argv[2])
while True:  # once at least, also where the window passes without a processor for it
    k = rng.randrange(4)
    size = rng.randrange(1, 30000)  # up to ~0.7 MB of JSON: a torn write would show
    rv.save_simulation_result(**identity(k), result={"samples": [rng.random() for _ in range(size)]},
                              wavelengths=[1.55], execution_time_seconds=float(size))
    saves += 1
    if __import__("time").monotonic() >= deadline:
        break
print(json.dumps(saves))
"""

READER = """
import logging, time
warnings = []

class Catch(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())

logging.getLogger("korvane").addHandler(Catch(logging.WARNING))
ids = [rv._compute_simulation_id(**identity(k)) for k in range(4)]
lists = loads = records = 0
errors = []
deadline = time.monotonic() + float(sys.argv[2])
while True:  # once at least, as the writer
    records += len(rv.list_simulation_results())
    lists += 1
    for simulation_id in ids:
        try:
            loads += rv.load_simulation_result(simulation_id) is not None
        except Exception as error:
            errors.append(repr(error)[:200])
    if time.monotonic() >= deadline:
        break
print(json.dumps({"lists": lists, "records": records, "loads": loads, "warnings": warnings[:5], "errors": errors[:5]}))
"""


# The process groups that spawn() started in the running test.
_spawned = []


@pytest.fixture(autouse=True)
def _end_spawned_processes():
    """Whatever a test started ends with it, its children included, also when the test
    failed or a process hung."""
    yield
    while _spawned:
        process = _spawned.pop()
        try:  # the group outlives its leader while a child of it runs
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.communicate()


def spawn(code, *args):
    """The script in an interpreter of its own (forked, the store not yet imported), in a
    process group of its own (which the test's teardown ends)."""
    process = forkserver.spawn(code, *args)
    _spawned.append(process)
    return process


# One process saves and deletes a result over and over while another loads and finds it:
# each answer is the record or None, never the error of a file that went meanwhile. The
# reader goes on for the window and until it has met a record (on a busy machine its first
# may come late), then tells the deleter to stop.
SAVE_AND_DELETE = """
import time
stop, deadline, rounds = pathlib.Path(sys.argv[1]), time.monotonic() + float(sys.argv[2]), 0
while not stop.exists() and time.monotonic() < deadline:
    saved = rv.save_simulation_result(**identity(), result={}, wavelengths=[1.55], execution_time_seconds=1.0)
    if rounds % 10 == 0:  # there for a moment now and then: on a fast disk a reader may not meet it otherwise
        time.sleep(0.001)
    assert rv.delete_simulation_result(saved.simulation_id)
    rounds += 1
print(json.dumps(rounds))
"""
LOAD_AND_FIND = """
import collections, logging, time
logging.getLogger("korvane").setLevel(logging.ERROR)  # "Simulation file not found" would flood
simulation_id = rv._compute_simulation_id(**identity())
stop, window, longest = pathlib.Path(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
started, answers = time.monotonic(), collections.Counter()
while time.monotonic() - started < longest and (time.monotonic() - started < window or not answers["record"]):
    for call in (lambda: rv.load_simulation_result(simulation_id), lambda: rv.find_simulation_result(**identity())):
        try:
            answers["none" if call() is None else "record"] += 1
        except Exception as error:
            answers[type(error).__name__] += 1
stop.touch()
print(json.dumps(answers))
"""


def test_a_load_or_find_of_a_result_deleted_meanwhile_finds_nothing(root, tmp_path):
    stop, window, longest = tmp_path / "stop", seconds(2.0), seconds(60.0)
    deleter = spawn(script(root, SAVE_AND_DELETE), stop, longest)
    reader = spawn(script(root, LOAD_AND_FIND), stop, window, longest)
    rounds, answers = forkserver.finish(deleter), forkserver.finish(reader)
    assert rounds > 0 and set(answers) <= {"none", "record"} and answers.get("record", 0) > 0, answers


def assert_complete_result_files(type_dir):
    """Every result file holds one complete record; returns the names of the others."""
    others = []
    for name in os.listdir(type_dir):
        if not name.endswith(".json"):
            others.append(name)
            continue
        content = (type_dir / name).read_bytes()
        stored = StoredSimulationResult.model_validate(orjson.loads(content))
        assert content == orjson.dumps(stored.model_dump(), option=orjson.OPT_INDENT_2)
        assert name == f"{stored.component_name}_{stored.simulation_id}.json"
    return others


def test_concurrent_writers_never_show_readers_a_partial_file(root):
    window = seconds(2.0)
    # The four results are there before the window opens, so that every load in it meets
    # a file that the writers replace (on a machine whose disk is busy, a writer's first
    # save may take longer than the window to sync).
    forkserver.run(
        script(
            root,
            """
        for k in range(4):
            rv.save_simulation_result(**identity(k), result={"samples": []}, wavelengths=[1.55], execution_time_seconds=0.0)
        print(json.dumps(None))
    """,
        )
    )
    writers = [spawn(script(root, WRITER), seed, window) for seed in range(3)]
    readers = [spawn(script(root, READER), 0, window) for _ in range(2)]
    saves = [forkserver.finish(w) for w in writers]
    seen = [forkserver.finish(r) for r in readers]
    assert all(s > 0 for s in saves)
    for reader in seen:
        assert reader["warnings"] == [] and reader["errors"] == []
        assert reader["lists"] > 0 and reader["loads"] > 0
    assert assert_complete_result_files(root / "circuit") == []  # no temporary file left
    assert len(os.listdir(root / "circuit")) == 4


def test_a_writer_killed_mid_save_leaves_old_or_new_bytes(root):
    root.mkdir()
    for attempt in range(4):
        writer = spawn(script(root, WRITER), attempt, seconds(60))
        deadline = time.monotonic() + seconds(30)
        while not (root / "circuit").is_dir() or len(os.listdir(root / "circuit")) < 2:
            assert writer.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(0.05 + 0.07 * attempt)
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        # A temporary file of the killed save may remain; it is never taken for a result.
        for name in assert_complete_result_files(root / "circuit"):
            assert name.startswith(".") and not name.endswith(".json")


def test_a_write_beyond_the_file_size_limit_raises_and_keeps_the_earlier_file(root):
    code = script(
        root,
        """
        import resource
        ident = identity()
        first = rv.save_simulation_result(**ident, result={}, wavelengths=[1.55], execution_time_seconds=1.0)
        path = root / "circuit" / f"{first.component_name}_{first.simulation_id}.json"
        before = path.read_bytes()
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            rv.save_simulation_result(**ident, result={"samples": list(range(100000))}, wavelengths=[1.55],
                                      execution_time_seconds=2.0)
            raised = None
        except OSError as error:
            raised = [type(error).__name__, error.errno, error.filename == str(path)]
        print(json.dumps([raised, path.read_bytes() == before, os.listdir(path.parent) == [path.name]]))
    """,
    )
    assert forkserver.run(code) == [["OSError", 27, True], True, True]  # EFBIG


# The ways a save writes, as the kernel answers them (each failure point of the save is a
# row of tests/runvault/test_save_steps.py; these check that the kernel's answers meet it).
# Where the system has unnamed files (O_TMPFILE), the file has no name until its content
# is complete and synced: linkat names it through its descriptor (Linux 6.10 on) or else
# through /proc/self/fd. Elsewhere the temporary file is named from the start. The
# writer's process makes the kernel answer as an older one, another file system or a
# container does: a seccomp filter (x86-64) refuses O_TMPFILE with EOPNOTSUPP, the link
# through the descriptor with ENOENT, or faccessat2 with EPERM (a container runtime's
# policy that does not know it, where the C library's faccessat asks it first); /proc is
# hidden in a mount namespace of its own (which needs CAP_SYS_ADMIN and a "/" that is a
# mount point).
WRITING = """
import ctypes, errno, platform, struct

libc = ctypes.CDLL(None, use_errno=True)
MS_REC, MS_PRIVATE = 0x4000, 0x40000
AT_FDCWD, AT_EMPTY_PATH = -100, 0x1000

from tests.helpers import FixedClock

rv.datetime = FixedClock

def refuse(rules):
    # rules: (system call number, offset of its flags argument, flag, errno)
    ld, jeq, jset, ret = 0x20, 0x15, 0x45, 0x06
    allow = 0x7FFF0000
    program = [(ld, 0, 0, 4), (jeq, 1, 0, 0xC000003E), (ret, 0, 0, allow), (ld, 0, 0, 0)]  # x86-64 only
    for number, offset, flag, error in rules:
        program += [(jeq, 0, 3, number), (ld, 0, 0, offset), (jset, 0, 1, flag), (ret, 0, 0, 0x00050000 | error),
                    (ld, 0, 0, 0)]
    program.append((ret, 0, 0, allow))
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in program))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    assert libc.prctl(38, 1, 0, 0, 0) == 0  # PR_SET_NO_NEW_PRIVS
    assert libc.prctl(22, 2, ctypes.byref(Program(len(program), ctypes.addressof(code))), 0, 0) == 0

REFUSE_O_TMPFILE = (257, 32, os.O_TMPFILE & ~os.O_DIRECTORY, errno.EOPNOTSUPP)  # openat(dirfd, path, flags)
REFUSE_EMPTY_PATH = (265, 48, AT_EMPTY_PATH, errno.ENOENT)  # linkat(olddirfd, old, newdirfd, new, flags)
REFUSE_FACCESSAT2 = (439, 32, os.W_OK, errno.EPERM)  # faccessat2(dirfd, path, mode, flags)
AT_EACCESS = 0x200

def answers():
    # What the kernel answers the open of an unnamed file and its link through the
    # descriptor: None, or the errno.
    try:
        fd = os.open(root.parent, os.O_TMPFILE | os.O_WRONLY)
    except OSError as error:
        return [error.errno, None]
    probe = root.parent / "probe"
    try:
        return [None, None if libc.linkat(fd, b"", AT_FDCWD, os.fsencode(probe), AT_EMPTY_PATH) == 0
                else ctypes.get_errno()]
    finally:
        os.close(fd)
        if os.path.lexists(probe):
            os.unlink(probe)

def mount(source, target, kind, flags, options=None):
    if libc.mount(source, os.fsencode(target), kind, flags, options) != 0:
        raise OSError(ctypes.get_errno(), "mount", str(target))

def own_mounts():
    # A mount namespace of this process's own, nothing in it propagating anywhere else
    # (where "/" is no mount point, as in a chroot, this is not tried).
    try:
        os.unshare(os.CLONE_NEWNS)
        mount(b"none", "/", None, MS_REC | MS_PRIVATE)
    except OSError as error:
        return f"no mount namespace of its own: {error}"
    return None

def set_up(mode, small_root=False):
    # None, or why the mode cannot be had here.
    rules = {"through /proc": [REFUSE_EMPTY_PATH], "no O_TMPFILE": [REFUSE_O_TMPFILE],
             "neither link": [REFUSE_EMPTY_PATH], "no faccessat2": [REFUSE_FACCESSAT2]}.get(mode, [])
    if rules and platform.machine() != "x86_64":
        return "the seccomp filter is written for x86-64"
    if mode == "neither link" or small_root:
        reason = own_mounts()
        if reason:
            return reason
    if small_root:
        root.mkdir(exist_ok=True)
        mount(b"none", root, b"tmpfs", 0, b"size=256k")
    if rules:
        refuse(rules)
    if mode == "neither link":
        mount(b"none", "/proc", b"tmpfs", 0, b"size=4k")
        assert not os.path.exists("/proc/self")
    expected = {"no O_TMPFILE": [errno.EOPNOTSUPP, None]}.get(mode, [None, errno.ENOENT if REFUSE_EMPTY_PATH in rules else None])
    if answers() != expected:
        return f"the kernel answers {answers()} to an unnamed file's open and link, not {expected}"
    if REFUSE_FACCESSAT2 in rules and (libc.faccessat(AT_FDCWD, b"/", os.W_OK, AT_EACCESS), ctypes.get_errno()) != (-1, errno.EPERM):
        return "faccessat does not answer EPERM under the filter (a C library that does not ask faccessat2 first)"
    return None

def start(mode, **options):
    reason = set_up(mode, **options)
    if reason:
        print(json.dumps({"unavailable": reason}), flush=True)
        sys.exit(0)
"""

MODES = ["unnamed file", "through /proc", "no O_TMPFILE", "neither link", "no faccessat2"]

# Saves a 9 MB result over and over, after one whole save whose size it prints.
SAVING_FOREVER = """
payload = {"samples": [k * 0.25 for k in range(600000)]}  # about 9 MB of JSON

def save():
    return rv.save_simulation_result(**identity(), result=payload, wavelengths=[1.55], execution_time_seconds=1.0)

saved = save()
path = root / "circuit" / f"{saved.component_name}_{saved.simulation_id}.json"
print(json.dumps({"size": path.stat().st_size}), flush=True)
while True:
    save()
"""
KILLED_WRITER = "\nstart(sys.argv[1])" + SAVING_FOREVER


# How often a test looks at a writer it waits to catch in the act: a save of the writer's
# 9 MB takes milliseconds in each step, and a test that looked without a pause would take
# a processor from the writer (and from the rest of a busy machine).
POLL = 0.0005


def file_being_written(pid, type_dir, size):
    """Whether the process holds open a file in type_dir that has fewer than `size` bytes."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        link = f"/proc/{pid}/fd/{fd}"
        try:
            if os.readlink(link).startswith(f"{type_dir}/") and os.stat(link).st_size < size:
                return True
        except FileNotFoundError:  # closed meanwhile
            continue
    return False


def unavailable(process, first):
    if "unavailable" in first:
        process.communicate(timeout=seconds(60))
        pytest.skip(first["unavailable"])


# Where neither link can be made, the unnamed file is written in vain before the named one,
# and a kill may land in either: that way is left out here.
@pytest.mark.parametrize("mode, left", [("unnamed file", "nothing"), ("through /proc", "nothing"), ("no O_TMPFILE", "part-written temporary")])
def test_a_writer_killed_while_it_writes_leaves_a_temporary_only_where_it_was_named(root, mode, left):
    root.mkdir()
    type_dir = root / "circuit"
    outcomes = []
    for _ in range(12):
        writer = spawn(script(root, WRITING + KILLED_WRITER), mode)
        first = json.loads(writer.stdout.readline())
        unavailable(writer, first)
        deadline = time.monotonic() + seconds(60)
        while not file_being_written(writer.pid, type_dir, first["size"]):
            assert writer.poll() is None and time.monotonic() < deadline, writer.communicate()
            time.sleep(POLL)
        writer.kill()
        writer.communicate(timeout=seconds(60))
        others = assert_complete_result_files(type_dir)
        sizes = [(type_dir / name).stat().st_size for name in others]
        if len(others) == 1 and sizes[0] == first["size"]:
            (type_dir / others[0]).unlink()  # killed after the write, before the rename: not this test's case
            continue
        if others:
            assert [len(others), bool(re.fullmatch(rf"\.runvault-{writer.pid}-[0-9a-f]+-[0-9a-f]+\.tmp", others[0]))] == [1, True]
        outcomes.append("part-written temporary" if others else "nothing")
        # A clear removes the killed writer's temporary once it is stale, not before.
        runvault.clear_simulation_results()
        assert assert_complete_result_files(type_dir) == others
        for name in others:
            then = time.time() - 24 * 60 * 60 - 60
            os.utime(type_dir / name, (then, then))
        runvault.clear_simulation_results()
        assert assert_complete_result_files(type_dir) == []
        if len(outcomes) == 3:
            break
    assert outcomes == [left] * 3


# The system call a process is blocked in, as /proc/PID/syscall names it.
FDATASYNC = {"x86_64": 75, "aarch64": 83}


def blocked_in(pid):
    try:
        with open(f"/proc/{pid}/syscall") as file:
            first = file.read().split(maxsplit=1)[0]
    except (FileNotFoundError, IndexError):
        return None
    return int(first) if first.isdigit() else None


def test_a_writer_killed_while_it_syncs_leaves_a_temporary_only_where_it_was_named(root):
    # Every save syncs before the file takes a name: a save over an earlier result killed
    # in its fdatasync leaves only that result where the file has no name yet, and its
    # complete temporary where the file system has no unnamed files. A kill counts where
    # the writer is still in fdatasync after the signal was sent (it then dies as the call
    # returns); one that may have landed after the call is not this test's case.
    if platform.machine() not in FDATASYNC:
        pytest.skip(f"the number of fdatasync on {platform.machine()} is not known here")
    root.mkdir()
    type_dir = root / "circuit"
    left = []
    for _ in range(20):
        writer = spawn(script(root, SAVING_FOREVER))
        try:
            first = json.loads(writer.stdout.readline())
            deadline = time.monotonic() + seconds(10)
            while blocked_in(writer.pid) != FDATASYNC[platform.machine()]:
                if time.monotonic() > deadline:
                    pytest.skip("the writer was never seen in fdatasync (a file system that syncs at once)")
                time.sleep(POLL)
            writer.kill()
            in_sync = blocked_in(writer.pid) == FDATASYNC[platform.machine()]
        finally:
            writer.kill()
            writer.communicate(timeout=seconds(60))
        others = assert_complete_result_files(type_dir)
        if in_sync:
            left.append([(type_dir / name).stat().st_size for name in others])
        for name in others:
            (type_dir / name).unlink()
        if len(left) == 5:
            break
    if not left:
        pytest.skip("no kill landed while the writer was in fdatasync (a sync that a kill interrupts)")
    assert left == ([[]] if has_unnamed_files(type_dir) else [[first["size"]]]) * len(left)


def has_unnamed_files(directory):
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY))
        return True
    except OSError as error:
        if error.errno != errno.EOPNOTSUPP:
            raise
        return False


MOVING_DIRECTORY = """
import collections, time
start(sys.argv[1])
print(json.dumps({"started": True}), flush=True)
saves, errors = 0, collections.Counter()
deadline = time.monotonic() + float(sys.argv[2])
while True:  # once at least, also where the window passes without a processor for it
    try:
        rv.save_simulation_result(**identity(saves % 8), result={"n": saves}, wavelengths=[1.55],
                                  execution_time_seconds=1.0)
    except OSError as error:
        errors[error.errno] += 1
    saves += 1
    if time.monotonic() >= deadline:
        break
print(json.dumps({"saves": saves, "errors": errors}))
"""


@pytest.mark.parametrize("mode", MODES)
def test_a_type_directory_moved_or_swapped_for_a_link_during_saves_keeps_no_temporary(tmp_path, root, mode):
    root.mkdir()
    type_dir, elsewhere = root / "circuit", tmp_path / "elsewhere"
    elsewhere.mkdir()
    writer = spawn(script(root, WRITING + MOVING_DIRECTORY), mode, 0.6)
    first = json.loads(writer.stdout.readline())
    unavailable(writer, first)
    deadline, moves = time.monotonic() + 0.4, 0
    while time.monotonic() < deadline:
        # `mv circuit circuit.old`, then, every other time, a link where it was.
        if type_dir.is_symlink():
            type_dir.unlink()
        elif type_dir.exists():
            type_dir.rename(root / f"circuit.old{moves}")
            moves += 1
            if moves % 2:
                target = elsewhere / str(moves)
                target.mkdir()
                try:
                    type_dir.symlink_to(target)
                except FileExistsError:  # the writer made the directory again first
                    pass
        time.sleep(0.002)
    report = json.loads(writer.communicate(timeout=60)[0].strip().splitlines()[-1])
    assert writer.returncode == 0 and report["saves"] > 0 and moves > 0
    left = [os.path.join(d, name) for top in (root, elsewhere) for d, _, names in os.walk(top) for name in names if not name.endswith(".json")]
    assert left == []
    for top in (root, elsewhere):
        for d in os.listdir(top):
            if not (top / d).is_symlink():
                assert assert_complete_result_files(top / d) == []


SYNCS = """
start(sys.argv[1])
def save(k, n):
    rv.save_simulation_result(**identity(k), result={"n": n}, wavelengths=[1.55], execution_time_seconds=1.0)
os.umask(0o022)  # marks in the trace
save(0, 0)  # a new result
os.umask(0o022)
save(0, 1)  # over the earlier one
os.umask(0o022)
save(1, 0)  # another new one
os.umask(0o022)
print(json.dumps({"saved": True}))
"""


@pytest.mark.parametrize("mode", MODES)
def test_every_save_syncs_its_bytes_before_they_take_a_name(tmp_path, root, mode):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    trace = tmp_path / "trace"
    code = script(root, WRITING + SYNCS).replace("sys.argv[1]", repr(mode))
    calls = "fsync,fdatasync,sync_file_range,syncfs,sync,link,linkat,rename,renameat,renameat2,umask"
    result = subprocess.run(
        ["strace", "-f", "-qq", "-o", str(trace), "-e", f"trace={calls}", sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    assert result.returncode == 0, result.stderr
    if "unavailable" in result.stdout:
        pytest.skip(json.loads(result.stdout.strip().splitlines()[-1])["unavailable"])
    # Each save between two marks: (call, whether it succeeded).
    saves, current = [], None
    for line in trace.read_text().splitlines():
        match = re.match(r"\d+\s+(\w+)\(.*\)\s+= (-?\d+)", line)
        if not match:
            continue
        call, succeeded = match.group(1).replace("renameat2", "renameat"), match.group(2) != "-1"
        if call == "umask":
            current = []
            saves.append(current)
        elif current is not None:
            current.append([call, succeeded])
    assert len(saves) == 4 and saves[-1] == [], saves
    named = {
        "unnamed file": [[["fdatasync", True], ["linkat", True]], [["fdatasync", True], ["linkat", True], ["renameat", True]]],
        "through /proc": [
            [["fdatasync", True], ["linkat", False], ["linkat", True]],
            [["fdatasync", True], ["linkat", False], ["linkat", True], ["renameat", True]],
        ],
        "no O_TMPFILE": [[["fdatasync", True], ["renameat", True]]] * 2,
        # The unnamed file is written and synced in vain before the named temporary.
        "neither link": [[["fdatasync", True], ["linkat", False], ["linkat", False], ["fdatasync", True], ["renameat", True]]] * 2,
    }
    new, over = named.get(mode, named["unnamed file"])
    assert saves[:3] == [new, over, new]


WRITE_PATHS = """
import resource
# Unless the file system lets this process past a file's mode: root with CAP_DAC_OVERRIDE,
# or ceph-fuse, which lets uid 0 past it whatever its capabilities.
probe = root.parent / "permissions-probe"
probe.mkdir(mode=0)
try:
    os.listdir(probe)
    permissions_bind = False
except PermissionError:
    permissions_bind = True
probe.rmdir()
start(sys.argv[1])
os.umask(0o027)
type_dir = root / "circuit"

def save(k=0, size=10):
    return rv.save_simulation_result(**identity(k), result={"samples": list(range(size))}, wavelengths=[1.55],
                                     execution_time_seconds=1.0)

def path_of(saved):
    return type_dir / f"{saved.component_name}_{saved.simulation_id}.json"

def fails(call):
    try:
        call()
        return None
    except OSError as error:
        return [type(error).__name__, error.errno, error.filename]

first = save()
path = path_of(first)
before = path.read_bytes()
names = lambda: sorted(os.listdir(type_dir))
listed = names()
report = {"saved": [oct(path.stat().st_mode & 0o777), listed == [path.name]]}
blocked = path_of(save(1))
blocked.unlink()
(blocked / "inside").mkdir(parents=True)
listed = names()
report["a directory at the path"] = [fails(lambda: save(1)) == ["IsADirectoryError", 21, str(blocked)], names() == listed]
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (8192, hard))
report["beyond the file size limit"] = [fails(lambda: save(0, 100000)) == ["OSError", 27, str(path)],
                                        path.read_bytes() == before, names() == listed]
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
path.chmod(0o600)
save(0, 30)
report["a private result saved again"] = [oct(path.stat().st_mode & 0o777), names() == listed]
if permissions_bind:
    before = path.read_bytes()
    path.chmod(0o444)
    report["a read-only result"] = [fails(lambda: save(0, 40)) == ["PermissionError", 13, str(path)],
                                    path.read_bytes() == before, names() == listed]
    path.chmod(0o600)
    type_dir.chmod(0o555)
    # The directory refuses a temporary, the result itself may be written: in place.
    saved = rv.save_simulation_result(**identity(0), result={"samples": [1, 2]}, wavelengths=[1.55],
                                      execution_time_seconds=1.0)
    import orjson
    report["a read-only directory"] = [path.read_bytes() == orjson.dumps(saved.model_dump(), option=orjson.OPT_INDENT_2),
                                       oct(path.stat().st_mode & 0o777), names() == listed]
    new_path = type_dir / f"comp2_{rv._compute_simulation_id(**identity(2))}.json"
    report["a new result in a read-only directory"] = [fails(lambda: save(2)) == ["PermissionError", 13, str(new_path)],
                                                       names() == listed]
    type_dir.chmod(0o755)
print(json.dumps(report))
"""


@pytest.mark.parametrize("mode", MODES)
def test_every_way_of_writing_keeps_the_mode_and_the_errors_and_leaves_no_temporary(root, mode):
    report = forkserver.run(script(root, WRITING + WRITE_PATHS).replace("sys.argv[1]", repr(mode)))
    if "unavailable" in report:
        pytest.skip(report["unavailable"])
    expected = {
        "saved": ["0o640", True],
        "a directory at the path": [True, True],
        "beyond the file size limit": [True, True, True],
        "a private result saved again": ["0o600", True],
        "a read-only result": [True, True, True],
        "a read-only directory": [True, "0o600", True],
        "a new result in a read-only directory": [True, True],
    }
    if "a read-only directory" not in report:  # root with CAP_DAC_OVERRIDE writes anyway
        for case in ["a read-only result", "a read-only directory", "a new result in a read-only directory"]:
            del expected[case]
    assert report == expected


NO_SPACE = """
start(sys.argv[1], small_root=True)

def save(size):
    return rv.save_simulation_result(**identity(), result={"samples": list(range(size))}, wavelengths=[1.55],
                                     execution_time_seconds=1.0)

first = save(10)
path = root / "circuit" / f"{first.component_name}_{first.simulation_id}.json"
before = path.read_bytes()
try:
    save(200000)  # 1.6 MB into 256 KB
    raised = None
except OSError as error:
    raised = [type(error).__name__, error.errno, error.filename == str(path)]
print(json.dumps([raised, path.read_bytes() == before, os.listdir(path.parent) == [path.name]]))
"""


@pytest.mark.parametrize("mode", MODES)
def test_a_full_file_system_raises_and_leaves_the_earlier_file_and_no_temporary(root, mode):
    report = forkserver.run(script(root, WRITING + NO_SPACE).replace("sys.argv[1]", repr(mode)))
    if "unavailable" in report:
        pytest.skip(report["unavailable"])
    assert report == [["OSError", 28, True], True, True]  # ENOSPC


# One save as another user: the store is loaded (and a save made) as root first, so that
# the user needs no access to the checkout or the venv; then the ids and the umask change.
SAVE_AS = """
import tempfile
scratch = tempfile.mkdtemp()
settings.configure(simulations_dir=pathlib.Path(scratch))
rv.save_simulation_result(**identity(), result={}, wavelengths=[1.55], execution_time_seconds=1.0)
__import__("shutil").rmtree(scratch)
settings.configure(simulations_dir=root)
uid, gid, groups, umask, n, size = json.loads(sys.argv[1])
os.setgroups(groups)
os.setgid(gid)
os.setuid(uid)
os.umask(umask)
try:
    saved = rv.save_simulation_result(**identity(), result={"n": n, "samples": [0.5] * size}, wavelengths=[1.55],
                                      execution_time_seconds=1.0)
except OSError as error:
    print(json.dumps([type(error).__name__, error.errno]))
    sys.exit()
st = (root / "circuit" / f"{saved.component_name}_{saved.simulation_id}.json").stat()
print(json.dumps([st.st_uid, st.st_gid, oct(st.st_mode & 0o7777), st.st_ino]))
"""

A, B, GROUP = (4201, 4200, [4200]), (4202, 4202, [4202, 4200]), 4200  # B is a member of A's group
ROOT = (0, 0, [])
# Each case: the type directory's mode, then the saves (user, umask) and what each leaves:
# (owner, group, mode), and whether the file is the one the save before left ("same") or a new one.
USERS = {
    "a member of the group saves over a user's result": (
        0o777,
        [
            (A, 0o002, (4201, GROUP, "0o664", "new")),
            (B, 0o002, (4202, GROUP, "0o664", "new")),  # B may not give it to A; the group it may keep
            (A, 0o002, (4201, GROUP, "0o664", "new")),
        ],
    ),
    "root saves over a user's result": (
        0o777,
        [
            (A, 0o000, (4201, GROUP, "0o666", "new")),
            (ROOT, 0o022, (4201, GROUP, "0o666", "new")),
            (A, 0o022, (4201, GROUP, "0o666", "new")),
        ],
    ),
    "another user saves over a result in a sticky directory": (
        0o1777,
        [
            (A, 0o000, (4201, GROUP, "0o666", "new")),
            (B, 0o022, (4201, GROUP, "0o666", "same")),  # in place: the rename would be refused
            (A, 0o022, (4201, GROUP, "0o666", "new")),
        ],
    ),
}


@pytest.mark.parametrize("case", USERS)
def test_a_save_over_another_users_result_keeps_what_the_writer_may_keep(shared_root, case):
    mode, saves = USERS[case]
    root, type_dir, _ = shared_root
    os.chmod(type_dir, mode)
    found, inode = [], None
    for n, (user, umask, _) in enumerate(saves):
        saved = save_as(root, user, umask, n)
        if len(saved) == 2:  # an error
            found.append(saved)
            continue
        owner, group, file_mode, file_inode = saved
        found.append((owner, group, file_mode, "same" if file_inode == inode else "new"))
        inode = file_inode
    assert found == [expected for _, _, expected in saves]


def save_as(root, user, umask=0o022, n=0, size=0):
    """One save as `user` (uid, gid, groups) in a fresh process, of a record with `size`
    samples: (owner, group, mode, inode) of the result file, or (class name, errno) of what
    it raised."""
    saved = forkserver.run(script(root, SAVE_AS).replace("json.loads(sys.argv[1])", repr([*user, umask, n, size])))
    return tuple(saved)


def result_name():
    ident = dict(
        component_name="comp0",
        factory_name="straight",
        component_settings={"width": 0.5, "k": 0},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type="circuit",
    )
    return f"comp0_{runvault._compute_simulation_id(**ident)}.json"


def make_shared_root(under=None):
    """A results root that every user may reach, in a fresh directory of `under` (default:
    the temporary directory; not under tmp_path, which only root may enter): yields (root,
    its type directory, the fresh directory), which is removed after."""
    if os.geteuid() != 0:
        pytest.skip("saving as several users needs root")
    shared = pathlib.Path(tempfile.mkdtemp(prefix="korvane-users-", dir=under))
    try:
        os.chmod(shared, 0o755)
        root = shared / "simulations"
        (root / "circuit").mkdir(parents=True)
        os.chmod(root, 0o777)
        yield root, root / "circuit", shared
    finally:
        # Root's again, so that root without CAP_DAC_OVERRIDE (make test) may remove it all.
        for directory, names, files in os.walk(shared):
            for name in (*names, *files):
                os.lchown(os.path.join(directory, name), 0, 0)
        shutil.rmtree(shared)


@pytest.fixture
def shared_root():
    yield from make_shared_root()


def test_a_link_at_the_name_in_another_users_sticky_directory_is_never_written_through(shared_root):
    # A owns the sticky type directory and plants a link at B's result name, to a file of
    # B's outside the store: B's save may not replace A's link (the sticky rule), and never
    # writes B's own file through it.
    root, type_dir, shared = shared_root
    os.chown(type_dir, A[0], A[1])
    os.chmod(type_dir, 0o1777)
    home = shared / "home-b"
    home.mkdir()
    victim = home / "notes.txt"
    victim.write_bytes(b"B's own notes")
    for path in (victim, home):
        os.chown(path, B[0], B[1])  # the notes 0644: only B may write them
    link = type_dir / result_name()
    link.symlink_to(victim)
    os.lchown(link, A[0], A[1])
    assert save_as(root, B) == ("PermissionError", errno.EPERM)
    assert victim.read_bytes() == b"B's own notes" and link.is_symlink() and os.listdir(type_dir) == [link.name]
    # Root may replace it (CAP_FOWNER): a file of root's own takes the link's place.
    owner, group, mode, _ = save_as(root, ROOT)
    assert (owner, group, mode, victim.read_bytes(), link.is_symlink()) == (0, 0, "0o644", b"B's own notes", False)


def test_root_saves_atomically_in_another_users_sticky_directory(shared_root):
    root, type_dir, _ = shared_root
    os.chown(type_dir, A[0], A[1])
    os.chmod(type_dir, 0o1777)
    first = save_as(root, A, 0o000)  # 0666, which root may write without CAP_DAC_OVERRIDE too
    second = save_as(root, ROOT)
    assert first[:3] == second[:3] == (A[0], GROUP, "0o666") and first[3] != second[3]  # a new file, not in place


def test_a_writer_that_cannot_keep_the_group_gives_the_new_file_no_group_bits(shared_root):
    # A's result, in a group A is not a member of (an administrator's chgrp): the new file
    # gets A's group, which must not read what the earlier group read.
    root, type_dir, _ = shared_root
    os.chmod(type_dir, 0o777)
    save_as(root, A)
    path = type_dir / result_name()
    os.chown(path, A[0], 4300)
    os.chmod(path, 0o640)
    assert save_as(root, A)[:3] == (A[0], A[1], "0o600")


STRESS = """
import collections, logging, random, signal, threading, time, traceback, warnings
from tests.helpers import TIME_SCALE
warnings.filterwarnings("ignore", category=DeprecationWarning)  # fork() while threads run
seed, seconds, role = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
STABLE, CHURN = range(4), range(10, 14)  # saved and never deleted; saved and deleted

def fields(k):
    return dict(identity(k), simulation_type=text("stable" if k in STABLE else "churn"))

stable_ids = sorted(rv._compute_simulation_id(**fields(k)) for k in STABLE)
churn_ids = [rv._compute_simulation_id(**fields(k)) for k in CHURN]
warned = []

class Catch(logging.Handler):
    def emit(self, record):
        warned.append(record.getMessage())

logging.getLogger("korvane").addHandler(Catch(logging.WARNING))

def save(rng, k):
    rv.save_simulation_result(**fields(k), result={"samples": [rng.random() for _ in range(rng.randrange(1, 20000))]},
                              wavelengths=[1.55], execution_time_seconds=1.0)

def write(rng):
    save(rng, rng.choice([*STABLE, *CHURN]))

def read(rng):
    simulation_id = rng.choice(stable_ids)
    assert rv.load_simulation_result(simulation_id).simulation_id == simulation_id
    assert sorted(r.simulation_id for r in rv.list_simulation_results(simulation_type="stable")) == stable_ids
    try:
        rv.load_simulation_result(rng.choice(churn_ids))  # None, a record, or the file gone after its test
    except FileNotFoundError:
        pass

def delete(rng):
    # A file that another thread or process removes between the existence test and the
    # removal is not removed by this call, and no error.
    rv.delete_simulation_result(rng.choice(churn_ids))
    rv.clear_simulation_results(simulation_type="churn", component_name=f"comp{rng.choice(CHURN)}")

errors, counts = [], collections.Counter()

def worker(name, step, deadline):
    # Each step once at least, also where the window passes before the thread gets a
    # processor (a busy machine).
    rng = random.Random(f"{seed}-{name}")
    while True:
        try:
            step(rng)
            counts[name] += 1
        except Exception as error:
            errors.append(f"{name}: {error!r}"[:300])
        if time.monotonic() >= deadline:
            break

rng = random.Random(seed)
for k in STABLE:
    if rv.load_simulation_result(rv._compute_simulation_id(**fields(k))) is None:
        save(rng, k)
fds = len(os.listdir("/proc/self/fd"))
deadline = time.monotonic() + seconds
threads = [threading.Thread(target=worker, args=(f"{step.__name__} {i}", step, deadline))
           for step in (write, read, delete) for i in range(2)]
for thread in threads:
    thread.start()
child = None
if role == "fork":
    time.sleep(seconds / 3)
    pid = os.fork()
    if pid == 0:  # only this thread goes on in the child, and the store must serve it
        try:
            for _ in range(20):
                for step in (write, read, delete):
                    step(rng)
            os._exit(0 if not [w for w in warned if "/stable/" in w] else 3)
        except BaseException:
            traceback.print_exc()
            os._exit(1)
    give_up = time.monotonic() + 120 * TIME_SCALE
    while (waited := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < give_up:
        time.sleep(0.01)
    child = os.waitstatus_to_exitcode(waited[1]) if waited[0] else "hung"
    if child == "hung":  # ended here, so that it holds no pipe of the test open
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
for thread in threads:
    thread.join()
# Churn files that vanish under a listing or a load are warned about; stable ones never.
print(json.dumps({"errors": errors[:5], "warnings": [w for w in warned if "/churn/" not in w][:5], "counts": counts,
                  "fds": [fds, len(os.listdir("/proc/self/fd"))], "child": child}))
"""


# The sanitizer build's runtime guards its allocator with a lock of its own and does not
# take it around fork(): a child forked while another thread is inside malloc waits for
# that lock forever (seen under gdb). The regular build forks.
@pytest.mark.parametrize(
    "roles",
    [
        pytest.param(
            ["fork", "plain", "plain"],
            id="a forked child",
            marks=pytest.mark.skipif(
                SANITIZER_RUNTIME, reason="the sanitizer runtime's allocator lock hangs a child forked beside running threads"
            ),
        ),
        pytest.param(["plain", "plain", "plain"], id="no fork"),
    ],
)
def test_threads_processes_and_a_forked_child_share_the_store_without_torn_files_errors_or_leaks(root, roles):
    root.mkdir()
    processes = [spawn(script(root, STRESS), seed, seconds(1.5), role) for seed, role in enumerate(roles)]
    reports = [forkserver.finish(process) for process in processes]
    for report, role in zip(reports, roles):
        assert (report["errors"], report["warnings"]) == ([], [])
        assert report["fds"][0] == report["fds"][1]  # no descriptor left open
        assert report["child"] == (0 if role == "fork" else None)
        assert sorted(report["counts"]) == sorted(f"{step} {i}" for step in ("write", "read", "delete") for i in range(2))
    assert assert_complete_result_files(root / "stable") == [] and len(os.listdir(root / "stable")) == 4
    assert assert_complete_result_files(root / "churn") == []  # no temporary file left


# Clears the root when the byte arrives on the pipe; prints its count, what it logged as
# deleted, its summary and its warnings.
CLEARER = """
import logging
deleted, summaries, warned = [], [], []

class Keep(logging.Handler):
    def emit(self, record):
        message = record.getMessage()
        if record.levelno > logging.DEBUG:
            warned.append(message)
        else:
            (deleted if message.startswith("Deleted simulation file: ") else summaries).append(message)

logger = logging.getLogger("korvane")
logger.setLevel(logging.DEBUG)
logger.addHandler(Keep())
os.write(int(sys.argv[1]), b"r")  # ready
os.read(int(sys.argv[2]), 1)  # go
count = rv.clear_simulation_results()
print(json.dumps({"count": count, "deleted": deleted, "summaries": summaries, "warned": warned}))
"""


def test_two_processes_clearing_one_root_at_once_remove_every_file_exactly_once(root):
    # Both list the same files and delete them in the same order, so they meet on most
    # of them: each file goes by exactly one of the two, and neither raises.
    results = 300
    for _ in range(3):
        shutil.rmtree(root, ignore_errors=True)
        saved = [
            runvault.save_simulation_result(
                component_name=f"wg{k}",
                factory_name="straight",
                component_settings={"k": k},
                model_parameters={},
                hyperparameters=SimulationHyperparameters(),
                simulation_type="circuit",
                result={"k": k},
                wavelengths=[1.55],
                execution_time_seconds=1.0,
            )
            for k in range(results)
        ]
        ready_read, ready_write = os.pipe()
        go_read, go_write = os.pipe()
        processes = []
        try:
            for _ in range(2):
                processes.append(forkserver.spawn(script(root, CLEARER), ready_write, go_read, pass_fds=(ready_write, go_read)))
            for _ in processes:
                assert os.read(ready_read, 1) == b"r"
            os.write(go_write, b"gg")  # both at once
            reports = [forkserver.finish(process) for process in processes]
        finally:
            for process in processes:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            for fd in (ready_read, ready_write, go_read, go_write):
                os.close(fd)
        assert sum(report["count"] for report in reports) == results
        assert [len(report["deleted"]) for report in reports] == [report["count"] for report in reports]
        paths = {str(root / "circuit" / f"{r.component_name}_{r.simulation_id}.json") for r in saved}
        assert sorted(message for report in reports for message in report["deleted"]) == sorted(
            f"Deleted simulation file: {path}" for path in paths
        )
        for report in reports:
            # A clear whose listing came after the other's last removal found nothing.
            assert report["summaries"] == (
                [f"Cleared {report['count']} simulation result(s)"] if report["deleted"] or report["summaries"] else []
            )
            # A listing skips, with its warning, a file that the other removed under it.
            assert {message.removeprefix("Failed to parse simulation file: ") for message in report["warned"]} <= paths
        assert os.listdir(root / "circuit") == []
