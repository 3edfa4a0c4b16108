"""Deleting one result by ID and clearing the results of a filtered listing."""

import errno
import json
import logging
import os
import shutil
import subprocess
import sys

import pytest

from korvane.core import runvault
from tests.helpers import REPO, seconds
from tests.runvault.records import TYPE_OUTSIDE, place, record, save

DEBUG = logging.DEBUG


def cleared(count):
    return ("korvane", DEBUG, f"Cleared {count} simulation result(s)")


def deleted(path):
    return ("korvane", DEBUG, f"Deleted simulation file: {path}")


def test_delete_removes_the_file_once_and_keeps_the_directory(root, logs):
    stored = save()
    path = root / "circuit" / f"wg_{stored.simulation_id}.json"
    logs.clear()
    assert runvault.delete_simulation_result(stored.simulation_id) is True
    assert runvault.delete_simulation_result(stored.simulation_id) is False
    assert os.listdir(root) == ["circuit"] and os.listdir(root / "circuit") == []
    assert logs.record_tuples == [deleted(path)]


def test_one_file_goes_per_delete(root):
    for simulation_type in ("a", "b"):
        place(root / simulation_type / "wg_0123456789abcdef.json", record())
    assert runvault.delete_simulation_result("0123456789abcdef") is True
    assert len(list(root.rglob("*.json"))) == 1
    assert runvault.delete_simulation_result("0123456789abcdef") is True
    assert list(root.rglob("*.json")) == []


def test_a_file_that_vanished_after_the_lookup_is_not_deleted(monkeypatch, root, logs):
    monkeypatch.setattr(runvault, "_find_simulation_file", lambda simulation_id: root / "t" / "gone.json")
    assert runvault.delete_simulation_result("0123456789abcdef") is False
    assert logs.record_tuples == []


def test_a_file_that_cannot_be_removed_raises(root, denied, logs):
    path = place(root / "circuit" / "wg_0123456789abcdef.json", record())
    denied(root / "circuit", 0o555)
    with pytest.raises(PermissionError) as raised:
        runvault.delete_simulation_result("0123456789abcdef")
    assert (raised.value.errno, raised.value.filename) == (13, str(path))
    assert path.exists() and logs.record_tuples == []


@pytest.mark.parametrize(
    "error, raised",
    [
        (errno.ENOENT, None),  # gone already: not removed by this call, no error
        (errno.EACCES, PermissionError),
        (errno.EPERM, PermissionError),
        (errno.EROFS, OSError),
        (errno.EISDIR, IsADirectoryError),
        (errno.EBUSY, OSError),
    ],
    ids=lambda value: errno.errorcode[value] if isinstance(value, int) else None,
)
def test_an_unlink_that_finds_the_file_gone_is_no_removal_and_other_errors_raise(root, logs, error, raised):
    # The store's own delete (the probe's copy), its unlink answering `error`: with ENOENT,
    # what it answers where another process removed the file after the existence test.
    probing = pytest.importorskip("tests.runvault.probing")
    path = place(root / "circuit" / "wg_0123456789abcdef.json", record())
    hook = probing.Hook([probing.Rule("unlinkat", "result", error)])
    if raised is None:
        assert probing.probe.probed(hook, lambda: probing.probe.delete_simulation_result("0123456789abcdef")) is False
    else:
        with pytest.raises(OSError) as failed:
            probing.probe.probed(hook, lambda: probing.probe.delete_simulation_result("0123456789abcdef"))
        assert [type(failed.value), failed.value.errno, failed.value.filename] == [raised, error, str(path)]
    assert logs.record_tuples == [] and path.exists()


# What a clear in a fresh interpreter (the installed module) returns and logs while
# strace's fault injection makes the unlink of one path answer ENOENT, as it does where
# another process removed the file after the existence test; the file itself stays on
# disk, so that the test sees nothing was removed.
UNLINK_ANSWERING = """
import json, logging, pathlib, sys
from korvane import settings
from korvane.core import runvault

settings.configure(simulations_dir=pathlib.Path(sys.argv[1]))
messages = []

class Keep(logging.Handler):
    def emit(self, record):
        messages.append(record.getMessage())

logger = logging.getLogger("korvane")
logger.setLevel(logging.DEBUG)
logger.addHandler(Keep())
print(json.dumps([runvault.clear_simulation_results(), messages]))
"""


@pytest.fixture
def unlink_answering(root):
    """Runs a clear of the root in a fresh interpreter whose unlink of `path` fails with
    `error`; returns what the clear returned and the messages it logged."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed (its fault injection makes the unlink fail)")
    tried = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True, text=True)
    if tried.returncode != 0:
        pytest.skip(f"strace cannot trace here: {tried.stderr.strip()}")

    def run(path, error):
        command = [
            "strace",
            "-f",
            "-qq",
            "-o",
            os.devnull,
            "-P",
            str(path),
            "-e",
            "trace=unlink,unlinkat",
            "-e",
            f"inject=unlink,unlinkat:error={errno.errorcode[error]}",
            sys.executable,
            "-c",
            UNLINK_ANSWERING,
            str(root),
        ]
        result = subprocess.run(command, capture_output=True, text=True, timeout=seconds(120), cwd=REPO)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout.strip().splitlines()[-1])

    return run


def test_a_clear_goes_on_past_a_file_that_another_process_removed_first(root, unlink_answering):
    paths = [
        place(
            root / "circuit" / f"wg{k}_{k}{k}{k}{k}aaaaaaaaaaaa.json",
            record(component_name=f"wg{k}", simulation_id=f"{k}{k}{k}{k}aaaaaaaaaaaa", simulation_date=f"2025-01-0{k}T00:00:00+00:00"),
        )
        for k in (3, 2, 1)
    ]  # newest first, the listing's order
    outcome, messages = unlink_answering(paths[1], errno.ENOENT)
    assert outcome == 2
    assert messages == [f"Deleted simulation file: {paths[0]}", f"Deleted simulation file: {paths[2]}", "Cleared 2 simulation result(s)"]
    assert [path.exists() for path in paths] == [False, True, False]


# ---- clearing -----------------------------------------------------------------------------


def test_clearing_everything_removes_every_valid_file_and_keeps_the_damaged(root, logs):
    first = save(component_name="a")
    second = save(component_name="b", status="error", simulation_type="fdtd")
    damaged = place(root / "circuit" / "broken_0000000000000000.json", "nope")
    logs.clear()
    assert runvault.clear_simulation_results() == 2
    assert runvault.list_simulation_results() == []
    assert list(root.rglob("*.json")) == [damaged] and sorted(os.listdir(root)) == ["circuit", "fdtd"]
    paths = {r.simulation_id: root / r.simulation_type / f"{r.component_name}_{r.simulation_id}.json" for r in (first, second)}
    newest_first = [second, first] if second.simulation_date >= first.simulation_date else [first, second]
    assert [t for t in logs.record_tuples if t[1] == DEBUG] == [*[deleted(paths[r.simulation_id]) for r in newest_first], cleared(2)]


def test_clearing_one_type_leaves_the_others(root):
    save(simulation_type="circuit")
    kept = save(simulation_type="fdtd")
    assert runvault.clear_simulation_results(simulation_type="circuit") == 1
    assert runvault.list_simulation_results() == [kept]


def test_clearing_with_a_type_leading_outside_raises_and_removes_nothing(root):
    save()
    with pytest.raises(ValueError) as refused:
        runvault.clear_simulation_results(simulation_type="circuit/..")
    assert str(refused.value) == TYPE_OUTSIDE.format("circuit/..")
    assert len(list(root.rglob("*.json"))) == 1


def test_a_record_whose_id_names_no_file_is_not_counted(root, logs):
    place(root / "t" / "wg_aaaaaaaaaaaaaaaa.json", record(simulation_id="bbbbbbbbbbbbbbbb"))
    assert runvault.clear_simulation_results() == 0
    assert logs.record_tuples == [cleared(0)]  # the loop ran
    assert len(list(root.rglob("*.json"))) == 1


def test_a_record_whose_id_names_another_file_removes_that_file(root):
    place(root / "t" / "wg_aaaaaaaaaaaaaaaa.json", record(simulation_id="bbbbbbbbbbbbbbbb", pdk_name="mislabelled"))
    other = place(root / "t" / "other_bbbbbbbbbbbbbbbb.json", "damaged, so not listed")
    assert runvault.clear_simulation_results(pdk_name="mislabelled") == 1
    assert not other.exists() and (root / "t" / "wg_aaaaaaaaaaaaaaaa.json").exists()


def test_a_deletion_that_raises_stops_the_clearing(root, denied, logs):
    place(root / "open" / "new_aaaaaaaaaaaaaaaa.json", record(simulation_id="aaaaaaaaaaaaaaaa", simulation_date="2025-02-01T00:00:00+00:00"))
    place(root / "closed" / "mid_bbbbbbbbbbbbbbbb.json", record(simulation_id="bbbbbbbbbbbbbbbb", simulation_date="2025-01-15T00:00:00+00:00"))
    place(root / "open" / "old_cccccccccccccccc.json", record(simulation_id="cccccccccccccccc", simulation_date="2025-01-01T00:00:00+00:00"))
    denied(root / "closed", 0o555)
    with pytest.raises(PermissionError):
        runvault.clear_simulation_results()
    assert sorted(p.name for p in root.rglob("*.json")) == ["mid_bbbbbbbbbbbbbbbb.json", "old_cccccccccccccccc.json"]
    assert logs.record_tuples == [deleted(root / "open" / "new_aaaaaaaaaaaaaaaa.json")]


def test_clear_passes_the_filters_by_keyword_and_each_id_positionally(monkeypatch):
    calls = []

    def listing(*args, **kwargs):
        calls.append(("list", args, kwargs))
        return [record(simulation_id="a"), record(simulation_id="b"), record(simulation_id="c")]

    def delete(*args, **kwargs):
        calls.append(("delete", args, kwargs))
        return args[0] != "b"

    monkeypatch.setattr(runvault, "list_simulation_results", listing)
    monkeypatch.setattr(runvault, "delete_simulation_result", delete)
    assert runvault.clear_simulation_results(component_name="wg", pdk_name="") == 2
    assert calls == [
        ("list", (), dict(component_name="wg", factory_name=None, simulation_type=None, pdk_name="")),
        ("delete", ("a",), {}),
        ("delete", ("b",), {}),
        ("delete", ("c",), {}),
    ]


# ---- the store's stale temporaries --------------------------------------------------------

DAY = 24 * 60 * 60
OWN_STALE, OWN_FRESH = ".runvault-4242-9f3a0c1b2d4e5f60-1a.tmp", ".runvault-4242-9f3a0c1b2d4e5f60-1b.tmp"
# Names like the store's that it never makes, and kinds of entry it never leaves.
FOREIGN = [
    ".runvault-x.tmp",
    "foo.tmp",
    ".runvault-4242-9F3A-1.tmp",
    ".runvault-4242-9f3a-1.tmp.bak",
    "x.runvault-4242-9f3a-1.tmp",
    ".runvault--9f3a-1.tmp",
    ".runvault-4242-9f3a-1-2.tmp",
]


def aged(path, seconds):
    then = os.stat(path, follow_symlinks=False).st_mtime - seconds
    os.utime(path, (then, then), follow_symlinks=False)
    return path


@pytest.fixture
def leftovers(root, tmp_path):
    """Two type directories holding the store's temporaries (stale, and fresh by an hour)
    beside foreign files, a directory and a link of the store's pattern, all stale."""
    made = {}
    for type_dir in ("circuit", "fdtd"):
        directory = root / type_dir
        directory.mkdir(parents=True)
        for name in (OWN_STALE, OWN_FRESH, *FOREIGN):
            (directory / name).write_bytes(b"{}")
        (directory / ".runvault-1-a-2.tmp").mkdir()
        target = tmp_path / f"target-{type_dir}"
        target.write_bytes(b"not the store's")
        (directory / ".runvault-1-a-3.tmp").symlink_to(target)
        for name in os.listdir(directory):
            aged(directory / name, DAY + 60)
        aged(target, DAY + 60)
        aged(directory / OWN_FRESH, -(DAY + 60) + (DAY - 3600))  # 23 hours old
        made[type_dir] = sorted(os.listdir(directory))
    return made


@pytest.mark.parametrize("simulation_type, pruned", [(None, ["circuit", "fdtd"]), ("circuit", ["circuit"])])
@pytest.mark.parametrize("matched", [True, False])
def test_clear_removes_the_stores_stale_temporaries_of_the_directories_it_lists(root, logs, leftovers, simulation_type, pruned, matched):
    saved = save()
    logs.clear()
    filters = {} if matched else {"component_name": "nothing"}
    assert runvault.clear_simulation_results(simulation_type=simulation_type, **filters) == (1 if matched else 0)
    assert logs.record_tuples == ([deleted(root / "circuit" / f"wg_{saved.simulation_id}.json"), cleared(1)] if matched else [])
    for type_dir, names in leftovers.items():
        kept = [name for name in names if not (type_dir in pruned and name == OWN_STALE)]
        if type_dir == "circuit" and not matched:
            kept = sorted(kept + [f"wg_{saved.simulation_id}.json"])
        assert sorted(os.listdir(root / type_dir)) == kept
        assert (root / type_dir / ".runvault-1-a-3.tmp").read_bytes() == b"not the store's"


def test_a_stale_temporary_that_cannot_be_removed_is_left_without_an_error(root, denied, logs):
    for type_dir in ("circuit", "closed"):
        (root / type_dir).mkdir(parents=True)
        (root / type_dir / OWN_STALE).write_bytes(b"")
        aged(root / type_dir / OWN_STALE, DAY + 60)
    stale = root / "circuit" / OWN_STALE
    denied(root / "circuit", 0o555)  # cannot be removed
    denied(root / "closed", 0)  # cannot even be listed
    assert runvault.clear_simulation_results() == 0
    assert stale.exists() and logs.record_tuples == []
    denied(root / "closed", 0o755)
    assert os.listdir(root / "closed") == [OWN_STALE]
