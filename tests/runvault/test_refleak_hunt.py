"""The reference-leak hunt over every function of the store: its hits, misses and errors
change the debug interpreter's reference and block counts exactly as the same work in
plain Python does."""

import pytest

from korvane.core import runvault as rv
from korvane.models import SimulationHyperparameters
from tests.helpers import FixedClock
from tests.refleak import assert_no_leak, baseline, native_functions, nothing, raises

pytestmark = pytest.mark.refleak_hunt


@pytest.fixture(scope="module")
def twin():
    """The store written in plain Python (bench/store_baseline.py)."""
    return baseline("store_baseline")


@pytest.fixture
def store(settings, monkeypatch, twin):
    """A store with one result and a damaged file; both twins on a fixed clock."""
    for module in (rv, twin):
        monkeypatch.setattr(module, "datetime", FixedClock)
    root = settings.get_simulations_dir()
    ident = dict(
        component_name="comp",
        factory_name="straight",
        component_settings={"width": 0.5},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type="circuit",
    )
    record = dict(result={"s21": [1.0, 0.5]}, wavelengths=[1.55], execution_time_seconds=1.0)
    saved = rv.save_simulation_result(**ident, **record)
    (root / "damaged").mkdir()
    (root / "damaged" / "x_badbadbadbadbad0.json").write_bytes(b"{nope")
    return dict(root=root, ident=ident, record=record, saved=saved, sid=saved.simulation_id)


def cases(s, m):
    """The hits, misses and errors of every function of `m`, the module or its twin; a
    call that the module's argument check refuses does nothing in the twin."""
    refused = (lambda call: raises(call, TypeError)) if m is rv else (lambda call: nothing)
    ident, record, sid, saved = s["ident"], s["record"], s["sid"], s["saved"]
    missing, damaged, outside = "0" * 16, "badbadbadbadbad0", "../elsewhere"
    other = dict(ident, simulation_type="other")
    unwritable = dict(ident, component_settings={"s": {1}})
    gone = s["root"] / "circuit" / f"y_{missing}.json"
    return {
        "_compute_simulation_id": [lambda: m._compute_simulation_id(**ident), raises(lambda: m._compute_simulation_id(**unwritable), TypeError)],
        "_get_simulation_file_path": [
            lambda: m._get_simulation_file_path("circuit", "comp", sid),
            raises(lambda: m._get_simulation_file_path(outside, "comp", sid), ValueError),
        ],
        "_find_simulation_file": [
            lambda: m._find_simulation_file(sid),
            lambda: m._find_simulation_file(missing),
            refused(lambda: m._find_simulation_file(None)),
        ],
        "save_simulation_result": [
            lambda: m.save_simulation_result(**ident, **record),
            raises(lambda: m.save_simulation_result(**unwritable, **record), TypeError),
            refused(lambda: m.save_simulation_result(**ident)),
        ],
        "load_simulation_result": [
            lambda: m.load_simulation_result(sid),
            lambda: m.load_simulation_result(missing),
            raises(lambda: m.load_simulation_result(damaged), ValueError),
        ],
        "find_simulation_result": [
            lambda: m.find_simulation_result(**ident),
            lambda: m.find_simulation_result(**other),
            raises(lambda: m.find_simulation_result(**unwritable), TypeError),
        ],
        "_matches_filters": [
            lambda: m._matches_filters(saved, "comp", None, None, None),
            lambda: m._matches_filters(saved, missing, None, None, None),
            refused(lambda: m._matches_filters(saved, 1, None, None, None)),
        ],
        "list_simulation_results": [
            lambda: m.list_simulation_results(),  # warns of the damaged file
            lambda: m.list_simulation_results(component_name=missing),
            raises(lambda: m.list_simulation_results(simulation_type=outside), ValueError),
        ],
        "delete_simulation_result": [
            lambda: (gone.write_bytes(b"{}"), m.delete_simulation_result(missing)),
            lambda: m.delete_simulation_result(missing),
            refused(lambda: m.delete_simulation_result(1)),
        ],
        "clear_simulation_results": [
            lambda: m.clear_simulation_results(component_name="absent"),
            lambda: (m.save_simulation_result(**other, **record), m.clear_simulation_results(simulation_type="other")),
            refused(lambda: m.clear_simulation_results(simulation_type=1)),
        ],
    }


NAMES = [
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
]


def test_the_table_covers_every_function():
    assert sorted(NAMES) == sorted(native_functions(rv))


@pytest.mark.parametrize("name", NAMES)
def test_no_reference_or_block_is_kept(store, twin, name):
    assert_no_leak(list(zip(cases(store, rv)[name], cases(store, twin)[name], strict=True)))
