"""Clearing cells from the shared layout by factory or cell name, and the walk over
kfactory's records that it shares with the duplicate removal."""

from types import SimpleNamespace

import pytest

import halvex as hx
from korvane.core import cellbank
from korvane.core import database as db
from korvane.core.database import Factory
from tests.cellbank.conftest import idx, named, names

EMPTY_DELETION = [("get_factories_by_idxs", ()), ("add_factories", ()), ("remove_components_by_factories", ())]


@pytest.fixture
def cells(cb):
    """Two straights and a bend inside an mzi, the mzi inside an unnamed cell, a loose
    named cell and a loose unnamed one; the factory cells registered in the database."""
    c = {
        "straight": idx(hx.straight()),
        "bend": idx(hx.bend()),
        "mzi": idx(hx.mzi()),
        "short": idx(hx.straight(length=3)),
        "loose": named("loose"),
    }
    c["wrapper"] = idx(hx.unnamed_cell(cb[c["mzi"]]))
    c["stray"] = idx(hx.unnamed_cell())
    for factory in ("straight", "bend", "mzi"):
        db.register_component(c[factory], f"{factory}_component", factory)
    db.register_component(c["short"], "short_component", "straight")
    return c


def test_nothing_asked_and_no_sweep_still_calls_delete_cells(cb, cells):
    assert cellbank.clear_cells_from_cache(remove_unnamed=False) == []
    assert db.calls == EMPTY_DELETION
    assert len(names(cb)) == 7


def test_nothing_asked_with_the_sweep_deletes_only_unnamed_top_cells(cb, cells):
    assert cellbank.clear_cells_from_cache() == [cells["wrapper"], cells["stray"]]
    assert db.calls[:3] == EMPTY_DELETION
    assert sorted(cellbank._get_top_cell_idxs(cb)) == sorted([cells["short"], cells["mzi"], cells["loose"]])


def test_a_factory_name_takes_all_its_cells_and_everything_above_them(cb, cells):
    deleted = cellbank.clear_cells_from_cache("straight", remove_unnamed=False)
    assert deleted == sorted([cells["straight"], cells["short"], cells["mzi"], cells["wrapper"]])
    assert names(cb) == ["Unnamed_6", "bend_R5", "loose"]
    assert db.calls[0] == ("get_factories_by_idxs", tuple(deleted))
    assert db.calls[1] == ("add_factories", (Factory("mzi", "UNKNOWN"), Factory("straight", "UNKNOWN")))
    assert db.factories_with_status("UNKNOWN") == ["mzi", "straight"]


def test_the_sweep_follows_the_deletion_in_pass_order(cb, cells):
    deleted = cellbank.clear_cells_from_cache("bend")
    assert deleted == [cells["bend"], cells["mzi"], cells["wrapper"], cells["stray"]]
    assert names(cb) == ["loose", "straight_W0p5_L10", "straight_W0p5_L3"]


def test_a_cell_name_takes_that_cell_and_everything_above_it(cb, cells):
    deleted = cellbank.clear_cells_from_cache("mzi_L10", remove_unnamed=False)
    assert deleted == [cells["mzi"], cells["wrapper"]]


@pytest.mark.parametrize(
    "asked",
    [("bend", "bend"), ("bend", "bend_R5"), ("bend_R5", "mzi", "bend_R5")],
)
def test_each_cell_goes_once(cb, cells, asked):
    assert cellbank.clear_cells_from_cache(*asked, remove_unnamed=False) == [cells["bend"], cells["mzi"], cells["wrapper"]]


def test_names_that_match_nothing_change_nothing(cb, cells):
    assert cellbank.clear_cells_from_cache("Straight", "nothing", "", remove_unnamed=False) == []
    assert db.calls == EMPTY_DELETION and len(names(cb)) == 7


def test_a_factory_name_wins_over_a_cell_of_that_name(cb, cells):
    impostor = named("bend")
    assert cellbank.clear_cells_from_cache("bend", remove_unnamed=False) == [cells["bend"], cells["mzi"], cells["wrapper"]]
    assert impostor in cb.tkcells


def test_the_later_record_wins_a_shared_cell_name(cb):
    first, second = named("twin"), named("twin")
    assert cellbank.clear_cells_from_cache("twin", remove_unnamed=False) == [second]
    assert list(cb.tkcells) == [first]


@pytest.mark.parametrize("flag, swept", [(None, False), (0, False), ("", False), ([], False), (1, True), ("no", True)])
def test_remove_unnamed_is_read_by_truthiness(cb, cells, flag, swept):
    assert cellbank.clear_cells_from_cache(remove_unnamed=flag) == ([cells["wrapper"], cells["stray"]] if swept else [])


def test_the_names_select_cells_in_argument_order(cb, cells, monkeypatch):
    handed = []
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: handed.append(cell_idxs) or [])
    cellbank.clear_cells_from_cache("loose", "straight", "nothing", "loose", remove_unnamed=False)
    assert handed == [[cells["loose"], cells["straight"], cells["short"], cells["loose"]]]


def test_the_sweep_extends_the_list_of_delete_cells_in_place(cb, monkeypatch):
    given = [7]
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: given)
    monkeypatch.setattr(cellbank, "_delete_unnamed_top_cells", lambda cellbank: (8, 9))
    assert cellbank.clear_cells_from_cache() is given and given == [7, 8, 9]


def test_records_without_items_fail_before_anything_changes(cb, cells, monkeypatch):
    monkeypatch.setattr(cellbank, "hx", SimpleNamespace(cellbank=SimpleNamespace(kcells={}, tkcells=None)))
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        cellbank.clear_cells_from_cache("straight")
    assert db.calls == [] and len(names(cb)) == 7


# --- the walk over tkcells -----------------------------------------------------------


class Items:
    """A records mapping that is no dict: only items(), giving `pairs`."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


def record(name):
    return SimpleNamespace(name=name)


def by_records(function, tkcells, monkeypatch):
    """Runs `function` on a layout with these records and no cells."""
    layout = SimpleNamespace(kcells={}, tkcells=tkcells)
    monkeypatch.setattr(cellbank, "hx", SimpleNamespace(cellbank=layout))
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: sorted(cell_idxs))
    if function == "clear":
        return cellbank.clear_cells_from_cache("x", remove_unnamed=False)
    return cellbank._remove_duplicate_cell_names(layout)


WALKERS = ["clear", "duplicates"]


@pytest.mark.parametrize("function", WALKERS)
def test_records_that_are_no_dict_are_walked_through_items(monkeypatch, function):
    tkcells = Items((1, record("x")), [2, record("x")], iter([3, record("y")]))
    assert by_records(function, tkcells, monkeypatch) == ([1] if function == "duplicates" else [2])


def unpacking_error(item):
    """What `idx, record = item` raises on this interpreter (3.14 names the count of a
    tuple or list that is too long, 3.13 does not)."""
    with pytest.raises((TypeError, ValueError)) as raised:
        idx, record_ = item
    return type(raised.value), str(raised.value)


@pytest.mark.parametrize("function", WALKERS)
@pytest.mark.parametrize(
    "make_item",
    [
        lambda: (1,),
        lambda: [],
        lambda: (1, record("x"), 3),
        lambda: [1, record("x"), 3],
        lambda: iter([1, 2, 3]),
        lambda: 5,
        lambda: "abc",
    ],
    ids=["short tuple", "empty list", "long tuple", "long list", "long iterator", "int", "str"],
)
def test_every_item_unpacks_into_two_as_the_interpreter_unpacks(monkeypatch, function, make_item):
    error, message = unpacking_error(make_item())
    with pytest.raises(error) as raised:
        by_records(function, Items((0, record("a")), make_item()), monkeypatch)
    assert (type(raised.value), str(raised.value)) == (error, message)


def test_the_unpacking_messages_are_those_of_the_interpreter():
    assert unpacking_error((1,)) == (ValueError, "not enough values to unpack (expected 2, got 1)")
    assert unpacking_error(5) == (TypeError, "cannot unpack non-iterable int object")


@pytest.mark.parametrize("function", WALKERS)
def test_records_that_change_size_during_the_walk(monkeypatch, function):
    tkcells = {}

    class Growing:
        @property
        def name(self):
            tkcells[len(tkcells) + 10] = record("late")
            return "grows"

    tkcells.update({1: Growing(), 2: record("b")})
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        by_records(function, tkcells, monkeypatch)


@pytest.mark.parametrize("function", WALKERS)
def test_a_record_without_a_name_or_with_an_unhashable_one(monkeypatch, function):
    with pytest.raises(AttributeError):
        by_records(function, {1: object()}, monkeypatch)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        by_records(function, {1: record(["x"])}, monkeypatch)
