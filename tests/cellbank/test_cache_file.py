"""Loading the shared layout from the cache file and saving it through the temporary one."""

import logging
import os
import re
import shutil
import textwrap
from types import SimpleNamespace

import kfactory as kf
import pytest
from kfactory.exceptions import DuplicateCellNameError

import halvex as hx
from korvane.core import cellbank
from tests.cellbank.conftest import View, idx, named, names
from tests.helpers import run_python

GDS_HEADER = b"\x00\x06\x00\x02"  # the first record of every GDSII stream


def layers(layout):
    return list(zip(layout.layout.layer_indexes(), map(str, layout.layout.layer_infos())))


def file_cells(path):
    layout = kf.kdb.Layout()
    layout.read(str(path))
    return sorted(cell.name for cell in layout.each_cell())


@pytest.fixture
def build(settings):
    return settings.get_build_dir()


@pytest.fixture
def saved(cb, build):
    """A cache file of an mzi (with its straight and bend) inside an unnamed cell; then
    the shared layout holds other cells and one more layer, at index 5."""
    hx.unnamed_cell(hx.mzi())
    cellbank.save_cellbank()
    file_names = names(cb)
    hx.reset()
    hx.straight(length=7)
    cb.layout.insert_layer_at(5, kf.kdb.LayerInfo(7, 3))
    return file_names


# --- load ----------------------------------------------------------------------------


def test_without_a_cache_file_nothing_changes(cb, build, caplog):
    caplog.set_level(logging.DEBUG, logger="korvane")
    hx.mzi()
    before = names(cb)
    assert cellbank.load_cellbank() is hx.cellbank
    assert names(cb) == before
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("INFO", "Creating new CELLBANK.")]
    assert not build.exists()


def test_a_load_replaces_the_cells_and_keeps_the_layer_table(cb, saved, caplog):
    caplog.set_level(logging.DEBUG, logger="korvane")
    before = layers(cb)
    assert before == [(0, "1/0"), (5, "7/3")]
    assert cellbank.load_cellbank() is hx.cellbank
    assert names(cb) == saved
    assert layers(cb)[: len(before)] == before
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("INFO", "Loading CELLBANK from file.")]


def test_the_message_comes_before_any_change_through_a_fresh_logger(cb, saved, monkeypatch):
    seen = []
    monkeypatch.setattr(cellbank, "log", lambda: SimpleNamespace(info=lambda text: seen.append((text, names(cb)))))
    cellbank.load_cellbank()
    assert seen == [("Loading CELLBANK from file.", ["straight_W0p5_L7"])]


@pytest.mark.parametrize("with_layers", [True, False])
def test_the_load_calls_in_order_with_their_options(cb, saved, build, viewed, monkeypatch, with_layers):
    view, log = viewed
    if not with_layers:
        cb.clear(keep_layers=False)
    infos = list(cb.layout.layer_infos())
    first = build / "checked.oas"
    shutil.copy(build / "cellbank.oas", first)
    paths = iter([first, build / "cellbank.oas"])
    monkeypatch.setattr(cellbank, "_cellbank_path", lambda: next(paths))

    assert cellbank.load_cellbank() is view
    expected = [("layout.layer_indexes", (), {}), ("layout.layer_infos", (), {}), ("clear", (), {"keep_layers": False})]
    expected += [("layout.insert_layer_at", (i, info), {}) for i, info in zip([0, 5], infos)]
    expected += [
        (
            "read",
            (build / "cellbank.oas",),
            {"update_kcl_meta_data": "overwrite", "register_cells": True, "test_merge": False},
        )
    ]
    assert log == expected
    assert names(cb) == saved


@pytest.mark.parametrize(
    "layer_idxs, inserted, message",
    [([0, 5, 9], 2, "zip() argument 2 is shorter than argument 1"), ([0], 1, "zip() argument 2 is longer than argument 1")],
)
def test_layer_lists_of_different_length(cb, saved, monkeypatch, layer_idxs, inserted, message):
    log = []
    view = View(cb, log, views=("layout",), overrides={"layout.layer_indexes": lambda: layer_idxs})
    monkeypatch.setattr(cellbank, "hx", SimpleNamespace(cellbank=view))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        cellbank.load_cellbank()
    assert [args for path, args, _ in log if path == "layout.insert_layer_at"] == [
        (i, info) for i, info in zip(layer_idxs, [kf.kdb.LayerInfo(1, 0), kf.kdb.LayerInfo(7, 3)])
    ][:inserted]
    assert "read" not in [path for path, _, _ in log]
    assert names(cb) == []


def test_an_unreadable_cache_file_leaves_the_layers_and_no_cells(cb, build):
    build.mkdir(parents=True)
    (build / "cellbank.oas").write_bytes(b"no layout at all")
    hx.straight()
    with pytest.raises(RuntimeError, match="Stream has unknown format"):
        cellbank.load_cellbank()
    assert names(cb) == [] and layers(cb) == [(0, "1/0")]


def test_two_loads_equal_one(cb, saved):
    cellbank.load_cellbank()
    once = (names(cb), layers(cb))
    cellbank.load_cellbank()
    assert (names(cb), layers(cb)) == once


def test_the_cache_file_holds_gdsii_under_its_oasis_name(cb, saved, build):
    assert (build / "cellbank.oas").read_bytes()[:4] == GDS_HEADER
    assert file_cells(build / "cellbank.oas") == saved


# --- save ----------------------------------------------------------------------------


def test_a_save_creates_the_build_directory_and_leaves_no_temporary_file(cb, settings, tmp_path):
    settings.configure(build_dir=tmp_path / "a" / "b" / "build")
    hx.mzi()
    assert cellbank.save_cellbank() is hx.cellbank
    assert sorted(os.listdir(tmp_path / "a" / "b" / "build")) == ["cellbank.oas"]
    assert file_cells(tmp_path / "a" / "b" / "build" / "cellbank.oas") == names(cb)


def test_a_save_replaces_the_cache_file(cb, saved, build):
    cellbank.save_cellbank()
    assert file_cells(build / "cellbank.oas") == ["straight_W0p5_L7"]
    assert sorted(os.listdir(build)) == ["cellbank.oas"]


def test_an_empty_layout_is_written_and_loads_back_empty(cb, build):
    cellbank.save_cellbank()
    assert file_cells(build / "cellbank.oas") == []
    hx.straight()
    cellbank.load_cellbank()
    assert names(cb) == []


def test_a_temporary_file_already_there_means_no_write(cb, saved, build):
    (build / "cellbank.temp.gds").write_bytes(b"save in progress")
    before = (build / "cellbank.oas").read_bytes(), os.stat(build / "cellbank.oas").st_mtime_ns
    named("dup"), named("dup")
    assert cellbank.save_cellbank() is hx.cellbank
    assert ((build / "cellbank.oas").read_bytes(), os.stat(build / "cellbank.oas").st_mtime_ns) == before
    assert (build / "cellbank.temp.gds").read_bytes() == b"save in progress"
    assert names(cb).count("dup") == 1  # the duplicates went all the same


def test_duplicate_names_are_removed_from_the_layout_and_the_file(cb, build):
    low, high = named("dup"), named("dup")
    parent = named("parent", cb[low])
    cellbank.save_cellbank()
    assert low not in cb.tkcells and parent not in cb.tkcells and high in cb.tkcells
    assert "parent" not in file_cells(build / "cellbank.oas")
    assert file_cells(build / "cellbank.oas").count("dup") == 1


def test_the_save_calls_with_resolved_paths(cb, settings, tmp_path, viewed, monkeypatch):
    view, log = viewed
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    settings.configure(build_dir=tmp_path / "link" / "build")
    moved = []
    monkeypatch.setattr(cellbank, "shutil", SimpleNamespace(move=lambda a, b: moved.append((a, b)) or shutil.move(a, b)))
    hx.straight()

    assert cellbank.save_cellbank() is view
    build = tmp_path / "real" / "build"
    assert log == [("write", (build / "cellbank.temp.gds",), {"convert_external_cells": True})]
    assert moved == [(build / "cellbank.temp.gds", build / "cellbank.oas")]
    assert sorted(os.listdir(build)) == ["cellbank.oas"]


def test_a_failed_write_removes_the_temporary_file_it_left(cb, saved, build, monkeypatch):
    before = (build / "cellbank.oas").read_bytes()
    # Two KLayout cells of one name outside kfactory's records: the writer refuses them.
    first = cb.layout.create_cell("twin")
    cb.layout.create_cell("other").name = "twin"
    left_behind = []

    def write(path, **options):
        try:
            return cb.write(path, **options)
        except DuplicateCellNameError:
            left_behind.append(path.exists())
            raise

    monkeypatch.setattr(cellbank, "hx", SimpleNamespace(cellbank=View(cb, [], overrides={"write": write})))
    with pytest.raises(DuplicateCellNameError):
        cellbank.save_cellbank()
    assert left_behind == [True]
    assert sorted(os.listdir(build)) == ["cellbank.oas"]
    assert (build / "cellbank.oas").read_bytes() == before

    first.name = "single"
    cellbank.save_cellbank()
    assert "single" in file_cells(build / "cellbank.oas")


def test_a_failed_move_removes_the_temporary_file(cb, build):
    hx.straight()
    (build / "cellbank.oas").mkdir(parents=True)
    (build / "cellbank.oas" / "cellbank.temp.gds").write_bytes(b"in the way")
    with pytest.raises(shutil.Error, match="already exists"):
        cellbank.save_cellbank()
    assert sorted(os.listdir(build)) == ["cellbank.oas"]
    assert (build / "cellbank.oas" / "cellbank.temp.gds").read_bytes() == b"in the way"


def test_the_error_of_the_write_goes_on_unchanged_when_the_cleanup_fails(cb, build, monkeypatch):
    boom = RuntimeError("refused")

    def write(path, **options):
        path.mkdir()  # something the cleanup cannot unlink
        raise boom

    monkeypatch.setattr(cellbank, "hx", SimpleNamespace(cellbank=View(cb, [], overrides={"write": write})))
    with pytest.raises(RuntimeError) as raised:
        cellbank.save_cellbank()
    assert raised.value is boom and raised.value.__context__ is None
    assert (build / "cellbank.temp.gds").is_dir()


def test_a_build_directory_that_cannot_be_made(cb, settings, tmp_path):
    (tmp_path / "file").write_text("")
    settings.configure(build_dir=tmp_path / "file" / "build")
    with pytest.raises(NotADirectoryError):
        cellbank.save_cellbank()


def test_replaced_settings_redirect_load_and_save(cb, monkeypatch, tmp_path):
    monkeypatch.setattr(cellbank, "settings", SimpleNamespace(get_build_dir=lambda: tmp_path / "elsewhere"))
    hx.bend()
    cellbank.save_cellbank()
    assert file_cells(tmp_path / "elsewhere" / "cellbank.oas") == ["bend_R5"]
    hx.reset()
    cellbank.load_cellbank()
    assert names(cb) == ["bend_R5"]


# --- a save and a load in two processes ------------------------------------------------

DESCRIBE = """
import json
import halvex as hx
from korvane.core import cellbank
def describe():
    layout = hx.cellbank
    cells = {}
    for i, record in layout.tkcells.items():
        kcell = layout.kcells[i]
        cells[record.name] = {
            "children": sorted(layout.layout.cell(c).name for c in layout.layout.cell(i).each_child_cell()),
            "factory": cellbank._maybe_get_factory_name(kcell),
        }
    return cells
"""


def test_a_save_and_a_load_in_a_fresh_process(settings):
    setup = f"from korvane import settings\nsettings.configure(build_dir={str(settings.get_build_dir())!r})\n"
    before = run_python(
        setup
        + DESCRIBE
        + textwrap.dedent("""
        top = hx.unnamed_cell(hx.mzi(), hx.straight(length=3))
        hx.unnamed_cell(top)
        cellbank.save_cellbank()
        print(json.dumps(describe()))
    """)
    )
    after = run_python(
        setup
        + DESCRIBE
        + textwrap.dedent("""
        assert cellbank.load_cellbank() is hx.cellbank
        print(json.dumps([describe(), sorted(cellbank._factory_name_to_cell_idxs(hx.cellbank))]))
    """)
    )
    assert after == [before, ["bend", "mzi", "straight"]]
    assert before["mzi_L10"] == {"children": ["bend_R5", "straight_W0p5_L10"], "factory": "mzi"}
    assert before["Unnamed_5"] == {"children": ["Unnamed_4"], "factory": None}


def test_a_load_after_a_reset_gives_no_cell_a_stale_factory_name(cb, build):
    spacer = idx(hx.unnamed_cell())
    hx.unnamed_cell(hx.mzi(), cb[spacer])
    cellbank.save_cellbank()
    hx.reset()
    cellbank.load_cellbank()
    factories = {record.name: cellbank._maybe_get_factory_name(cb.kcells[i]) for i, record in cb.tkcells.items()}
    assert factories[f"Unnamed_{spacer}"] is None and factories["mzi_L10"] == "mzi"
