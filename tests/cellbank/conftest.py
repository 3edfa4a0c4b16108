"""Fixtures of the cell cache suites: the shared layout of halvex, emptied around each
test, the database stand-in's recorded calls, and views that record the calls made on a
real layout."""

from types import SimpleNamespace

import pytest

try:
    from loguru import logger

    import halvex as hx
    from korvane.core import cellbank as cellbank_module
    from korvane.core import database as db
    from korvane.core.database import Factory
except ImportError:
    # An interpreter without the host's packages: the guard of tests/conftest.py, which
    # runs once every conftest is read, stops the run with one line saying how to run it.
    pass
else:
    logger.remove()  # kfactory reports through loguru; the suites do not need its noise


@pytest.fixture
def cb():
    """The shared layout, empty; the database empty and its call record cleared."""
    hx.reset()
    db.reset()
    yield hx.cellbank
    hx.reset()
    db.reset()


def named(name, *children):
    """A cell made outside any factory, placing `children`, renamed in KLayout (its
    kfactory record reads the same name)."""
    cell = hx.unnamed_cell(*children)
    hx.cellbank.layout.cell(cell.cell_index()).name = name
    return cell.cell_index()


def idx(cell):
    return cell.cell_index()


def names(layout):
    return sorted(cell.name for cell in layout.layout.each_cell())


class View:
    """Stands for a real object and records, in the shared list `log`, every method
    called on it as (path, args, kwargs) and every attribute set as ("set", path, value).
    Attributes named in `views` come back as views themselves; so do the results of the
    methods named there. `overrides` replaces attributes by name."""

    def __init__(self, target, log, path="", views=(), overrides=None):
        vars(self).update(_target=target, _log=log, _path=path, _views=views, _overrides=overrides or {})

    def _child(self, value, name):
        return View(value, self._log, self._path + name + ".", self._views, self._overrides)

    def __getattr__(self, name):
        if self._path + name in self._overrides:
            return self._overrides[self._path + name]
        value = getattr(self._target, name)
        if not callable(value):
            return self._child(value, name) if name in self._views else value

        def method(*args, **kwargs):
            self._log.append((self._path + name, args, kwargs))
            result = value(*args, **kwargs)
            return self._child(result, name) if name in self._views else result

        return method

    def __setattr__(self, name, value):
        self._log.append(("set", self._path + name, value))
        setattr(self._target, name, value)


@pytest.fixture
def viewed(cb, monkeypatch):
    """A recording view of the shared layout, also put in place of `hx` in the module, and
    its log. Layout and cell calls are recorded; tkcells stays the real dict."""
    log = []
    view = View(cb, log, views=("layout", "cell"))
    monkeypatch.setattr(cellbank_module, "hx", type("hx", (), {"cellbank": view}))
    return view, log


class Reads:
    """A cell object whose factory_name reads `value`, or raises it when it is an
    exception class."""

    def __init__(self, value):
        self.value = value

    @property
    def factory_name(self):
        if isinstance(self.value, type):
            raise self.value("no factory")  # a fresh error: a raised one keeps its traceback
        return self.value


@pytest.fixture
def scene(cb, settings, monkeypatch):
    """A small layout, a database double that keeps nothing, and the arguments of the
    calls that check for leaks."""
    factories = {"straight": Factory("straight", "AVAILABLE")}
    monkeypatch.setattr(
        cellbank_module,
        "db",
        SimpleNamespace(
            get_factories_by_idxs=lambda *idxs: factories,
            add_factories=lambda *records: None,
            remove_components_by_factories=lambda *names: None,
        ),
    )
    mzi = hx.mzi()
    plain = hx.unnamed_cell()
    named("top", mzi, plain)  # shields the unnamed cell from the sweep
    (settings.get_build_dir()).mkdir()
    return SimpleNamespace(
        cb=cb,
        mzi=mzi,
        plain=plain,
        some=[idx(mzi), 0],
        missing=[12345],
        bad=[-1],
        odd=Reads(5),
        failing=Reads(ValueError),
        text="3",
        factories=factories,
        broken=SimpleNamespace(kcells={}, tkcells={1: SimpleNamespace(name=["unhashable"])}),
        name="victim",
        unknown="nothing",
    )
