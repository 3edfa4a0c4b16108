"""A results root on CephFS shared by two clients: what the store does on the cluster that
tools/fs-matrix makes (as root), with its short MDS intervals and with Ceph's defaults:

    tools/fs-matrix --command '.venv/3.13/bin/python bench/cephfs_root.py' cephfs

For each of the two settings it measures what readers through each client meet while four
writers save through client A (tests/filesystems/four_writers.py, CEPHFS_SECONDS each, 60
by default), then the latency of each call through client B while a writer saves over a
result through client A; last, what a save costs through client A alone.
"""

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "standin"), str(REPO), *filter(None, [os.environ.get("KORVANE_NATIVE_DIR")])]

from tests.filesystems import four_writers  # noqa: E402

FS = json.loads(os.environ["KORVANE_FS"])
SECONDS = float(os.environ.get("CEPHFS_SECONDS", "60"))
# The MDS and monitor intervals: the matrix's (its ceph.conf) and Ceph's defaults.
SETTINGS = {
    "the matrix's short intervals": {
        "mds.a": {"mds_tick_interval": "0.1", "mds_scatter_nudge_interval": "0.1", "mds_beacon_interval": "1"},
        "mon.a": {"paxos_propose_interval": "0.1"},
    },
    "Ceph's defaults": {
        "mds.a": {"mds_tick_interval": "5", "mds_scatter_nudge_interval": "5", "mds_beacon_interval": "4"},
        "mon.a": {"paxos_propose_interval": "1"},
    },
}


def ceph(*args):
    subprocess.run(["nsenter", f"--net={FS['netns']}", "ceph", "-c", FS["ceph_conf"], *args], check=True, capture_output=True)


def apply(setting):
    for daemon, options in setting.items():
        for option, value in options.items():
            ceph("tell", daemon, "config", "set", option, value)
    time.sleep(1)


# One process timing each call through the root it is given, while another saves over the
# hot result through the other client.
PRELUDE = """
import json, statistics, sys, time, pathlib
from korvane import settings
from korvane.core import runvault
from korvane.models import SimulationHyperparameters
settings.configure(simulations_dir=pathlib.Path(sys.argv[1]))
seconds = float(sys.argv[2])

def identity(name):
    return dict(component_name=name, factory_name="straight", component_settings={}, model_parameters={},
                hyperparameters=SimulationHyperparameters(), simulation_type="circuit")

def save(name, n):
    return runvault.save_simulation_result(**identity(name), result={"n": n, "samples": [0.5] * 2000}, wavelengths=[1.55],
                                           execution_time_seconds=1.0)
"""
WRITER = (
    PRELUDE
    + """
deadline, n = time.monotonic() + seconds, 0
while time.monotonic() < deadline:
    save("hot", n)
    n += 1
print(json.dumps(n))
"""
)
TIMER = (
    PRELUDE
    + """
hot = runvault._compute_simulation_id(**identity("hot"))
calls = {"load": lambda: runvault.load_simulation_result(hot), "find": lambda: runvault.find_simulation_result(**identity("hot")),
         "list": runvault.list_simulation_results, "save": lambda: save("mine", 0)}
took, failed = {name: [] for name in calls}, {}
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    for name, call in calls.items():
        started = time.perf_counter()
        try:
            call()
        except Exception as error:
            failed[f"{name}: {type(error).__name__}"] = failed.get(f"{name}: {type(error).__name__}", 0) + 1
        took[name].append((time.perf_counter() - started) * 1000)
print(json.dumps({"took": took, "failed": failed}))
"""
)
SAVES = (
    PRELUDE
    + """
new, over = [], []
for n in range(200):
    started = time.perf_counter()
    save(f"new{n}", 0)
    new.append((time.perf_counter() - started) * 1000)
for n in range(200):
    started = time.perf_counter()
    save("over", n)
    over.append((time.perf_counter() - started) * 1000)
print(json.dumps({"new": new, "over": over}))
"""
)


def python(code, root, seconds):
    env = {**os.environ, "PYTHONPATH": four_writers.python_path()}
    return subprocess.Popen([sys.executable, "-c", code, str(root), str(seconds)], stdout=subprocess.PIPE, text=True, env=env)


def result_of(process):
    out, _ = process.communicate(timeout=SECONDS + 300)
    assert process.returncode == 0
    return json.loads(out.strip().splitlines()[-1])


def percentiles(values):
    ordered = sorted(values)
    return f"p50 {statistics.median(ordered):.1f} ms, p99 {ordered[int(0.99 * (len(ordered) - 1))]:.1f} ms ({len(ordered)})"


def main():
    a, b = Path(FS["mount"]), Path(FS["client2"])
    print(f"CephFS, clients {a} and {b}, {SECONDS:g} s a run")
    for name, setting in SETTINGS.items():
        apply(setting)
        label = f"cephfs-root/{name.split()[1]}-{time.time_ns()}"
        report = four_writers.run(a / label / "four", {"other": b / label / "four", "own": a / label / "four"}, SECONDS)
        print(
            f"{name}: four writers, {report['saves']['hot']} saves of the hot result, {report['saves']['cold']} of the "
            f"others, failed {dict(report['failed'])}"
        )
        for client in ("other", "own"):
            met = {call: dict(outcomes) for call, outcomes in report[client].items()}
            print(f"  {client} client: {met}")
        writer, timer = python(WRITER, a / label / "timed", SECONDS), python(TIMER, b / label / "timed", SECONDS)
        saves, timed = result_of(writer), result_of(timer)
        print(f"  through client B while client A saves over a result ({saves} saves): failed {timed['failed']}")
        for call, values in timed["took"].items():
            print(f"    {call}: {percentiles(values)}")
    apply(SETTINGS["the matrix's short intervals"])
    costs = result_of(python(SAVES, a / f"cephfs-root/saves-{time.time_ns()}", 0))
    print(f"a save through client A alone: a new result {percentiles(costs['new'])}, over one {percentiles(costs['over'])}")


if __name__ == "__main__":
    main()
