"""Top cells, unnamed top cells and the sweep that removes them pass by pass."""

import pytest

import halvex as hx
from korvane.core import cellbank
from korvane.core import database as db
from tests.cellbank.conftest import idx, named, names


def test_an_empty_layout(cb, monkeypatch):
    assert cellbank._get_top_cell_idxs(cb) == []
    assert cellbank._get_unnamed_top_cell_idxs(cb) == []
    assert cellbank._delete_unnamed_top_cells(cb) == []
    assert db.calls == []


def test_top_cells_in_layout_order(cb):
    mzi = idx(hx.mzi())
    loose = named("loose")
    top = named("top", cb[mzi])
    assert cellbank._get_top_cell_idxs(cellbank=cb) == [loose, top]
    assert [cell.cell_index() for cell in cb.layout.top_cells()] == [loose, top]


@pytest.mark.parametrize(
    "name, listed",
    [("Unnamed_12", True), ("UNNAMED", True), ("my_unnamed_cell", True), ("un_named", False), ("noname", False)],
)
def test_the_unnamed_test_on_the_record_name(cb, name, listed):
    cell = named(name)
    assert cellbank._get_unnamed_top_cell_idxs(cb) == ([cell] if listed else [])


def test_a_top_cell_without_a_record_is_never_listed(cb):
    unrecorded = cb.layout.create_cell("Unnamed_99").cell_index()
    assert unrecorded not in cb.tkcells
    assert cellbank._get_top_cell_idxs(cb) == [unrecorded]
    assert cellbank._get_unnamed_top_cell_idxs(cb) == []


def test_a_named_top_cell_shields_the_unnamed_cell_it_places(cb):
    inner = idx(hx.unnamed_cell())
    named("top", cb[inner])
    assert cellbank._delete_unnamed_top_cells(cb) == []
    assert names(cb) == [f"Unnamed_{inner}", "top"]


def test_the_sweep_goes_pass_after_pass_in_pass_order(cb, monkeypatch):
    inner = idx(hx.unnamed_cell())  # lower index, deleted in the second pass
    outer = idx(hx.unnamed_cell(cb[inner]))
    real = cellbank._delete_cells
    passes = []
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: passes.append(list(cell_idxs)) or real(cellbank, cell_idxs))
    assert cellbank._delete_unnamed_top_cells(cb) == [outer, inner]
    assert passes == [[outer], [inner]]
    assert names(cb) == []


def test_a_named_child_stays_as_a_new_top_cell(cb):
    straight = idx(hx.straight())
    first = idx(hx.unnamed_cell(cb[straight]))
    second = idx(hx.unnamed_cell())
    assert cellbank._delete_unnamed_top_cells(cb) == [first, second]
    assert cellbank._get_top_cell_idxs(cb) == [straight]


def test_a_record_name_without_lower_propagates(cb):
    cell = named("x")
    cb.tkcells[cell] = type("Record", (), {"name": 5})()
    with pytest.raises(AttributeError, match="'int' object has no attribute 'lower'"):
        cellbank._get_unnamed_top_cell_idxs(cb)


def test_the_sweep_asks_the_namespace_for_each_pass(cb, monkeypatch):
    answers = iter([[3, 1], [2], []])
    deleted = []
    monkeypatch.setattr(cellbank, "_get_unnamed_top_cell_idxs", lambda cellbank: next(answers))
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: deleted.append(cell_idxs))
    assert cellbank._delete_unnamed_top_cells("layout") == [3, 1, 2]
    assert deleted == [[3, 1], [2]]
