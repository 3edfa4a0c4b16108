"""What the in-place way of a save cannot promise, measured (as root): a user whose result
lies in a type directory that user may not write saves it in place, the one way without
the atomic replace. Two parts:

    PYTHONPATH=standin .venv/3.13/bin/python bench/in_place.py [--seconds 10] [--crashes 8]

- readers: one process saves a result over and over (records of 1 to 30,000 samples)
  while another loads it, in place (a type directory only root may write) and, for
  comparison, the atomic way (the same directory writable by the user); what the loads met.
- crashes (xfs_io, losetup): two processes saving in place (records of 1.5 and 4.5 MB in
  turn) on a fresh ext4 and xfs loop image, the file system shut down (`xfs_io -x -c shutdown`, no log written) at a random
  moment, `--crashes` times each; what each result file held after the remount.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
USER = 4201

# A process of its own: the store pointed at argv[1], run as USER where argv[2] says so.
PRELUDE = """
import collections, json, os, pathlib, random, sys, time
from korvane import settings
from korvane.core import runvault
from korvane.models import SimulationHyperparameters
settings.configure(simulations_dir=pathlib.Path(sys.argv[1]))
IDENTITY = dict(component_name="wg", factory_name="straight", component_settings={}, model_parameters={},
                hyperparameters=SimulationHyperparameters(), simulation_type="circuit")
if sys.argv[2] == "user":
    # Everything loaded as root first (one save elsewhere), since the user may not read it.
    import shutil, tempfile
    scratch = tempfile.mkdtemp()
    settings.configure(simulations_dir=pathlib.Path(scratch))
    runvault.save_simulation_result(**IDENTITY, result={}, wavelengths=[1.55], execution_time_seconds=1.0)
    runvault.load_simulation_result(runvault._compute_simulation_id(**IDENTITY))
    shutil.rmtree(scratch)
    settings.configure(simulations_dir=pathlib.Path(sys.argv[1]))
    os.setgroups([]); os.setgid(USER_ID); os.setuid(USER_ID)
""".replace("USER_ID", str(USER))

# Saves records of 1 to 30,000 random samples, or (argv[5] "large") of 100,000 and
# 300,000 in turn, made once, so that most of each save's time is its write and sync.
SAVER = (
    PRELUDE
    + """
rng, deadline, saves = random.Random(int(sys.argv[4])), time.monotonic() + float(sys.argv[3]), 0
large = [[rng.random() for _ in range(n)] for n in (100000, 300000)] if sys.argv[5:] == ["large"] else None
while not saves or time.monotonic() < deadline:
    samples = large[saves % 2] if large else [rng.random() for _ in range(rng.randrange(1, 30000))]
    runvault.save_simulation_result(**IDENTITY, result={"samples": samples}, wavelengths=[1.55],
                                    execution_time_seconds=1.0)
    saves += 1
print(json.dumps(saves))
"""
)

LOADER = (
    PRELUDE
    + """
simulation_id, met = runvault._compute_simulation_id(**IDENTITY), collections.Counter()
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:
    try:
        met["record" if runvault.load_simulation_result(simulation_id) is not None else "none"] += 1
    except Exception as error:
        met[type(error).__name__] += 1
print(json.dumps(met))
"""
)


def python(code, *args):
    env = dict(os.environ, PYTHONPATH=f"{REPO / 'standin'}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, text=True, env=env)


def result_of(process):
    out, _ = process.communicate()
    assert process.returncode == 0, process.returncode
    return json.loads(out.strip().splitlines()[-1])


def a_users_result(root):
    """The result, saved by root, given to USER; its type directory root's own (0755)."""
    subprocess.run(
        [sys.executable, "-c", SAVER, root, "root", "0", "0"],
        check=True,
        capture_output=True,
        env=dict(os.environ, PYTHONPATH=str(REPO / "standin")),
    )
    (path,) = (root / "circuit").iterdir()
    os.chown(path, USER, USER)
    os.chmod(path, 0o644)
    return path


def readers(seconds):
    shared = Path(tempfile.mkdtemp(prefix="korvane-in-place-"))
    try:
        os.chmod(shared, 0o755)
        root = shared / "simulations"
        (root / "circuit").mkdir(parents=True)
        a_users_result(root)
        rows = {}
        for way, mode in (("in place", 0o755), ("atomic", 0o777)):
            os.chmod(root / "circuit", mode)
            saver, loader = python(SAVER, root, "user", seconds, 1), python(LOADER, root, "root", seconds)
            rows[way] = {"saves": result_of(saver), "loads": result_of(loader)}
        return rows
    finally:
        shutil.rmtree(shared)


CRASH = (
    PRELUDE.replace('if sys.argv[2] == "user":', "if False:")
    + """
import subprocess
loop, mnt, rounds, saver, user = sys.argv[3], pathlib.Path(sys.argv[1]).parent, int(sys.argv[4]), sys.argv[5], int(sys.argv[6])

def sh(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=120)

found = collections.Counter()
for n in range(rounds):
    sh("mount", loop, str(mnt))
    root = mnt / "simulations"
    saved = runvault.save_simulation_result(**IDENTITY, result={"samples": [0.5] * 20000}, wavelengths=[1.55],
                                            execution_time_seconds=1.0)
    path = root / "circuit" / f"wg_{saved.simulation_id}.json"
    os.chown(path, user, user)
    os.sync()
    writers = [subprocess.Popen([sys.executable, "-c", saver, str(root), "user", "30", str(n * 2 + k), "large"])
               for k in range(2)]
    time.sleep(random.uniform(1.0, 2.0))
    sh("xfs_io", "-x", "-c", "shutdown", str(mnt))
    for writer in writers:
        writer.kill()
        writer.wait()
    sh("umount", str(mnt))
    sh("mount", loop, str(mnt))
    data = path.read_bytes() if path.exists() else None
    if data is None:
        found["none"] += 1
    elif not data:
        found["empty"] += 1
    else:
        try:
            json.loads(data)
            found["a whole record"] += 1
        except ValueError:
            found["torn"] += 1
    sh("umount", str(mnt))
print(json.dumps(found))
"""
)


def crashes(count):
    rows = {}
    for kind in ("ext4", "xfs"):
        work = Path(tempfile.mkdtemp(prefix="korvane-in-place-crash-", dir="/var/tmp"))
        image, mnt = work / "fs.img", work / "mnt"
        image.touch()
        os.truncate(image, 512 << 20)
        mnt.mkdir()
        loop = subprocess.run(["losetup", "--find", "--show", str(image)], check=True, capture_output=True, text=True).stdout.strip()
        try:
            subprocess.run([f"mkfs.{kind}", "-q", loop], check=True, capture_output=True)
            subprocess.run(["mount", loop, str(mnt)], check=True)
            (mnt / "simulations" / "circuit").mkdir(parents=True)
            os.chmod(mnt, 0o755)
            subprocess.run(["umount", str(mnt)], check=True)
            out = subprocess.run(
                [
                    "unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    sys.executable,
                    "-c",
                    CRASH,
                    str(mnt / "simulations"),
                    "root",
                    loop,
                    str(count),
                    SAVER,
                    str(USER),
                ],
                check=True,
                capture_output=True,
                text=True,
                env=dict(os.environ, PYTHONPATH=str(REPO / "standin")),
            ).stdout
            rows[kind] = json.loads(out.strip().splitlines()[-1])
        finally:
            subprocess.run(["losetup", "-d", loop], check=True)
            shutil.rmtree(work)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--crashes", type=int, default=8)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/in_place.py needs root (another user's saves, loop devices)")
    print("### Loads while another process saves the result, for", args.seconds, "s each")
    for way, row in readers(args.seconds).items():
        print(f"- {way}: {row['saves']} saves; loads: {dict(row['loads'])}")
    print(f"### Two in-place writers, the file system shut down at a random moment, {args.crashes} times")
    for kind, found in crashes(args.crashes).items():
        print(f"- {kind}: {dict(found)}")
    print(
        textwrap.fill(
            "A torn or empty result after a crash, and a load that meets a part of a record "
            "(JSONDecodeError), are what only the in-place way can leave.",
            88,
        )
    )


if __name__ == "__main__":
    main()
