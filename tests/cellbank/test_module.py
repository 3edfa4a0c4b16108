"""The cell cache's module frame: import, namespace, signatures, the cache file paths."""

import inspect

import pytest

from korvane.core import cellbank
from tests.helpers import import_fresh


def test_module_docstring_and_all():
    assert cellbank.__doc__ == "CELLBANK loading and saving."
    assert cellbank.__all__ == ["clear_cells_from_cache"]


def test_import_binds_the_names_in_order_and_loads_no_library():
    watched = ("kfactory", "halvex", "pydantic", "korvane.settings", "korvane.project", "korvane.logger", "korvane.core.database", "klayout")
    imported = import_fresh("korvane.core.cellbank", watched)
    names, calls, loaded = imported["names"], imported["calls"], imported["loaded"]
    assert names == [
        "shutil",
        "defaultdict",
        "Iterable",
        "Path",
        "TYPE_CHECKING",
        "Any",
        "lazy_import",
        "pyd",
        "kf",
        "kcell",
        "hx",
        "log",
        "project",
        "settings",
        "db",
        "__all__",
        *FUNCTIONS,
    ]
    assert calls == [
        [["pydantic"], {}],
        [["kfactory"], {}],
        [["kfactory.kcell"], {}],
        [["halvex"], {}],
        [["korvane.logger", "get_logger"], {}],
        [["korvane.project"], {}],
        [["korvane.settings"], {}],
        [["korvane.core.database"], {}],
    ]
    assert loaded == []


@pytest.mark.parametrize("name", ["_cellbank_path", "_temp_cellbank_path"])
def test_path_functions_take_no_arguments(name):
    f = getattr(cellbank, name)
    assert str(inspect.signature(f)) == "() -> 'Path'"
    assert f.__doc__ is None and f.__module__ == "korvane.core.cellbank"
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes 0 positional arguments but 1 was given$"):
        f(1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'build_dir'$"):
        f(build_dir=1)


def test_paths_follow_the_build_directory_at_every_call(settings, tmp_path):
    assert cellbank._cellbank_path() == tmp_path / "build" / "cellbank.oas"
    assert cellbank._temp_cellbank_path() == tmp_path / "build" / "cellbank.temp.gds"
    settings.configure(build_dir=tmp_path / "other")
    assert cellbank._cellbank_path() == tmp_path / "other" / "cellbank.oas"
    assert cellbank._temp_cellbank_path() == tmp_path / "other" / "cellbank.temp.gds"
    assert not (tmp_path / "other").exists() and not (tmp_path / "build").exists()


def test_replacing_settings_in_the_namespace_redirects_the_paths(monkeypatch, tmp_path):
    class Settings:
        @staticmethod
        def get_build_dir():
            return tmp_path / "replaced"

    monkeypatch.setattr(cellbank, "settings", Settings)
    assert cellbank._cellbank_path() == tmp_path / "replaced" / "cellbank.oas"
    monkeypatch.setattr(cellbank, "settings", None)
    with pytest.raises(AttributeError):
        cellbank._temp_cellbank_path()


FUNCTIONS = {
    "clear_cells_from_cache": (
        "(*factory_names: 'str', remove_unnamed: 'bool' = True) -> 'list[int]'",
        "Clear cells from cache by factory names.",
    ),
    "load_cellbank": ("() -> 'kf.KCLayout'", "Load CELLBANK file."),
    "save_cellbank": ("() -> 'kf.KCLayout'", "Save CELLBANK file."),
    "_all_cell_idxs_to_delete": ("(cellbank: 'kf.KCLayout', cell_idxs: 'Iterable[int]') -> 'list[int]'", None),
    "_delete_cell": ("(cellbank: 'kf.KCLayout', cell_idx: 'int') -> 'list[int]'", None),
    "_delete_cells": ("(cellbank: 'kf.KCLayout', cell_idxs: 'Iterable[int]') -> 'list[int]'", None),
    "_cellbank_path": ("() -> 'Path'", None),
    "_temp_cellbank_path": ("() -> 'Path'", None),
    "_delete_unnamed_top_cells": ("(cellbank: 'kf.KCLayout') -> 'list[int]'", None),
    "_get_top_cell_idxs": ("(cellbank: 'kf.KCLayout') -> 'list[int]'", "Return the top KCells."),
    "_get_unnamed_top_cell_idxs": ("(cellbank: 'kf.KCLayout') -> 'list[int]'", None),
    "_maybe_get_factory_name": ("(kcell: 'Any') -> 'str | None'", None),
    "_factory_name_to_cell_idxs": ("(cellbank: 'kf.KCLayout') -> 'dict[str, list[int]]'", None),
    "_remove_duplicate_cell_names": ("(cellbank: 'kf.KCLayout') -> 'list[int]'", "Remove duplicate cell names in CELLBANK."),
}


def test_a_star_import_takes_clear_cells_from_cache_only():
    namespace = {}
    exec("from korvane.core.cellbank import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == ["clear_cells_from_cache"]
    assert namespace["clear_cells_from_cache"] is cellbank.clear_cells_from_cache


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_documentation(name):
    f = getattr(cellbank, name)
    signature, doc = FUNCTIONS[name]
    assert str(inspect.signature(f)) == signature
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, "korvane.core.cellbank", doc)
    assert f.__defaults__ is None
    assert f.__kwdefaults__ == ({"remove_unnamed": True} if name == "clear_cells_from_cache" else None)


@pytest.mark.parametrize("name", ["load_cellbank", "save_cellbank"])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [((1,), {}, "takes 0 positional arguments but 1 was given"), ((), {"path": 1}, "got an unexpected keyword argument 'path'")],
)
def test_load_and_save_take_no_argument_and_touch_nothing(monkeypatch, name, args, kwargs, message):
    touched = []
    monkeypatch.setattr(cellbank, "hx", type("hx", (), {"__getattr__": lambda self, a: touched.append(a)})())
    monkeypatch.setattr(cellbank, "_cellbank_path", lambda: touched.append("path"))
    with pytest.raises(TypeError, match=rf"^{name}\(\) {message}$"):
        getattr(cellbank, name)(*args, **kwargs)
    assert touched == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"missing 1 required positional argument: 'cellbank'"),
        ((1, 2), {}, r"takes 1 positional argument but 2 were given"),
        ((1,), {"cellbank": 1}, r"got multiple values for argument 'cellbank'"),
        ((), {"layout": 1}, r"got an unexpected keyword argument 'layout'"),
    ],
)
def test_fixed_parameters_are_bound_strictly(args, kwargs, message):
    with pytest.raises(TypeError, match=rf"^_get_top_cell_idxs\(\) {message}$"):
        cellbank._get_top_cell_idxs(*args, **kwargs)


def test_clear_cells_from_cache_takes_names_and_one_keyword(monkeypatch):
    seen = []
    monkeypatch.setattr(cellbank, "hx", type("hx", (), {"cellbank": type("L", (), {"tkcells": {}})()}))
    monkeypatch.setattr(cellbank, "_factory_name_to_cell_idxs", lambda cellbank: {})
    monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: seen.append(cell_idxs) or [])
    assert cellbank.clear_cells_from_cache(remove_unnamed=False) == [] and seen == [[]]
    with pytest.raises(TypeError, match=r"^clear_cells_from_cache\(\) got an unexpected keyword argument 'names'$"):
        cellbank.clear_cells_from_cache(names=["x"])
    assert seen == [[]]
