"""The store under load: references and memory over many calls, concurrent processes,
a killed writer and a write that fails."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import orjson
import pytest

from korvane.models import StoredSimulationResult
from tests.helpers import run_python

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

# A fixed clock: under the sanitizer build the interpreter's own datetime.utcoffset()
# grows traced memory at every call, which would hide what the store does.
class Clock:
    class now:
        def __init__(self, tz):
            pass

        def isoformat(self):
            return "2025-01-31T08:00:00+00:00"

rv.datetime = Clock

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
        "_compute_simulation_id", "_get_simulation_file_path", "_find_simulation_file", "save_simulation_result",
        "load_simulation_result", "find_simulation_result", "_matches_filters", "list_simulation_results",
        "delete_simulation_result", "clear_simulation_results",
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
while __import__("time").monotonic() < deadline:
    k = rng.randrange(4)
    size = rng.randrange(1, 30000)  # up to ~0.7 MB of JSON: a torn write would show
    rv.save_simulation_result(**identity(k), result={"samples": [rng.random() for _ in range(size)]},
                              wavelengths=[1.55], execution_time_seconds=float(size))
    saves += 1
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
while time.monotonic() < deadline:
    records += len(rv.list_simulation_results())
    lists += 1
    for simulation_id in ids:
        try:
            loads += rv.load_simulation_result(simulation_id) is not None
        except Exception as error:
            errors.append(repr(error)[:200])
print(json.dumps({"lists": lists, "records": records, "loads": loads, "warnings": warnings[:5], "errors": errors[:5]}))
"""


def spawn(code, *args):
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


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
    seconds = 2.0
    root.mkdir()
    writers = [spawn(script(root, WRITER), seed, seconds) for seed in range(3)]
    readers = [spawn(script(root, READER), 0, seconds) for _ in range(2)]
    saves = [finish(w) for w in writers]
    seen = [finish(r) for r in readers]
    assert all(s > 0 for s in saves)
    for reader in seen:
        assert reader["warnings"] == [] and reader["errors"] == []
        assert reader["lists"] > 0 and reader["loads"] > 0
    assert assert_complete_result_files(root / "circuit") == []  # no temporary file left
    assert len(os.listdir(root / "circuit")) == 4


def test_a_writer_killed_mid_save_leaves_old_or_new_bytes(root):
    root.mkdir()
    for attempt in range(4):
        writer = spawn(script(root, WRITER), attempt, 60)
        deadline = time.monotonic() + 30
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
    code = script(root, """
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
    """)
    assert run_python(code) == [["OSError", 27, True], True, True]  # EFBIG
