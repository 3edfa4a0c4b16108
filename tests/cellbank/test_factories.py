"""Factory names of cells, the factory index, and the removal of duplicate cell names."""

from types import SimpleNamespace

import pytest

import halvex as hx
from korvane.core import cellbank
from korvane.core import database as db
from tests.cellbank.conftest import idx, named, names


class Reads:
    """An object whose `factory_name` raises `error`, or is `value`."""

    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    @property
    def factory_name(self):
        if self.error:
            raise self.error
        return self.value


class MissingAttribute(AttributeError):
    pass


@pytest.mark.parametrize(
    "kcell, expected",
    [
        (object(), None),
        (Reads(error=ValueError("no factory")), None),
        (Reads(error=MissingAttribute("subclass")), None),
        (Reads("straight"), "straight"),
        (Reads(""), ""),
    ],
)
def test_factory_name_or_none(kcell, expected):
    assert cellbank._maybe_get_factory_name(kcell) == expected


@pytest.mark.parametrize(
    "kcell, error, message",
    [
        (Reads(error=KeyError("other")), KeyError, "other"),
        (Reads(error=TypeError("other")), TypeError, "^other$"),
    ],
)
def test_other_errors_reach_the_caller(kcell, error, message):
    with pytest.raises(error, match=message):
        cellbank._maybe_get_factory_name(kcell=kcell)


def test_factory_names_of_real_cells(cb):
    assert cellbank._maybe_get_factory_name(hx.straight()) == "straight"
    assert cellbank._maybe_get_factory_name(hx.unnamed_cell()) is None


def test_the_factory_index_of_a_layout(cb):
    straight, bend, mzi = idx(hx.straight()), idx(hx.bend()), idx(hx.mzi())
    short = idx(hx.straight(length=3))
    named("top", cb[mzi])
    index = cellbank._factory_name_to_cell_idxs(cb)
    assert index == {"straight": [straight, short], "bend": [bend], "mzi": [mzi]}
    assert list(index) == ["straight", "bend", "mzi"]
    assert cellbank._factory_name_to_cell_idxs(cb) is not index


def test_the_index_follows_kcells_order_and_skips_falsy_names():
    layout = SimpleNamespace(kcells={4: Reads("A"), 2: Reads(None), 1: Reads("A"), 8: Reads("")})
    assert cellbank._factory_name_to_cell_idxs(layout) == {"A": [4, 1]}


def test_an_empty_layout_has_an_empty_index(cb):
    assert cellbank._factory_name_to_cell_idxs(cb) == {}


def test_the_index_walks_a_copy_and_asks_the_namespace_at_each_cell(cb, monkeypatch):
    straight, bend = idx(hx.straight()), idx(hx.bend())
    real = cellbank._maybe_get_factory_name
    asked = []

    def reading(kcell):
        asked.append(kcell.cell_index())
        hx.unnamed_cell()  # the layout grows during the walk
        return real(kcell)

    monkeypatch.setattr(cellbank, "_maybe_get_factory_name", reading)
    assert cellbank._factory_name_to_cell_idxs(cb) == {"straight": [straight], "bend": [bend]}
    assert asked == [straight, bend] and len(cb.tkcells) == 4


def test_a_factory_name_of_another_type_stops_the_index():
    layout = SimpleNamespace(kcells={1: Reads("A"), 2: Reads(5)})
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        cellbank._factory_name_to_cell_idxs(layout)


# --- duplicate names -----------------------------------------------------------------


def test_the_highest_index_keeps_a_shared_name_the_others_go_with_their_parents(cb):
    low, middle = named("dup"), named("dup")
    parent = named("parent", cb[low])
    high = named("dup")
    other = named("DUP")
    deleted = cellbank._remove_duplicate_cell_names(cb)
    assert deleted == sorted([low, middle, parent])
    assert sorted(cb.tkcells) == sorted([high, other])
    assert names(cb) == ["DUP", "dup"]


def test_a_survivor_that_contains_a_deleted_twin_goes_too(cb):
    low = named("dup")
    high = named("dup", cb[low])
    assert cellbank._remove_duplicate_cell_names(cb) == [low, high]
    assert names(cb) == []


def test_without_duplicates_delete_cells_still_runs_on_an_empty_set(cb, monkeypatch):
    named("a"), named("b")
    seen = []
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: seen.append(cell_idxs) or ["given"])
    assert cellbank._remove_duplicate_cell_names(cb) == ["given"]
    assert seen == [set()]


def test_without_duplicates_the_real_deletion_returns_an_empty_list(cb):
    named("a")
    assert cellbank._remove_duplicate_cell_names(cb) == []
    assert db.calls == [("get_factories_by_idxs", ()), ("add_factories", ()), ("remove_components_by_factories", ())]


def test_the_groups_are_passed_as_one_set(cb, monkeypatch):
    a1, _a2, b1, b2, _b3 = named("a"), named("a"), named("b"), named("b"), named("b")
    seen = []
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: seen.append(cell_idxs) or [])
    cellbank._remove_duplicate_cell_names(cb)
    assert seen == [{a1, b1, b2}] and type(seen[0]) is set


def test_defaultdict_is_asked_in_the_namespace(cb, monkeypatch):
    made = []

    def recording(factory):
        made.append(factory)
        return __import__("collections").defaultdict(factory)

    monkeypatch.setattr(cellbank, "defaultdict", recording)
    cellbank._remove_duplicate_cell_names(cb)
    assert made == [set]
