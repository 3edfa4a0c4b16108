"""Loading a result by ID and finding it by its identity fields."""

import logging
import os
import threading
import types
from pathlib import Path

import orjson
import pydantic
import pytest

from korvane.core import runvault
from tests.runvault.records import identity, place, record, save


def test_a_saved_result_is_found_and_loaded(root):
    stored = save()
    assert runvault.find_simulation_result(**identity()) == stored
    assert runvault.find_simulation_result(**identity(component_settings={"length": 10, "width": 0.5})) == stored
    assert runvault.load_simulation_result(stored.simulation_id) == stored


@pytest.mark.parametrize(
    "overrides",
    [
        dict(simulation_type="fdtd"),
        dict(component_name="wg2"),
        dict(factory_name="bend"),
        dict(component_settings={"width": 0.5, "length": 10.0}),
        dict(model_parameters={"loss": 1}),
        dict(hyperparameters=runvault.SimulationHyperparameters(mesh=1)),
    ],
)
def test_any_other_identity_finds_nothing(root, overrides):
    save()
    assert runvault.find_simulation_result(**identity(**overrides)) is None


def test_a_file_that_vanished_after_the_lookup_is_a_warning(monkeypatch, root, logs):
    gone = root / "circuit" / "wg_0123456789abcdef.json"
    monkeypatch.setattr(runvault, "_find_simulation_file", lambda simulation_id: gone)
    assert runvault.load_simulation_result("0123456789abcdef") is None
    assert logs.record_tuples == [("korvane", logging.WARNING, f"Simulation file not found: {gone}")]


@pytest.mark.parametrize(
    "content, error",
    [
        (b"", orjson.JSONDecodeError),
        (b'{"component_name": "wg"', orjson.JSONDecodeError),
        (b"\xff{}", orjson.JSONDecodeError),
        (b'{"component_name": "wg"}', pydantic.ValidationError),
        (b"[]", pydantic.ValidationError),
    ],
)
def test_a_damaged_file_raises_the_decoders_or_the_models_error(root, logs, content, error):
    place(root / "circuit" / "wg_0123456789abcdef.json", content)
    with pytest.raises(error):
        runvault.load_simulation_result("0123456789abcdef")
    assert logs.record_tuples == []


def test_an_unreadable_file_raises_the_read_error(root, denied):
    path = place(root / "circuit" / "wg_0123456789abcdef.json", record())
    denied(path)
    with pytest.raises(PermissionError) as raised:
        runvault.load_simulation_result("0123456789abcdef")
    assert (raised.value.errno, raised.value.filename) == (13, str(path))


def test_a_directory_with_a_result_files_name_raises_the_read_error(root):
    path = root / "circuit" / "wg_0123456789abcdef.json"
    path.mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as raised:
        runvault.load_simulation_result("0123456789abcdef")
    assert raised.value.filename == str(path)


def test_the_file_found_first_is_the_one_read(root):
    for simulation_type in ("a", "b", "c"):
        place(root / simulation_type / "wg_0123456789abcdef.json", record(simulation_type=simulation_type))
    first = runvault._find_simulation_file("0123456789abcdef").parent.name
    assert runvault.load_simulation_result("0123456789abcdef").simulation_type == first


def test_load_decodes_the_files_bytes_and_validates_the_mapping(monkeypatch, root):
    path = place(root / "circuit" / "wg_0123456789abcdef.json", record())
    seen = []

    def loads(data):
        seen.append(data)
        return orjson.loads(data)

    class Model:
        @staticmethod
        def model_validate(data):
            seen.append(data)
            return "validated"

    monkeypatch.setattr(runvault, "orjson", types.SimpleNamespace(loads=loads))
    monkeypatch.setattr(runvault, "StoredSimulationResult", Model)
    assert runvault.load_simulation_result("0123456789abcdef") == "validated"
    assert seen == [path.read_bytes(), orjson.loads(path.read_bytes())] and type(seen[0]) is bytes


def test_find_passes_the_identity_by_keyword_and_the_id_positionally(monkeypatch, root):
    calls = []

    def compute(**fields):
        calls.append(("compute", fields))
        return "the id"

    def load(*args, **kwargs):
        calls.append(("load", args, kwargs))
        return "loaded"

    monkeypatch.setattr(runvault, "_compute_simulation_id", compute)
    monkeypatch.setattr(runvault, "load_simulation_result", load)
    fields = identity(simulation_type=7)  # not checked by find itself
    assert runvault.find_simulation_result(**fields) == "loaded"
    assert calls == [("compute", fields), ("load", ("the id",), {})]
    assert list(calls[0][1]) == list(identity())


def test_find_with_a_type_that_is_no_str_looks_for_nothing(monkeypatch, root):
    def fail(simulation_id):
        raise AssertionError("looked for a file")

    monkeypatch.setattr(runvault, "_find_simulation_file", fail)
    with pytest.raises(TypeError, match=r"^Argument 'simulation_type' has incorrect type \(expected str, got int\)$"):
        runvault.find_simulation_result(**identity(simulation_type=1))


def pipe_source(tmp_path, data, *, removed_once_open=False):
    """A named pipe that a thread fills with `data` once a reader has opened it."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def fill():
        with open(fifo, "wb") as f:  # returns once the reader has the pipe open
            if removed_once_open:
                fifo.unlink()
            f.write(data)

    threading.Thread(target=fill, daemon=True).start()
    return fifo


@pytest.mark.parametrize("reader", ["load", "list"])
@pytest.mark.parametrize("source", ["procfs, no size announced", "sysfs, a page announced", "pipe, 300 KB", "pipe removed once opened"])
def test_a_file_is_read_to_its_end_whatever_size_was_announced(monkeypatch, tmp_path, root, reader, source):
    # What fstat says is only where the read starts: kernel files announce nothing or a
    # page, a pipe nothing, and a file may grow, shrink or lose its name meanwhile.
    if source.startswith("procfs"):
        target, expected = Path("/proc/version"), Path("/proc/version").read_bytes()
    elif source.startswith("sysfs"):
        target = Path("/sys/devices/system/cpu/online")
        if not target.exists():
            pytest.skip("no sysfs here")
        expected = target.read_bytes()
        assert 0 < len(expected) < target.stat().st_size
    else:
        expected = bytes(range(256)) * 1200
        target = pipe_source(tmp_path, expected, removed_once_open=source.endswith("opened"))
    (root / "circuit").mkdir(parents=True)
    (root / "circuit" / "wg_0123456789abcdef.json").symlink_to(target)
    seen = []

    def loads(data):
        seen.append(data)
        return record().model_dump()

    monkeypatch.setattr(runvault, "orjson", types.SimpleNamespace(loads=loads))
    if reader == "load":
        assert runvault.load_simulation_result("0123456789abcdef") == record()
    else:
        assert runvault.list_simulation_results() == [record()]
    assert seen == [expected] and type(seen[0]) is bytes
