"""Saving a result: the calls, the record, the result file and what a failure leaves."""

import datetime
import logging
import os
import types

import orjson
import pydantic
import pytest

from korvane.core import runvault
from korvane.models import SimulationHyperparameters, StoredSimulationResult
from tests.runvault.records import file_bytes, identity, save

DEBUG = logging.DEBUG


def result_file(root, stored):
    return root / stored.simulation_type / f"{stored.component_name}_{stored.simulation_id}.json"


def test_the_file_holds_the_indented_dump_of_the_returned_record(root, logs):
    stored = save(execution_time_seconds=3, pdk_version="1.2")
    path = result_file(root, stored)
    assert type(stored) is StoredSimulationResult
    assert stored.simulation_id == runvault._compute_simulation_id(*identity().values())
    assert (stored.pdk_name, stored.pdk_version, stored.korvane_version) == ("generic", "1.2", "0.9.0")
    assert stored.execution_time_seconds == 3.0 and stored.status == "success" and stored.error_message == ""
    content = path.read_bytes()
    assert content == file_bytes(stored)
    assert content.startswith(b'{\n  "component_name": "wg",\n') and content.endswith(b"\n}")
    assert os.listdir(root) == ["circuit"] and os.listdir(root / "circuit") == [path.name]
    assert logs.record_tuples == [("korvane", DEBUG, f"Saved simulation result: {path}")]


def test_saving_the_same_identity_again_replaces_the_file(root):
    first = save(result={"s21": [1.0]}, status="success", wavelengths=[1.5])
    second = save(result={"s21": [2.0, 3.0]}, status="error", error_message="", wavelengths=[1.6, 1.7])
    assert first.simulation_id == second.simulation_id
    assert os.listdir(root / "circuit") == [result_file(root, second).name]
    assert result_file(root, second).read_bytes() == file_bytes(second)
    assert (second.status, second.error_message) == ("error", "")  # stored as given


def test_fields_outside_the_identity_share_the_file(root, settings):
    first = save()
    settings.configure(pdk_name="other")
    second = save(pdk_version="2", wavelengths=[1.3], result={"other": True}, status="error")
    assert (first.simulation_id, first.pdk_name) == (second.simulation_id, "generic")
    assert second.pdk_name == "other"  # taken from the settings at the time of the save
    assert len(os.listdir(root / "circuit")) == 1


def test_non_ascii_names_are_utf8_in_the_file_and_escaped_in_the_identity(root):
    stored = save(component_name="\u00e9t\u00e9")
    path = result_file(root, stored)
    assert path.name == f"\u00e9t\u00e9_{stored.simulation_id}.json"
    assert '"component_name": "\u00e9t\u00e9"'.encode() in path.read_bytes()
    assert stored.simulation_id == runvault._compute_simulation_id(**identity(component_name="\u00e9t\u00e9"))


@pytest.mark.parametrize(
    "now, text",
    [
        (datetime.datetime(2025, 1, 31, 8, 0, 0, tzinfo=datetime.UTC), "2025-01-31T08:00:00+00:00"),
        (datetime.datetime(2025, 1, 31, 8, 0, 0, 50, tzinfo=datetime.UTC), "2025-01-31T08:00:00.000050+00:00"),
    ],
)
def test_simulation_date_is_the_utc_time_in_iso_form(monkeypatch, root, now, text):
    class Clock:
        @staticmethod
        def now(tz):
            assert tz is datetime.UTC
            return now

    monkeypatch.setattr(runvault, "datetime", Clock)
    stored = save()
    assert stored.simulation_date == text
    assert f'"simulation_date": "{text}"'.encode() in result_file(root, stored).read_bytes()


def test_the_calls_and_their_order(monkeypatch, root):
    calls = []

    def recording(name, real):
        def call(*args, **kwargs):
            calls.append((name, args, list(kwargs)))
            return real(*args, **kwargs)

        return call

    for name in ("_compute_simulation_id", "_get_simulation_file_path", "get_pdk_name", "log"):
        monkeypatch.setattr(runvault, name, recording(name, getattr(runvault, name)))
    monkeypatch.setattr(runvault, "StoredSimulationResult", recording("StoredSimulationResult", StoredSimulationResult))
    monkeypatch.setattr(
        runvault, "orjson", types.SimpleNamespace(dumps=recording("orjson.dumps", orjson.dumps), OPT_INDENT_2=orjson.OPT_INDENT_2)
    )

    class Clock:
        @staticmethod
        def now(tz):
            calls.append(("datetime.now", (tz,), []))
            return datetime.datetime(2025, 1, 31, 8, 0, 0, tzinfo=tz)

    class Version:
        def __str__(self):
            calls.append(("str(__version__)", (), []))
            return "7.0"

    monkeypatch.setattr(runvault, "datetime", Clock)
    monkeypatch.setattr(runvault, "__version__", Version())

    stored = save()
    simulation_id = stored.simulation_id
    assert [(name, args) for name, args, _ in calls] == [
        ("_compute_simulation_id", ()),
        ("_get_simulation_file_path", ("circuit", "wg", simulation_id)),
        ("get_pdk_name", ()),
        ("datetime.now", (datetime.UTC,)),
        ("str(__version__)", ()),
        ("StoredSimulationResult", ()),
        ("orjson.dumps", (stored.model_dump(),)),
        ("log", ()),
    ]
    keywords = {name: kw for name, _, kw in calls}
    assert keywords["_compute_simulation_id"] == list(identity())
    assert keywords["StoredSimulationResult"] == [
        "component_name",
        "factory_name",
        "component_settings",
        "model_parameters",
        "hyperparameters",
        "simulation_type",
        "simulation_id",
        "pdk_name",
        "pdk_version",
        "simulation_date",
        "korvane_version",
        "result",
        "wavelengths",
        "execution_time_seconds",
        "status",
        "error_message",
    ]
    assert keywords["orjson.dumps"] == ["option"]
    assert stored.korvane_version == "7.0"


def test_the_identity_objects_are_passed_through(root):
    settings_dict = {"width": 0.5}
    hyper = SimulationHyperparameters(mesh=2)
    stored = save(component_settings=settings_dict, hyperparameters=hyper, simulation_type="fdtd")
    assert stored.component_settings == settings_dict and stored.hyperparameters == hyper
    assert orjson.loads(result_file(root, stored).read_bytes())["hyperparameters"] == {"mesh": 2}


def test_a_new_root_and_type_directory_are_created(root):
    stored = save(simulation_type="mode")
    assert result_file(root, stored).is_file()


def test_an_empty_type_writes_into_the_root(root):
    stored = save(simulation_type="")
    assert result_file(root, stored) == root / f"wg_{stored.simulation_id}.json"
    assert result_file(root, stored).is_file()
    assert runvault._find_simulation_file(stored.simulation_id) is None  # lookups by ID do not see it


@pytest.mark.parametrize(
    "overrides, error, created",
    [
        (dict(simulation_type=1), TypeError, False),  # refused by the identity computation
        (dict(simulation_type="../outside"), ValueError, False),
        (dict(component_name="a/b"), ValueError, False),
        (dict(wavelengths=["red"]), pydantic.ValidationError, True),  # the model's validation
        (dict(result={"points": {1, 2}}), orjson.JSONEncodeError, True),  # the serialiser's refusal
        (dict(result={"big": 2**70}), orjson.JSONEncodeError, True),
    ],
)
def test_a_failure_before_the_write_writes_nothing(tmp_path, root, overrides, error, created):
    with pytest.raises(error):
        save(**overrides)
    # Only the type directory is left, when the failure came after it was made.
    assert list(tmp_path.rglob("*")) == ([root, root / "circuit"] if created else [])


def test_a_failed_save_leaves_the_earlier_file_unchanged(root):
    earlier = save()
    before = result_file(root, earlier).read_bytes()
    with pytest.raises(orjson.JSONEncodeError):
        save(result={"points": {1, 2}})
    assert os.listdir(root / "circuit") == [result_file(root, earlier).name]
    assert result_file(root, earlier).read_bytes() == before


# A save over an earlier result is refused exactly where the in-place write (open with
# O_WRONLY|O_CREAT|O_TRUNC) would be, with the same error.
@pytest.mark.parametrize("blocker", ["directory", "read-only result", "read-only type directory, new result"])
def test_a_failed_write_raises_and_leaves_no_temporary(request, root, blocker):
    earlier = save()
    path = result_file(root, earlier)
    if blocker == "directory":
        path.unlink()
        (path / "inside").mkdir(parents=True)
        expected = IsADirectoryError
    elif blocker == "read-only result":
        request.getfixturevalue("denied")(path, 0o444)
        expected = PermissionError
    else:
        path.unlink()
        request.getfixturevalue("denied")(root / "circuit", 0o555)
        expected = PermissionError
    before = sorted(os.listdir(root / "circuit"))
    with pytest.raises(expected) as raised:
        save(result={"new": True})
    assert raised.value.filename == str(path)
    assert sorted(os.listdir(root / "circuit")) == before
    if blocker == "read-only result":
        assert path.read_bytes() == file_bytes(earlier)


def test_a_writable_result_in_a_read_only_type_directory_is_written_in_place(denied, root):
    path = result_file(root, save())
    path.chmod(0o600)
    inode = path.stat().st_ino
    denied(root / "circuit", 0o555)
    again = save(result={"s21": [0.75] * 50})
    assert path.read_bytes() == file_bytes(again)
    assert (path.stat().st_ino, oct(path.stat().st_mode & 0o777)) == (inode, "0o600")  # the same file, written
    assert os.listdir(root / "circuit") == [path.name]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o2660])
def test_a_save_over_an_earlier_result_keeps_its_permission_bits(root, mode):
    path = result_file(root, save())
    path.chmod(mode)
    inode = path.stat().st_ino
    again = save(result={"s21": [0.125]})
    assert path.read_bytes() == file_bytes(again)
    assert path.stat().st_ino != inode  # replaced, not written in place
    assert oct(path.stat().st_mode & 0o7777) == oct(mode)


@pytest.mark.parametrize("where", ["type directory", "parent of the root"])
def test_an_error_names_the_path_by_the_callers_text(request, tmp_path, settings, where):
    # The name's bytes (C3 A9) decode as "\u00e9": the error must not name that.
    name = "\udcc3\udca9"
    if where == "type directory":
        root = tmp_path / "simulations"
        root.write_bytes(b"")  # a file where the root should be
        failed, expected = root / name, NotADirectoryError
    else:
        parent = tmp_path / name
        parent.mkdir()
        request.getfixturevalue("denied")(parent, 0o555)
        root = parent / "simulations"
        failed, expected = root, PermissionError
    settings.configure(simulations_dir=root)
    with pytest.raises(expected) as raised:
        save(simulation_type=name)
    assert raised.value.filename == os.fspath(failed)


def test_a_failing_debug_message_propagates_after_the_write(monkeypatch, root):
    def broken():
        raise RuntimeError("no logger")

    monkeypatch.setattr(runvault, "log", broken)
    with pytest.raises(RuntimeError, match="no logger"):
        save()
    (path,) = (root / "circuit").iterdir()
    assert StoredSimulationResult.model_validate(orjson.loads(path.read_bytes())).component_name == "wg"
