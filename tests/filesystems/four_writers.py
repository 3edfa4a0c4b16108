"""Four writers saving through one client of a shared results root, two of them over one
hot result of up to 0.5 MB and two over twenty others, while a reader on each client
loads, finds and lists: what every call met. The GlusterFS case of tests/filesystems runs
it, and bench/shared_root.py measures with it."""

import json
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

COLD = 20  # the other results

# Shared by the writers and the readers: the identities, and what a save writes.
COMMON = (
    f"COLD = {COLD}\n"
    + """
import collections, json, logging, random, sys, time, pathlib
from korvane import settings
from korvane.core import runvault
from korvane.models import SimulationHyperparameters

root, role, seed, seconds = pathlib.Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
settings.configure(simulations_dir=root)
rng = random.Random(seed)

def identity(k):
    return dict(component_name="hot" if k == 0 else f"cold{k}", factory_name="straight",
                component_settings={"k": k}, model_parameters={}, hyperparameters=SimulationHyperparameters(),
                simulation_type="circuit")

def save(k, samples):
    return runvault.save_simulation_result(**identity(k), result={"samples": [k + 0.5] * samples},
                                           wavelengths=[1.55], execution_time_seconds=1.0)
"""
)

# Every result there before the run starts.
SEEDER = (
    COMMON
    + """
for k in range(COLD + 1):
    save(k, 10)
"""
)

# A hot writer saves over the hot result with 1 to 45,000 samples (about 11 bytes each in
# the file: up to 0.5 MB); a cold one over the others in turn, with up to 1,000.
WRITER = (
    COMMON
    + """
print("ready", flush=True)
sys.stdin.readline()
saves, failed = 0, collections.Counter()
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    k = 0 if role == "hot" else 1 + saves % COLD
    try:
        save(k, rng.randrange(1, 45000 if role == "hot" else 1000))
    except OSError as error:
        failed[f"{type(error).__name__} errno {error.errno}"] += 1
    saves += 1
print(json.dumps({"saves": saves, "failed": failed}))
"""
)

# A reader, in turn: a load and a find of the hot result, a load of one of the others,
# and every fifth round a listing of all of them.
READER = (
    COMMON
    + """
warnings = []
catch = logging.Handler(logging.WARNING)
catch.emit = lambda record: warnings.append(record.getMessage())
logging.getLogger("korvane").addHandler(catch)
# A listing takes a file it cannot decode (part of a file) for its warning: seen here.
decode = runvault.orjson.loads
undecodable = []

class Decoding:
    @staticmethod
    def loads(data):
        try:
            return decode(data)
        except Exception:
            undecodable.append(len(data))
            raise

runvault.orjson = Decoding
hot = runvault._compute_simulation_id(**identity(0))
ids = [runvault._compute_simulation_id(**identity(k)) for k in range(COLD + 1)]
met = collections.defaultdict(collections.Counter)

def outcome(call):
    warnings.clear()
    undecodable.clear()
    try:
        got = call()
    except OSError as error:
        return f"{type(error).__name__} errno {error.errno}"
    except Exception as error:  # the decoder's or the model's: part of a file
        return f"torn ({type(error).__name__}: {str(error)[:60]})"
    if isinstance(got, list):
        listed = "complete" if len(got) == COLD + 1 else f"{len(got)} of {COLD + 1}"
        return listed + (f", {len(warnings)} warning(s)" if warnings else "") + \
            (f" (torn: {undecodable} bytes)" if undecodable else "")
    if got is None:
        return "None, warned" if warnings else "None"
    return "record"

print("ready", flush=True)
sys.stdin.readline()
rounds = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    met["load hot"][outcome(lambda: runvault.load_simulation_result(hot))] += 1
    met["find hot"][outcome(lambda: runvault.find_simulation_result(**identity(0)))] += 1
    met["load another"][outcome(lambda: runvault.load_simulation_result(ids[1 + rounds % COLD]))] += 1
    if rounds % 5 == 0:
        met["list"][outcome(runvault.list_simulation_results)] += 1
    rounds += 1
print(json.dumps(met))
"""
)


def python_path():
    """The module search path that the processes get: the caller's."""
    return os.pathsep.join(p for p in sys.path if p)


def run(writer_root: Path, reader_roots: dict, seconds: float) -> dict:
    """Seeds the root with every result, then runs the four writers through `writer_root`
    and one reader per entry of `reader_roots` ({label: root}) for `seconds` at once.
    Returns {"saves": {"hot": n, "cold": n}, "failed": Counter of the saves' errors,
    label: {call: Counter of what it met}}."""
    env = {**os.environ, "PYTHONPATH": python_path()}
    code = {"seeder": SEEDER, "writer": WRITER, "reader": READER}
    seeded = subprocess.run(
        [sys.executable, "-c", code["seeder"], str(writer_root), "seeder", "0", "0"], env=env, capture_output=True, text=True, timeout=120
    )
    assert seeded.returncode == 0, seeded.stderr
    started = []
    try:
        for role, seed_value in (("hot", 1), ("hot", 2), ("cold", 3), ("cold", 4)):
            started.append(("writer", role, _spawn(code["writer"], writer_root, role, seed_value, seconds, env)))
        for label, root in reader_roots.items():
            started.append(("reader", label, _spawn(code["reader"], root, "reader", 0, seconds, env)))
        for *_, process in started:
            assert process.stdout.readline().strip() == "ready"
        for *_, process in started:  # all at once
            process.stdin.write("\n")
            process.stdin.flush()
        report = {"saves": Counter(), "failed": Counter()}
        for kind, label, process in started:
            out, err = process.communicate(timeout=seconds + 120)
            assert process.returncode == 0, err
            got = json.loads(out.strip().splitlines()[-1])
            if kind == "writer":
                report["saves"][label] += got["saves"]
                report["failed"].update(got["failed"])
            else:
                report[label] = {call: Counter(outcomes) for call, outcomes in got.items()}
        return report
    finally:
        for *_, process in started:
            if process.poll() is None:
                process.kill()
                process.wait()


def _spawn(code, root, role, seed, seconds, env):
    return subprocess.Popen(
        [sys.executable, "-c", code, str(root), role, str(seed), str(seconds)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
