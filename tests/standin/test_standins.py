"""Tests of the host stand-ins, where a fault would hide one in the native modules."""

import json
import os
import subprocess
import sys
from pathlib import Path

import orjson
import pytest

from korvane.core import database as db
from korvane.core.lazy import lazy_import
from korvane.models import SimulationHyperparameters, StoredSimulationResult

STANDIN = Path(__file__).resolve().parents[2] / "standin"


def run_python(code: str, *extra_path: Path) -> list:
    """Run ``code`` in a fresh interpreter; it prints one JSON value, returned here."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(str, (STANDIN, *extra_path))))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


# --- packages --------------------------------------------------------------


def test_korvane_core_is_extended_from_another_path_entry(tmp_path):
    (tmp_path / "korvane" / "core").mkdir(parents=True)
    (tmp_path / "korvane" / "core" / "elsewhere.py").write_text("WHERE = 'other entry'\n")
    code = """
import json, sys
import korvane
loaded = sorted(m for m in ("orjson", "pydantic", "korvane.logger", "korvane.settings",
                            "korvane.models", "korvane.core") if m in sys.modules)
import korvane.core.elsewhere as e
print(json.dumps([korvane.__version__, loaded, e.WHERE]))
"""
    assert run_python(code, tmp_path) == ["0.9.0", [], "other entry"]


def test_models_import_no_orjson_logger_or_settings():
    code = """
import json, sys
import korvane.models
print(json.dumps([m in sys.modules for m in ("orjson", "korvane.logger", "korvane.settings")]))
"""
    assert run_python(code) == [False, False, False]


# --- lazy_import -------------------------------------------------------------


def test_lazy_import_loads_nothing_until_first_use():
    code = """
import json, sys
from korvane.core.lazy import lazy_import
orjson = lazy_import("orjson")
get_logger = lazy_import("korvane.logger", "get_logger")
reprs = [repr(orjson), repr(get_logger)]
before = ["orjson" in sys.modules, "korvane.logger" in sys.modules]
dumped = orjson.dumps({"a": 1}).decode()
name = get_logger().name
after = ["orjson" in sys.modules, "korvane.logger" in sys.modules]
print(json.dumps([before, reprs, dumped, name, after]))
"""
    before, reprs, dumped, name, after = run_python(code)
    assert before == [False, False]
    assert "orjson" in reprs[0] and "korvane.logger" in reprs[1] and "get_logger" in reprs[1]
    assert (dumped, name, after) == ('{"a":1}', "korvane", [True, True])


@pytest.fixture
def target(tmp_path, monkeypatch):
    """A throw-away module ``lazytarget`` that is not imported yet."""
    (tmp_path / "lazytarget.py").write_text("VALUE = 42\ndef double(x):\n    return 2 * x\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "lazytarget", raising=False)
    yield "lazytarget"
    sys.modules.pop("lazytarget", None)


def test_module_proxy_forwards_and_does_not_reimport(target, monkeypatch):
    proxy = lazy_import(target)
    assert target not in sys.modules
    assert proxy.VALUE == 42
    module = sys.modules[target]
    assert "double" in dir(proxy)
    monkeypatch.setattr(module, "VALUE", 7)
    assert proxy.VALUE == 7
    del sys.modules[target]
    assert proxy.VALUE == 7  # the kept module, not a fresh import
    assert target not in sys.modules
    with pytest.raises(AttributeError):
        _ = proxy.missing


def test_attribute_proxy_forwards_call_str_and_attributes(target, monkeypatch):
    double = lazy_import(target, "double")
    value = lazy_import(target, "VALUE")
    assert target not in sys.modules
    assert double(21) == 42
    module = sys.modules[target]
    assert double.__name__ == "double"
    assert str(value) == "42"
    assert str(double) == str(module.double)
    monkeypatch.setattr(module, "double", lambda x: -x)
    assert double(5) == -5  # attribute resolved at each use
    del sys.modules[target]
    assert double(1) == -1
    assert target not in sys.modules


# --- models ------------------------------------------------------------------


def test_hyperparameters_allow_any_field():
    assert SimulationHyperparameters().model_dump() == {}
    assert SimulationHyperparameters(mesh=2).model_dump() == {"mesh": 2}


def test_stored_result_round_trip_through_orjson():
    record = StoredSimulationResult(
        component_name="mzi_L10",
        factory_name="mzi",
        component_settings={"length": 10.0},
        model_parameters={"n": [1.5, 2.0]},
        hyperparameters=SimulationHyperparameters(mesh=2, solver="fdtd"),
        simulation_type="",
        simulation_id="abc123",
        pdk_name="generic",
        simulation_date="2025-01-02T03:04:05",
        korvane_version="0.9.0",
        result={"s21": {"re": [0.1, 0.2], "im": [0.0, -0.1]}},
        wavelengths=[1.5, 1.55],
        execution_time_seconds=0.25,
        status="error",
        error_message="diverged",
    )
    dumped = record.model_dump()
    assert list(dumped) == [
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
    assert dumped["hyperparameters"] == {"mesh": 2, "solver": "fdtd"}
    text = orjson.dumps(dumped, option=orjson.OPT_INDENT_2)
    back = StoredSimulationResult.model_validate(orjson.loads(text))
    assert back == record
    assert back.model_dump() == dumped


# --- settings ----------------------------------------------------------------


def test_settings_configure_and_reset(tmp_path):
    from korvane import settings

    try:
        settings.configure(simulations_dir=str(tmp_path / "sims"))
        assert settings.get_simulations_dir() == tmp_path / "sims"
        assert settings.get_build_dir() == Path.home() / ".korvane" / "build"
        settings.configure(build_dir=tmp_path, pdk_name="demo")
        assert (settings.get_build_dir(), settings.get_pdk_name()) == (tmp_path, "demo")
        assert settings.get_simulations_dir() == tmp_path / "sims"
    finally:
        settings.reset()
    assert settings.get_simulations_dir() == Path.home() / ".korvane" / "simulations"
    assert settings.get_pdk_name() == "generic"
    assert not (tmp_path / "sims").exists()


# --- database ----------------------------------------------------------------


@pytest.fixture
def database():
    db.reset()
    db.register_component(3, "mzi_L10", "mzi")
    db.register_component(1, "straight_W0p5_L10", "straight")
    db.register_component(2, "straight_W0p5_L3", "straight")
    db.register_component(4, "bend_R5", "bend", status="BROKEN")
    yield db
    db.reset()


def test_get_factories_by_idxs(database):
    assert database.calls == []
    found = database.get_factories_by_idxs(3, 2, 1, 9)
    assert list(found) == ["mzi", "straight"]
    assert [(f.name, f.status) for f in found.values()] == [("mzi", "AVAILABLE"), ("straight", "AVAILABLE")]
    assert isinstance(found["mzi"], database.Factory)
    assert database.get_factories_by_idxs() == {}
    assert database.calls == [
        ("get_factories_by_idxs", (3, 2, 1, 9)),
        ("get_factories_by_idxs", ()),
    ]


def test_add_factories_upserts_and_records(database):
    found = database.get_factories_by_idxs(1, 3)
    found["straight"].status = "OUTDATED"
    new = database.Factory("ring", "OUTDATED")
    database.add_factories(found["straight"], new)
    assert database.factory_status("straight") == "OUTDATED"
    assert database.factory_status("mzi") == "AVAILABLE"
    assert database.factory_status("nope") is None
    assert database.factories_with_status("OUTDATED") == ["ring", "straight"]
    assert database.calls[1] == ("add_factories", (found["straight"], new))


def test_remove_components_by_factories(database):
    database.remove_components_by_factories("straight", "bend")
    assert database.component_idxs() == [3]
    assert database.factories_with_status("AVAILABLE") == ["mzi", "straight"]
    assert database.calls == [("remove_components_by_factories", ("straight", "bend"))]


# --- halvex ------------------------------------------------------------------


@pytest.mark.klayout
def test_halvex_factories_and_unnamed_cells():
    import halvex

    halvex.reset()
    try:
        s, b, m = halvex.straight(), halvex.bend(), halvex.mzi(length=3.0)
        assert [c.factory_name for c in (s, b, m)] == ["straight", "bend", "mzi"]
        assert [c.name for c in (s, b, m)] == ["straight_W0p5_L10", "bend_R5", "mzi_L3"]
        assert halvex.straight() is s
        assert m.kdb_cell.child_cells() == 2
        u = halvex.unnamed_cell(m, s)
        assert u.name == f"Unnamed_{u.cell_index()}"
        assert not u.has_factory_name()
        with pytest.raises(ValueError):
            _ = u.factory_name
        assert sorted(c.name for c in halvex.cellbank.top_kcells()) == [u.name]
        halvex.reset()
        assert halvex.cellbank.cells() == 0 and len(halvex.cellbank.kcells) == 0
        s2 = halvex.straight()
        assert s2 is not s and not s2.destroyed()
        assert (s2.name, s2.cell_index(), halvex.cellbank.cells()) == ("straight_W0p5_L10", 0, 1)
    finally:
        halvex.reset()
