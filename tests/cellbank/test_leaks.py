"""Every function, called many times on the same arguments (hits, misses and errors),
leaves the arguments' reference counts as they were and traced memory flat."""

import gc
import sys
import tracemalloc
from types import SimpleNamespace

import halvex as hx
from korvane.core import cellbank
from tests.cellbank.conftest import View, named


def swallow(function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except (TypeError, ValueError, AttributeError, RuntimeError):
        pass


def run(s):
    cb = s.cb
    for kcell in (s.mzi, s.plain, s.failing, object()):
        cellbank._maybe_get_factory_name(kcell)
    swallow(cellbank._maybe_get_factory_name, s.odd)
    cellbank._factory_name_to_cell_idxs(cb)
    cellbank._all_cell_idxs_to_delete(cb, s.some)
    cellbank._all_cell_idxs_to_delete(cb, s.missing)
    swallow(cellbank._all_cell_idxs_to_delete, cb, s.bad)
    cellbank._delete_cells(cb, s.missing)
    cellbank._delete_cell(cb, cb.layout.create_cell("passing").cell_index())
    swallow(cellbank._delete_cell, cb, s.text)
    cellbank._get_top_cell_idxs(cb)
    cellbank._get_unnamed_top_cell_idxs(cb)
    cellbank._delete_unnamed_top_cells(cb)
    hx.unnamed_cell()
    cellbank._delete_unnamed_top_cells(cb)
    cellbank._remove_duplicate_cell_names(cb)
    swallow(cellbank._remove_duplicate_cell_names, s.broken)
    named("victim")
    cellbank.clear_cells_from_cache(s.name, s.unknown, remove_unnamed=False)
    cellbank.clear_cells_from_cache(s.unknown)
    swallow(cellbank.clear_cells_from_cache, bad=1)
    cellbank._cellbank_path()
    cellbank._temp_cellbank_path()
    cellbank.load_cellbank()  # no cache file: nothing read
    cellbank._temp_cellbank_path().write_bytes(b"")
    cellbank.save_cellbank()  # a temporary file in the way: nothing written
    cellbank._temp_cellbank_path().unlink()
    swallow(cellbank.load_cellbank, 1)


def test_no_references_or_memory_are_kept(scene, monkeypatch):
    # The save's write fails on every round: the cleanup path runs too.
    refusing = View(scene.cb, [], overrides={"write": lambda path, **options: (path.write_bytes(b"x"), 1 / 0)})
    shared, refused = SimpleNamespace(cellbank=scene.cb), SimpleNamespace(cellbank=refusing)
    monkeypatch.setattr(cellbank, "hx", shared)  # restored after the test

    def round_():
        run(scene)
        cellbank.hx = refused
        try:
            cellbank.save_cellbank()
        except ZeroDivisionError:
            pass
        cellbank.hx = shared

    watched = list(vars(scene).values())
    for _ in range(50):
        round_()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        for _ in range(100):
            round_()
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            round_()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - first
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert growth < 32 * 1024
