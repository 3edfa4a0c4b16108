"""Cascading deletion: the upward closure, the database bookkeeping, the one batch."""

import pytest

import halvex as hx
from korvane.core import cellbank
from korvane.core import database as db
from korvane.core.database import Factory
from tests.cellbank.conftest import idx, named, names


@pytest.fixture
def chain(cb):
    """c <- a <- b (b places a, a places c), a sibling s of c inside a, and a loose cell."""
    c = named("c")
    s = named("s")
    a = named("a", cb[c], cb[s])
    b = named("b", cb[a])
    loose = named("loose")
    return {"c": c, "s": s, "a": a, "b": b, "loose": loose}


@pytest.mark.parametrize("wrap", [list, tuple, set, iter, lambda xs: (x for x in xs)])
def test_the_closure_goes_upward_ascending_and_reads_any_iterable(cb, chain, wrap):
    c, a, b = chain["c"], chain["a"], chain["b"]
    assert cellbank._all_cell_idxs_to_delete(cb, wrap([c, c])) == sorted([c, a, b])
    assert cellbank._all_cell_idxs_to_delete(cb, wrap([])) == []


def test_a_cell_reached_through_two_parents_occurs_once(cb):
    d = named("d")
    x = named("x", cb[d])
    y = named("y", cb[d])
    z = named("z", cb[x], cb[y])
    assert cellbank._all_cell_idxs_to_delete(cb, [d]) == [d, x, y, z]


def test_an_index_without_a_cell_is_dropped_with_its_record(cb, chain):
    cb.tkcells[999] = cb.tkcells[chain["loose"]]
    assert cellbank._all_cell_idxs_to_delete(cb, [999, chain["b"], 1000]) == [chain["b"]]
    assert 999 not in cb.tkcells


def test_a_runtime_error_reading_the_layout_counts_as_a_missing_cell(chain):
    class Unreadable:
        tkcells = {chain["b"]: "record"}

        @property
        def layout(self):
            raise RuntimeError("no layout now")

    layout = Unreadable()
    assert cellbank._all_cell_idxs_to_delete(layout, [chain["b"]]) == []
    assert layout.tkcells == {}


def test_errors_other_than_a_missing_cell_propagate(cb, chain):
    with pytest.raises(TypeError, match="Value out of range"):
        cellbank._all_cell_idxs_to_delete(cb, [-1])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        cellbank._all_cell_idxs_to_delete(cb, [[1]])


def test_delete_cells_deletes_the_closure_and_keeps_children(cb, chain):
    c, s, a, b, loose = chain.values()
    assert cellbank._delete_cells(cb, [c]) == sorted([c, a, b])
    assert names(cb) == ["loose", "s"]
    assert sorted(cb.tkcells) == sorted([s, loose])


def test_the_database_hears_of_the_whole_closure_before_the_layout_changes(cb, monkeypatch):
    straight, mzi, bend = idx(hx.straight()), idx(hx.mzi()), idx(hx.bend())
    top = named("top", cb[mzi])
    for cell_idx, factory in ((straight, "straight"), (mzi, "mzi"), (bend, "bend")):
        db.register_component(cell_idx, f"c{cell_idx}", factory)
    cells_seen_by_the_database = []
    real = db.get_factories_by_idxs
    monkeypatch.setattr(db, "get_factories_by_idxs", lambda *a: cells_seen_by_the_database.append(names(cb)) or real(*a))

    deleted = cellbank._delete_cells(cb, [straight])

    assert deleted == sorted([straight, mzi, top])
    assert cells_seen_by_the_database == [["bend_R5", "mzi_L10", "straight_W0p5_L10", "top"]]
    assert db.calls == [
        ("get_factories_by_idxs", tuple(deleted)),
        ("add_factories", (Factory("mzi", "UNKNOWN"), Factory("straight", "UNKNOWN"))),
        ("remove_components_by_factories", ("mzi", "straight")),
    ]
    assert db.factories_with_status("UNKNOWN") == ["mzi", "straight"]
    assert db.component_idxs() == [bend]
    assert names(cb) == ["bend_R5"]


def test_nothing_to_delete_still_makes_the_three_database_calls(cb, chain, viewed):
    view, log = viewed
    assert cellbank._delete_cells(view, []) == []
    assert cellbank._delete_cells(view, [4321]) == []
    assert (
        db.calls
        == [
            ("get_factories_by_idxs", ()),
            ("add_factories", ()),
            ("remove_components_by_factories", ()),
        ]
        * 2
    )
    assert log == [("layout.cell", (4321,), {})]  # the failed lookup; no delete_cells


def test_the_walk_takes_the_largest_index_first_and_parents_before_older_entries(cb, chain, viewed):
    view, log = viewed
    cellbank._all_cell_idxs_to_delete(view, [chain["loose"], chain["c"]])
    assert [args[0] for path, args, _ in log if path == "layout.cell"] == [
        chain["loose"],
        chain["c"],
        chain["a"],
        chain["b"],
    ]


def test_cells_are_unlocked_one_by_one_then_deleted_in_one_batch(cb, viewed, monkeypatch):
    view, log = viewed
    bend, mzi = idx(hx.bend()), idx(hx.mzi())
    top = named("top", cb[mzi])
    closure = sorted([bend, mzi, top])
    monkeypatch.setattr(cellbank, "_all_cell_idxs_to_delete", lambda cellbank, cell_idxs: closure)
    assert cb.layout.cell(bend).locked and cb.layout.cell(mzi).locked

    assert cellbank._delete_cells(view, [bend]) == closure
    expected = []
    for i in closure:
        expected += [("layout.cell", (i,), {}), ("layout.cell._destroyed", (), {}), ("set", "layout.cell.locked", False)]
    assert log == expected + [("layout.delete_cells", (closure,), {})]
    assert names(cb) == ["straight_W0p5_L10"] and sorted(cb.tkcells) == [idx(cb["straight_W0p5_L10"])]


def test_cells_destroyed_or_missing_after_the_closure_are_marked_but_not_deleted(cb, monkeypatch):
    straight, bend = idx(hx.straight()), idx(hx.bend())
    gone = named("gone")
    stale = cb.layout.cell(gone)
    cb.layout.delete_cells([gone])
    missing = 4321
    cb.tkcells[gone] = cb.tkcells[missing] = cb.tkcells[straight]
    for cell_idx, factory in ((straight, "straight"), (gone, "gone")):
        db.register_component(cell_idx, f"c{cell_idx}", factory)

    class Layout:  # the real layout, except that `gone` gives back its destroyed cell object
        def __getattr__(self, name):
            return getattr(cb.layout, name)

        def cell(self, i):
            return stale if i == gone else cb.layout.cell(i)

    view = type("KCLayout", (), {"layout": Layout(), "tkcells": cb.tkcells})()
    monkeypatch.setattr(cellbank, "_all_cell_idxs_to_delete", lambda cellbank, cell_idxs: sorted(cell_idxs))

    assert cellbank._delete_cells(view, [missing, gone, straight]) == [straight]
    assert db.calls[0] == ("get_factories_by_idxs", tuple(sorted([gone, straight, missing])))
    assert db.factories_with_status("UNKNOWN") == ["gone", "straight"]
    assert {gone, straight, missing}.isdisjoint(cb.tkcells)
    assert names(cb) == ["bend_R5"] and bend in cb.tkcells


def test_a_destroyed_cell_leaves_the_closure_and_its_record(cb):
    keep = named("keep")
    gone = named("gone")
    stale = cb.layout.cell(gone)
    cb.layout.delete_cells([gone])
    cb.tkcells[gone] = cb.tkcells[keep]

    class Layout:
        def cell(self, i):
            return stale if i == gone else cb.layout.cell(i)

    view = type("KCLayout", (), {"layout": Layout(), "tkcells": cb.tkcells})()
    assert cellbank._all_cell_idxs_to_delete(view, [gone, keep]) == [keep]
    assert gone not in cb.tkcells and keep in cb.tkcells


@pytest.mark.parametrize("value, expected", [(3, 3), (3.9, 3), (3.0, 3), (True, 1), (-0.5, 0)])
def test_delete_cell_converts_its_index_and_hands_over_a_one_element_list(monkeypatch, value, expected):
    seen = []
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: seen.append(cell_idxs) or [7])
    assert cellbank._delete_cell("layout", value) == [7]
    assert seen == [[expected]] and type(seen[0][0]) is int


def test_delete_cell_deletes_like_delete_cells(cb, chain):
    assert cellbank._delete_cell(cb, float(chain["a"])) == sorted([chain["a"], chain["b"]])
    assert names(cb) == ["c", "loose", "s"]


@pytest.mark.parametrize("value, type_name", [("3", "str"), (None, "NoneType"), ([3], "list")])
def test_delete_cell_refuses_what_is_no_number_before_changing_anything(cb, chain, value, type_name):
    with pytest.raises(TypeError, match=rf"^Argument 'cell_idx' has incorrect type \(expected int, got {type_name}\)$"):
        cellbank._delete_cell(cb, value)
    assert db.calls == [] and len(names(cb)) == 5


def test_a_factory_map_without_values_fails_before_the_layout_changes(cb, chain, monkeypatch):
    monkeypatch.setattr(cellbank, "db", type("db", (), {"get_factories_by_idxs": staticmethod(lambda *a: None)}))
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'values'"):
        cellbank._delete_cells(cb, [chain["c"]])
    assert len(names(cb)) == 5 and len(cb.tkcells) == 5
