"""The cell cache's module frame: import, namespace, signatures, the cache file paths."""

import inspect
import textwrap

import pytest

from korvane.core import cellbank
from tests.helpers import run_python


def test_module_docstring_and_all():
    assert cellbank.__doc__ == "CELLBANK loading and saving."
    assert cellbank.__all__ == ["clear_cells_from_cache"]


def test_import_binds_the_names_in_order_and_loads_no_library():
    code = textwrap.dedent(
        """
        import json, sys
        import korvane.core.lazy as lazy
        calls = []
        real = lazy.lazy_import
        def recording(*args, **kwargs):
            calls.append([list(args), kwargs])
            return real(*args, **kwargs)
        lazy.lazy_import = recording
        import korvane.core.cellbank as cb
        names = [n for n in vars(cb) if not n.startswith("__") or n == "__all__"]
        watched = ("kfactory", "halvex", "pydantic", "korvane.settings", "korvane.project",
                   "korvane.logger", "korvane.core.database", "klayout")
        print(json.dumps([names, calls, [m for m in watched if m in sys.modules]]))
        """
    )
    names, calls, loaded = run_python(code)
    assert names[:16] == [
        "shutil", "defaultdict", "Iterable", "Path", "TYPE_CHECKING", "Any", "lazy_import",
        "pyd", "kf", "kcell", "hx", "log", "project", "settings", "db", "__all__",
    ]
    assert calls == [
        [["pydantic"], {}], [["kfactory"], {}], [["kfactory.kcell"], {}], [["halvex"], {}],
        [["korvane.logger", "get_logger"], {}], [["korvane.project"], {}], [["korvane.settings"], {}],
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
