"""The store's promises on the file system tools/fs-matrix made: a killed save, crashes
(xfs, ext4), a full file system (ext4), a read-only remount, a root in an
overlay's lower layer, and a GlusterFS volume seen through two clients. tmp_path lies
on the file system under test (pytest --basetemp)."""

import errno
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from korvane.core import runvault
from tests.filesystems import four_writers
from tests.forkserver import finish
from tests.helpers import REPO
from tests.runvault import test_robustness
from tests.runvault.records import file_bytes, identity, save
from tests.runvault.test_robustness import ROOT, WRITER, A, file_being_written, make_shared_root, result_name, save_as, script, spawn
from tests.runvault.test_robustness import SAVING_FOREVER as KILLED_WRITER

STALE = 30 * 24 * 3600  # older than any age at which the store counts its temporaries stale
TEMPORARY = r"\.runvault-{pid}-[0-9a-f]+-[0-9a-f]+\.tmp"


def sh(*command):
    subprocess.run(command, check=True, capture_output=True, text=True, timeout=120)


def has_unnamed_files(directory):
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY))
        return True
    except OSError as error:
        if error.errno != errno.EOPNOTSUPP:
            raise
        return False


def result_file(root, stored):
    return root / stored.simulation_type / f"{stored.component_name}_{stored.simulation_id}.json"


@pytest.fixture
def root(settings, tmp_path):
    settings.configure(simulations_dir=tmp_path / "simulations")
    return tmp_path / "simulations"


def kill_while_writing(root, kills=3):
    """Kills a writer of a 9 MB result while it writes (not between its write and its
    rename), `kills` times; returns [writer's pid, names left beside the result files] of each."""
    type_dir = root / "circuit"
    outcomes = []
    for _ in range(4 * kills):
        before = set(os.listdir(type_dir))
        writer = spawn(script(root, KILLED_WRITER))
        first = json.loads(writer.stdout.readline())
        deadline = time.monotonic() + 60
        while not file_being_written(writer.pid, type_dir, first["size"]):
            assert writer.poll() is None and time.monotonic() < deadline, writer.communicate()
        writer.kill()
        writer.communicate(timeout=60)
        left = sorted(name for name in set(os.listdir(type_dir)) - before if not name.endswith(".json"))
        if len(left) == 1 and (type_dir / left[0]).stat().st_size == first["size"]:
            (type_dir / left[0]).unlink()  # killed after its write: not this case
            continue
        outcomes.append([writer.pid, left])
        if len(outcomes) == kills:
            return outcomes
    pytest.fail(f"no {kills} kills landed inside the write: {outcomes}")


def test_a_killed_save_leaves_a_temporary_only_without_unnamed_files_and_clear_prunes_it_once_stale(root):
    root.mkdir()
    (root / "circuit").mkdir()
    outcomes = kill_while_writing(root)
    type_dir = root / "circuit"
    if has_unnamed_files(type_dir):
        assert [left for _, left in outcomes] == [[]] * 3
        return
    # Named from the start, the temporary outlives its killed writer...
    for pid, left in outcomes:
        assert len(left) == 1 and re.fullmatch(TEMPORARY.format(pid=pid), left[0]), left
    temporaries = [type_dir / left[0] for _, left in outcomes]
    foreign = type_dir / "notes.tmp"
    foreign.write_bytes(b"another program's")
    (result,) = (name for name in os.listdir(type_dir) if name.endswith(".json"))
    kept = (type_dir / result).read_bytes()
    # ...a fresh one may be a live writer's and stays; once stale, the bulk removal prunes
    # it, and nothing else.
    assert runvault.clear_simulation_results(component_name="absent") == 0
    assert all(path.exists() for path in temporaries)
    for path in [*temporaries, foreign]:
        os.utime(path, (time.time() - STALE,) * 2)
    assert runvault.clear_simulation_results(component_name="absent") == 0
    assert sorted(os.listdir(type_dir)) == sorted([result, foreign.name])
    assert (type_dir / result).read_bytes() == kept


LOADER = """
import time
ids = [rv._compute_simulation_id(**identity(k)) for k in range(4)]
seen, counts, torn = set(), {"complete": 0, "missed": 0, "vanished": 0}, []
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    for simulation_id in ids:
        try:
            loaded = rv.load_simulation_result(simulation_id)
        except OSError as error:
            # ENOENT, ESTALE: the file that the lookup found was gone when it was opened,
            # whether or not this reader had loaded its record before (an ID without a
            # file gives None, never an error).
            if error.errno in (2, 116):
                counts["vanished"] += 1
            else:
                torn.append(repr(error)[:200])
            continue
        except Exception as error:  # a parse or validation error: part of a file
            torn.append(repr(error)[:200])
            continue
        if loaded is not None:
            seen.add(simulation_id)
            counts["complete"] += 1
        elif simulation_id in seen:
            counts["missed"] += 1  # the lookup by ID found no file
print(json.dumps({"counts": counts, "torn": torn[:5]}))
"""

# What a load of a result that another process replaces meanwhile may meet besides the
# record, for a reason of the file system's (see tools/fs-matrix): btrfs's listing misses
# the name being renamed over; on bindfs and GlusterFS a name looked up just before the
# rename leads to the replaced file, which is gone. Nowhere is a read torn.
BESIDES_THE_RECORD = {"btrfs": {"missed"}, "bindfs": {"missed", "vanished"}, "glusterfs": {"missed", "vanished"}}


def test_concurrent_saves_and_loads_never_tear_a_read(root, fs):
    root.mkdir()
    writers = [spawn(script(root, WRITER), seed, 2.0) for seed in range(3)]
    readers = [spawn(script(root, LOADER), 0, 2.0) for _ in range(2)]
    saves = [finish(writer) for writer in writers]
    seen = [finish(reader) for reader in readers]
    assert all(count > 0 for count in saves)
    allowed = BESIDES_THE_RECORD.get(fs["name"], set())
    for reader in seen:
        assert reader["torn"] == [] and reader["counts"]["complete"] > 0, reader
        assert {kind for kind in ("missed", "vanished") if reader["counts"][kind]} <= allowed, reader
    assert sorted(name.endswith(".json") for name in os.listdir(root / "circuit")) == [True] * 4


SAVER = """
import collections, time
failed, saves = collections.Counter(), 0
deadline = time.monotonic() + float(sys.argv[1])
while time.monotonic() < deadline:
    try:
        rv.save_simulation_result(**identity(), result={"n": saves, "samples": [0.5] * 1000}, wavelengths=[1.55],
                                  execution_time_seconds=1.0)
    except OSError as error:
        failed[f"{type(error).__name__} {error.errno}"] += 1
    saves += 1
print(json.dumps({"saves": saves, "failed": failed}))
"""


def test_concurrent_saves_of_one_result_all_succeed(root, fs, tmp_path):
    # Three jobs saving one result; on GlusterFS one of them through the other client, as
    # another machine would.
    other = Path(fs["client2"]) / tmp_path.relative_to(fs["mount"]) / "simulations" if "client2" in fs else root
    root.mkdir()
    writers = [spawn(script(where, SAVER), 2.0) for where in (root, root, other)]
    reports = [finish(writer) for writer in writers]
    assert all(report["saves"] > 0 for report in reports)
    assert [report["failed"] for report in reports] == [{}] * 3
    assert sorted(name.endswith(".json") for name in os.listdir(root / "circuit")) == [True]


# A crash, as the shutdown ioctl makes one (xfs_io's `shutdown`, which ext4 answers too):
# "shutdown" stops the file system where it is, without writing its log (a power cut
# before the next log commit); "shutdown -f" writes the log first, and no data. Each case
# runs in a mount namespace of its own (in the root namespace an unmount after a shutdown
# sometimes keeps the dead superblock, and the next mount answers EIO): mounts a fresh
# file system, saves, shuts it down, mounts it again and reports what each result file
# holds: "old", "new", "none" (no file), or its size where it holds anything else.
CRASH = """
import collections, json, os, pathlib, subprocess, sys
from korvane import settings
from tests.runvault.records import file_bytes, save

loop, mnt, case, shutdown, rounds = json.loads(sys.argv[1])

def sh(*command):
    subprocess.run(command, check=True, capture_output=True, text=True, timeout=120)

root = pathlib.Path(mnt) / "simulations"
settings.configure(simulations_dir=root)

def crash():
    sh("xfs_io", "-x", "-c", shutdown, mnt)
    sh("umount", mnt)
    sh("mount", loop, mnt)

def holds(path, old, new):
    if not path.exists():
        return "none"
    content = path.read_bytes()
    return "old" if content == old else "new" if content == new else f"{len(content)} other bytes"

def result_file(stored):
    return root / stored.simulation_type / f"{stored.component_name}_{stored.simulation_id}.json"

sh("mount", loop, mnt)
found, others = collections.Counter(), []
for n in range(rounds):
    if case == "a batch of new results":
        saved = [save(component_name=f"batch{n}_{k}", result={"samples": [k] * 2000}) for k in range(200)]
        crash()
        found.update(holds(result_file(stored), None, file_bytes(stored)) for stored in saved)
    else:
        first = save(component_name=f"round{n}", result={"samples": [n] * 20000})
        if case == "a save over a synced result":
            os.sync()
        second = save(component_name=f"round{n}", result={"samples": [n + 0.5] * 30000})
        crash()
        found[holds(result_file(first), file_bytes(first), file_bytes(second))] += 1
    if (root / "circuit").is_dir():  # a crash may take a type directory that was never committed
        others += [name for name in os.listdir(root / "circuit") if not name.endswith(".json")]
sh("umount", mnt)
print(json.dumps({"found": found, "others": others}))
"""

CRASHES = {
    "a save over a fresh result": {"old", "new", "none"},
    "a save over a synced result": {"old", "new"},
    "a batch of new results": {"new", "none"},
}


@pytest.mark.only("xfs", "ext4")
@pytest.mark.parametrize("shutdown", ["shutdown", "shutdown -f"])
@pytest.mark.parametrize("case", CRASHES)
def test_a_crash_leaves_each_result_old_new_or_absent_and_no_temporary(fs, tmp_path, case, shutdown):
    image, mnt = tmp_path / "crash.img", tmp_path / "crash"
    image.touch()
    os.truncate(image, 512 << 20)
    mnt.mkdir()
    loop = subprocess.run(["losetup", "--find", "--show", str(image)], check=True, capture_output=True, text=True).stdout.strip()
    try:
        sh(f"mkfs.{fs['name']}", "-q", loop)
        rounds = 1 if case == "a batch of new results" else 4
        report = run_python([*PRIVATE_MOUNTS, sys.executable, "-c", CRASH], json.dumps([loop, str(mnt), case, shutdown, rounds]))
    finally:
        subprocess.run(["losetup", "-d", loop], check=True)
    assert report["others"] == []  # no named temporary
    assert set(report["found"]) <= CRASHES[case], report["found"]
    assert sum(report["found"].values()) == (200 if case == "a batch of new results" else 4)


PRIVATE_MOUNTS = ["unshare", "--mount", "--propagation", "private"]


def run_python(command, argument):
    """Runs `command` (an interpreter's) with `argument` from the checkout; the JSON it prints last."""
    result = subprocess.run([*command, argument], capture_output=True, text=True, timeout=600, cwd=REPO)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def fill(path):
    """Writes `path` until the file system has not one block left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        for chunk in (1 << 20, 4096, 1):
            try:
                while True:
                    os.write(fd, b"\0" * chunk)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
    finally:
        os.close(fd)


@pytest.mark.only("ext4-full")
def test_a_full_file_system_raises_enospc_and_keeps_the_earlier_result(root, tmp_path):
    first = save(result={"s21": [1.0]})
    path = result_file(root, first)
    before = path.read_bytes()
    filler = tmp_path / "filler"
    try:
        fill(filler)
        for overrides in ({}, {"component_name": "other"}):  # over the earlier result, and a new one
            target = (
                root / "circuit" / f"{overrides.get('component_name', 'wg')}_{runvault._compute_simulation_id(**identity(**overrides))}.json"
            )
            with pytest.raises(OSError) as raised:
                save(**overrides, result={"samples": list(range(200000))})
            assert [type(raised.value), raised.value.errno, raised.value.filename] == [OSError, errno.ENOSPC, str(target)]
            assert path.read_bytes() == before and os.listdir(root / "circuit") == [path.name]
    finally:
        filler.unlink()
    assert runvault.load_simulation_result(first.simulation_id) == first


# The cases of several users sharing a type directory, collected here to run on the file
# system under test (in the shared_root below).
test_a_link_at_the_name_in_another_users_sticky_directory_is_never_written_through = (
    test_robustness.test_a_link_at_the_name_in_another_users_sticky_directory_is_never_written_through
)
test_root_saves_atomically_in_another_users_sticky_directory = test_robustness.test_root_saves_atomically_in_another_users_sticky_directory
test_a_writer_that_cannot_keep_the_group_gives_the_new_file_no_group_bits = (
    test_robustness.test_a_writer_that_cannot_keep_the_group_gives_the_new_file_no_group_bits
)


@pytest.fixture
def shared_root(fs):
    """The root of the cases of several users (test_robustness), on the file system under test."""
    yield from make_shared_root(fs["mount"])


def a_users_result_only_in_place(root):
    """A result of user A's in a type directory only root may write: A's saves go in place.
    Returns its path and bytes."""
    save_as(root, ROOT)
    path = root / "circuit" / result_name()
    os.chown(path, A[0], A[1])
    return path, path.read_bytes()


@pytest.mark.only("ext4-full")
def test_an_in_place_save_on_a_full_file_system_keeps_the_earlier_record(shared_root):
    root, _, shared = shared_root
    path, before = a_users_result_only_in_place(root)
    filler = shared / "filler"
    try:
        fill(filler)
        assert save_as(root, A, n=1, size=200000) == ("OSError", errno.ENOSPC)
    finally:
        filler.unlink()
    assert path.read_bytes() == before and os.listdir(path.parent) == [path.name]


@pytest.mark.only("btrfs")
def test_an_in_place_save_over_a_quota_keeps_the_earlier_record(tmp_path, fs):
    # A fresh btrfs whose subvolume a quota group holds to 1 MB (the kernel's ext4, xfs and
    # tmpfs here keep no quotas: CONFIG_QFMT_V2, CONFIG_XFS_QUOTA, CONFIG_TMPFS_QUOTA),
    # mounted where user A may reach it (not under tmp_path).
    image, mnt = tmp_path / "quota.img", Path(tempfile.mkdtemp(dir=fs["scratch"]))
    image.touch()
    os.truncate(image, 256 << 20)
    os.chmod(mnt, 0o755)
    loop = subprocess.run(["losetup", "--find", "--show", str(image)], check=True, capture_output=True, text=True).stdout.strip()
    try:
        sh("mkfs.btrfs", "-q", loop)
        sh("mount", loop, str(mnt))
        try:
            sh("btrfs", "quota", "enable", str(mnt))
            sh("btrfs", "subvolume", "create", str(mnt / "held"))
            os.chmod(mnt / "held", 0o755)
            for root, _, _ in make_shared_root(mnt / "held"):
                path, before = a_users_result_only_in_place(root)
                sh("btrfs", "qgroup", "limit", "1M", str(mnt / "held"))
                assert save_as(root, A, n=1, size=200000) == ("OSError", errno.EDQUOT)
                assert path.read_bytes() == before and os.listdir(path.parent) == [path.name]
        finally:
            sh("umount", str(mnt))
    finally:
        subprocess.run(["losetup", "-d", loop], check=True)
        mnt.rmdir()


def outcome(call):
    try:
        call()
        return None
    except OSError as error:
        return [type(error).__name__, error.errno, error.filename]


def test_a_read_only_remount_fails_the_store_as_it_fails_a_plain_write(root, fs):
    first = save(result={"s21": [1.0]})
    path = result_file(root, first)
    before = path.read_bytes()
    other = identity(component_name="other")
    other_path = root / "circuit" / f"other_{runvault._compute_simulation_id(**other)}.json"
    new_type = root / "fresh"
    sh("mount", "-i", "-o", "remount,ro", fs["mount"])
    try:
        got = {
            "over a result": [outcome(lambda: save(result={"s21": [2.0]})), outcome(lambda: open(path, "wb"))],
            "a new result": [outcome(lambda: save(**other)), outcome(lambda: open(other_path, "xb"))],
            "a new type directory": [outcome(lambda: save(simulation_type="fresh")), outcome(lambda: new_type.mkdir())],
            "delete": [outcome(lambda: runvault.delete_simulation_result(first.simulation_id)), outcome(lambda: os.unlink(path))],
        }
        found = [
            runvault.load_simulation_result(first.simulation_id),
            runvault.find_simulation_result(**identity()),
            *runvault.list_simulation_results(),
        ]
    finally:
        sh("mount", "-i", "-o", "remount,rw", fs["mount"])
    for case, (store, plain) in got.items():
        assert store == plain and store is not None and store[1] == errno.EROFS, case
    assert found == [first] * 3
    assert path.read_bytes() == before and os.listdir(root / "circuit") == [path.name]


@pytest.mark.only("overlay")
def test_results_in_an_overlays_lower_layer_are_read_replaced_and_deleted_through_the_merged_mount(settings, fs):
    layers = Path(fs["scratch"]) / "layers"
    lower, upper, work, merged = (layers / part for part in ("lower", "upper", "work", "merged"))
    for directory in (lower, upper, work, merged):
        directory.mkdir(parents=True)
    settings.configure(simulations_dir=lower / "simulations")
    first, kept = save(result={"s21": [1.0]}), save(component_name="kept")
    lower_file = result_file(lower / "simulations", first)
    lower_bytes = lower_file.read_bytes()
    sh("mount", "-t", "overlay", "-o", f"lowerdir={lower},upperdir={upper},workdir={work}", "none", str(merged))
    try:
        root = merged / "simulations"
        settings.configure(simulations_dir=root)
        assert runvault.load_simulation_result(first.simulation_id) == first
        assert sorted(r.component_name for r in runvault.list_simulation_results()) == ["kept", "wg"]
        second = save(result={"s21": [2.0]})
        assert result_file(root, second).read_bytes() == file_bytes(second)
        assert runvault.find_simulation_result(**identity()) == second
        assert runvault.delete_simulation_result(kept.simulation_id) is True
        assert runvault.find_simulation_result(**identity(component_name="kept")) is None
        assert [r.simulation_id for r in runvault.list_simulation_results()] == [second.simulation_id]
        outcomes = kill_while_writing(root)
        assert [left for _, left in outcomes] == [[]] * 3  # overlayfs has unnamed files
    finally:
        sh("umount", str(merged))
    # The lower layer is never written: what changed lives in the upper one.
    assert lower_file.read_bytes() == lower_bytes and result_file(lower / "simulations", kept).exists()


@pytest.mark.only("glusterfs", "cephfs")
def test_a_result_saved_through_one_client_is_found_loaded_and_listed_through_the_other(settings, tmp_path, fs):
    roots = [tmp_path / "simulations", Path(fs["client2"]) / tmp_path.relative_to(fs["mount"]) / "simulations"]
    settings.configure(simulations_dir=roots[0])
    first = save(result={"s21": [1.0]})
    settings.configure(simulations_dir=roots[1])
    assert runvault._find_simulation_file(first.simulation_id) == result_file(roots[1], first)
    assert runvault.find_simulation_result(**identity()) == first
    assert runvault.load_simulation_result(first.simulation_id) == first
    assert runvault.list_simulation_results() == [first]
    second = save(component_name="second", result={"s21": [2.0]})
    settings.configure(simulations_dir=roots[0])
    assert runvault.load_simulation_result(second.simulation_id) == second
    assert sorted(r.component_name for r in runvault.list_simulation_results()) == ["second", "wg"]


@pytest.mark.only("glusterfs")
def test_four_writers_through_one_client_cost_readers_through_either_client_almost_no_lookups(tmp_path, fs):
    # Two of the writers save over one hot result of up to 0.5 MB. A reader through the
    # writers' client meets a record every time; one through the other client, whose view
    # of the renames lags, meets a gone or stale name in well under 5% of its loads and
    # finds of the hot result (14% when a name just listed was not looked up again).
    label = tmp_path.relative_to(fs["mount"]) / "simulations"
    readers = {"other": Path(fs["client2"]) / label, "own": tmp_path / "simulations"}
    report = four_writers.run(tmp_path / "simulations", readers, seconds=20)
    assert report["failed"] == {} and report["saves"]["hot"] > 0 and report["saves"]["cold"] > 0
    hot = {client: report[client]["load hot"] + report[client]["find hot"] for client in readers}
    assert set(hot["own"]) == {"record"}, hot["own"]
    missed = sum(count for kind, count in hot["other"].items() if not kind.startswith(("record", "torn")))
    assert missed < 0.05 * hot["other"].total(), hot["other"]


@pytest.mark.only("cephfs")
def test_four_writers_through_one_client_cost_readers_through_either_client_nothing(tmp_path, fs):
    # CephFS keeps its clients coherent (a client's capabilities): a reader through either
    # client meets a complete record at every call, and every listing is complete.
    label = tmp_path.relative_to(fs["mount"]) / "simulations"
    readers = {"other": Path(fs["client2"]) / label, "own": tmp_path / "simulations"}
    report = four_writers.run(tmp_path / "simulations", readers, seconds=20)
    assert report["failed"] == {} and report["saves"]["hot"] > 0 and report["saves"]["cold"] > 0
    for client in readers:
        met = {call: set(outcomes) for call, outcomes in report[client].items()}
        assert met == {"load hot": {"record"}, "find hot": {"record"}, "load another": {"record"}, "list": {"complete"}}, (
            client,
            report[client],
        )


# One client deletes results that it saved a moment before, over and over, while a
# process on the other lists the root: each listing returns or skips each file whole.
DELETER = """
import time
deadline, rounds = time.monotonic() + float(sys.argv[1]), 0
while not rounds or time.monotonic() < deadline:
    saved = [rv.save_simulation_result(**identity(k), result={"k": k}, wavelengths=[1.55], execution_time_seconds=1.0)
             for k in range(10, 14)]
    assert all(rv.delete_simulation_result(record.simulation_id) for record in saved)
    rounds += 1
print(json.dumps(rounds))
"""
LISTER = """
import collections, logging, time
logging.getLogger("korvane").setLevel(logging.ERROR)  # a file deleted before it is read is warned of
deadline, met = time.monotonic() + float(sys.argv[1]), collections.Counter()
while time.monotonic() < deadline:
    try:
        listed = rv.list_simulation_results()
    except Exception as error:
        met[type(error).__name__] += 1
        continue
    kept = sorted(record.component_name for record in listed if record.component_name in {"comp0", "comp1", "comp2", "comp3"})
    met["the kept ones" if kept == [f"comp{k}" for k in range(4)] else f"kept: {kept}"] += 1
print(json.dumps(met))
"""


@pytest.mark.only("glusterfs", "cephfs")
def test_a_delete_through_one_client_while_the_other_lists_costs_the_listing_nothing(tmp_path, fs):
    roots = [tmp_path / "simulations", Path(fs["client2"]) / tmp_path.relative_to(fs["mount"]) / "simulations"]
    finish(spawn(script(roots[0], SEED_KEPT)))
    deleter, lister = spawn(script(roots[0], DELETER), 10.0), spawn(script(roots[1], LISTER), 10.0)
    rounds, met = finish(deleter), finish(lister)
    assert rounds > 0 and set(met) == {"the kept ones"}, met


SEED_KEPT = """
for k in range(4):
    rv.save_simulation_result(**identity(k), result={"k": k}, wavelengths=[1.55], execution_time_seconds=1.0)
print(json.dumps(None))
"""


# What docs/filesystems.md recommends for a reader on another client than the writers':
# the kernel's timeouts at 0 on its mount, and the volume's metadata cache off.
RECOMMENDED_MOUNT = ["--attribute-timeout=0", "--entry-timeout=0", "--negative-timeout=0"]
RECOMMENDED_VOLUME = {"performance.stat-prefetch": "off"}


def gluster(fs, *args):
    sh("gluster", "--mode=script", f"--glusterd-sock={fs['cli']}", *args)


@pytest.fixture
def recommended_client(fs):
    """A third client of the volume, mounted as recommended, with the volume's options set
    for the case (reset after it); yields its mount point."""
    mnt = Path(tempfile.mkdtemp(prefix="client-", dir=fs["scratch"]))
    for option, value in RECOMMENDED_VOLUME.items():
        gluster(fs, "volume", "set", fs["volume"], option, value)
    process = subprocess.Popen(
        [
            "nsenter",
            f"--net={fs['netns']}",
            "glusterfs",
            "--no-daemon",
            f"--volfile-server={fs['server']}",
            f"--volfile-id={fs['volume']}",
            f"--log-file={mnt}.log",
            *RECOMMENDED_MOUNT,
            str(mnt),
        ]
    )
    try:
        deadline = time.monotonic() + 20
        while not os.path.ismount(mnt):
            assert process.poll() is None and time.monotonic() < deadline, "the client did not mount"
            time.sleep(0.05)
        time.sleep(2)  # the other clients take the volume's new graph
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], capture_output=True)
        if process.poll() is None:
            process.kill()
        process.wait()
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True)
        os.rmdir(mnt)
        for option in RECOMMENDED_VOLUME:
            gluster(fs, "volume", "reset", fs["volume"], option)


@pytest.mark.only("glusterfs")
def test_a_reader_on_another_client_mounted_as_recommended_meets_no_cut_short_read(tmp_path, fs, recommended_client):
    label = tmp_path.relative_to(fs["mount"]) / "simulations"
    report = four_writers.run(tmp_path / "simulations", {"other": recommended_client / label}, seconds=20)
    assert report["failed"] == {} and report["saves"]["hot"] > 0
    met = report["other"]
    assert all(sum(outcomes.values()) > 0 for outcomes in met.values()), met
    cut_short = {call: kind for call, outcomes in met.items() for kind in outcomes if "torn" in kind}
    assert cut_short == {}, met
