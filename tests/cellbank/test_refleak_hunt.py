"""The reference-leak hunt over every function of the cell cache: its hits, misses and
errors change the debug interpreter's reference and block counts exactly as the same work
in plain Python does."""

import pytest

import halvex as hx
from korvane.core import cellbank
from tests.cellbank.conftest import View, named
from tests.refleak import assert_no_leak, baseline, native_functions, nothing, raises

pytestmark = pytest.mark.refleak_hunt


@pytest.fixture(scope="module")
def twin():
    """The cell cache written in plain Python (bench/cache_baseline.py)."""
    return baseline("cache_baseline")


@pytest.fixture
def hunted(scene, twin, tmp_path, monkeypatch):
    """The scene of the leak checks, with the twin on the same database double, and a
    cache file for the loads."""
    monkeypatch.setattr(twin, "db", cellbank.db)
    cellbank.save_cellbank()
    scene.moved = tmp_path / "moved.oas"
    return scene


def on_layout(m, view, call):
    """A case that runs `call` with `view` standing for the shared layout in `m`."""
    stand_in = type("hx", (), {"cellbank": view})

    def case():
        shared, m.hx = m.hx, stand_in
        try:
            call()
        finally:
            m.hx = shared

    return case


def cases(s, m):
    """The hits, misses and errors of every function of `m`, the module or its twin; a
    call that the module's argument check or declared result refuses does nothing in the
    twin."""
    refused = (lambda call: raises(call, TypeError)) if m is cellbank else (lambda call: nothing)
    cb = s.cb
    made = lambda name: cb.layout.create_cell(name).cell_index()  # noqa: E731
    path, moved = lambda: m._cellbank_path(), s.moved  # noqa: E731
    # kfactory's clear() and read() change the counts by a different amount at every call,
    # whoever calls them; with them left out, the load's own work is measured exactly.
    steady_load = View(cb, [], overrides={"clear": lambda **options: None, "read": lambda path, **options: None})
    # A write that leaves a temporary file and then fails: the save's cleanup runs.
    failing_write = View(cb, [], overrides={"write": lambda path, **options: (path.write_bytes(b"x"), 1 / 0)})
    return {
        "_maybe_get_factory_name": [
            lambda: [m._maybe_get_factory_name(c) for c in (s.mzi, s.plain, s.failing)],
            refused(lambda: m._maybe_get_factory_name(s.odd)),
        ],
        "_factory_name_to_cell_idxs": [
            lambda: m._factory_name_to_cell_idxs(cb),
            raises(lambda: m._factory_name_to_cell_idxs(None), AttributeError),
        ],
        "_all_cell_idxs_to_delete": [
            lambda: m._all_cell_idxs_to_delete(cb, s.some),
            lambda: m._all_cell_idxs_to_delete(cb, s.missing),
            raises(lambda: m._all_cell_idxs_to_delete(cb, None), TypeError),
        ],
        "_delete_cells": [
            lambda: m._delete_cells(cb, [made("passing")]),
            lambda: m._delete_cells(cb, s.missing),
            raises(lambda: m._delete_cells(cb, None), TypeError),
        ],
        "_delete_cell": [
            lambda: m._delete_cell(cb, made("passing")),
            lambda: m._delete_cell(cb, s.missing[0]),
            refused(lambda: m._delete_cell(cb, s.text)),
        ],
        "_cellbank_path": [m._cellbank_path, refused(lambda: m._cellbank_path(1))],
        "_temp_cellbank_path": [m._temp_cellbank_path, refused(lambda: m._temp_cellbank_path(1))],
        "_get_top_cell_idxs": [lambda: m._get_top_cell_idxs(cb), raises(lambda: m._get_top_cell_idxs(None), AttributeError)],
        "_get_unnamed_top_cell_idxs": [
            lambda: m._get_unnamed_top_cell_idxs(cb),
            raises(lambda: m._get_unnamed_top_cell_idxs(None), AttributeError),
        ],
        "_delete_unnamed_top_cells": [
            lambda: (hx.unnamed_cell(), m._delete_unnamed_top_cells(cb)),
            lambda: m._delete_unnamed_top_cells(cb),
            raises(lambda: m._delete_unnamed_top_cells(None), AttributeError),
        ],
        "_remove_duplicate_cell_names": [
            lambda: (named("twice"), named("twice"), m._remove_duplicate_cell_names(cb)),
            lambda: m._remove_duplicate_cell_names(cb),
            raises(lambda: m._remove_duplicate_cell_names(s.broken), TypeError),
        ],
        "clear_cells_from_cache": [
            lambda: (named(s.name), m.clear_cells_from_cache(s.name, s.unknown, remove_unnamed=False)),
            lambda: m.clear_cells_from_cache(s.unknown),
            refused(lambda: m.clear_cells_from_cache(bad=1)),
        ],
        "load_cellbank": [
            on_layout(m, steady_load, m.load_cellbank),  # the cache file the fixture saved
            lambda: (path().rename(moved), m.load_cellbank(), moved.rename(path())),
            refused(lambda: m.load_cellbank(1)),
        ],
        "save_cellbank": [
            m.save_cellbank,
            lambda: (m._temp_cellbank_path().write_bytes(b""), m.save_cellbank(), m._temp_cellbank_path().unlink()),
            on_layout(m, failing_write, raises(m.save_cellbank, ZeroDivisionError)),
        ],
    }


NAMES = [
    "clear_cells_from_cache",
    "load_cellbank",
    "save_cellbank",
    "_all_cell_idxs_to_delete",
    "_delete_cell",
    "_delete_cells",
    "_cellbank_path",
    "_temp_cellbank_path",
    "_delete_unnamed_top_cells",
    "_get_top_cell_idxs",
    "_get_unnamed_top_cell_idxs",
    "_maybe_get_factory_name",
    "_factory_name_to_cell_idxs",
    "_remove_duplicate_cell_names",
]


def test_the_table_covers_every_function():
    assert sorted(NAMES) == sorted(native_functions(cellbank))


@pytest.mark.parametrize("name", NAMES)
def test_no_reference_or_block_is_kept(hunted, twin, name):
    assert_no_leak(list(zip(cases(hunted, cellbank)[name], cases(hunted, twin)[name], strict=True)))
