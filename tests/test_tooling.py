"""Python's own tools take the 24 functions of both modules for functions: inspect, pydoc,
pickle and copy (by reference), weak references, a process pool."""

import concurrent.futures
import copy
import inspect
import multiprocessing
import pickle
import pydoc
import re
import sys
import weakref

import pytest

from korvane.core import cellbank, runvault

RUNVAULT = [
    "_compute_simulation_id",
    "_get_simulation_file_path",
    "_find_simulation_file",
    "save_simulation_result",
    "load_simulation_result",
    "find_simulation_result",
    "_matches_filters",
    "list_simulation_results",
    "delete_simulation_result",
    "clear_simulation_results",
]
CELLBANK = [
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
TABLE = [
    pytest.param(module, name, id=f"{module.__name__.rsplit('.', 1)[1]}.{name}")
    for module, names in ((runvault, RUNVAULT), (cellbank, CELLBANK))
    for name in names
]


@pytest.mark.parametrize("module, name", TABLE)
def test_a_routine_of_its_modules_own_type(module, name):
    f = getattr(module, name)
    assert inspect.isroutine(f)
    kind = type(f)
    assert (kind.__module__, kind.__name__, kind.__qualname__) == (module.__name__, "native_function", "native_function")
    assert type(kind.__doc__) is str


def test_each_module_has_a_type_of_its_own():
    assert type(runvault.load_simulation_result) is not type(cellbank.load_cellbank)


def signature_line(f) -> str:
    """The line pydoc heads a function's entry with; string annotations are shown unquoted
    from 3.14 on."""
    line = f.__name__ + str(inspect.signature(f))
    return line if sys.version_info < (3, 14) else re.sub(r"(: |-> )'([^']*)'", r"\1\2", line)


def rendered(thing) -> str:
    """pydoc's plain text of `thing`, with each signature on one line (from 3.13 on, pydoc
    puts the parameters of a long one on lines of their own)."""
    text = pydoc.plain(pydoc.render_doc(thing))
    return re.sub(r"\(\n\s+", "(", re.sub(r",\n\s+", ", ", re.sub(r"\n\s*\)", ")", text)))


def sections(module) -> dict[str, str]:
    parts = re.split(r"(?m)^([A-Z]+)\n", rendered(module))
    return dict(zip(parts[1::2], parts[2::2]))


@pytest.mark.parametrize("module, name", TABLE)
def test_help_shows_the_signature(module, name):
    f = getattr(module, name)
    line = signature_line(f)
    assert re.search(rf"(?m)^{re.escape(line)}$", rendered(f))
    own_text = pydoc.plain(pydoc.render_doc(f))
    assert [text for text in (f.__doc__ or "").splitlines() if text.strip() not in own_text] == []
    # help(module) lists what pydoc shows of a module, the names in __all__ or else the
    # public ones, under FUNCTIONS; none is taken for data
    shown = name in module.__all__ if hasattr(module, "__all__") else not name.startswith("_")
    listing = sections(module)
    assert bool(re.search(rf"(?m)^    {re.escape(line)}$", listing.get("FUNCTIONS", ""))) is shown
    assert not re.search(rf"(?m)^    {name}\b", listing.get("DATA", ""))


@pytest.mark.parametrize("module, name", TABLE)
def test_pickled_and_copied_by_reference(module, name):
    f = getattr(module, name)
    assert [pickle.loads(pickle.dumps(f, protocol)) is f for protocol in range(pickle.HIGHEST_PROTOCOL + 1)] == [True] * (
        pickle.HIGHEST_PROTOCOL + 1
    )
    assert copy.copy(f) is f and copy.deepcopy(f) is f and copy.deepcopy([f])[0] is f


@pytest.mark.parametrize("module, name", TABLE)
def test_weak_references(module, name):
    f = getattr(module, name)
    ref = weakref.ref(f)
    assert ref() is f and weakref.getweakrefcount(f) >= 1
    assert list(weakref.WeakSet([f])) == [f] and weakref.WeakValueDictionary({"f": f})["f"] is f


def test_a_function_is_called_in_a_worker_process():
    from korvane.models import SimulationHyperparameters

    args = ("wg", "straight", {"length": 10.0}, {"n_eff": 2.4}, SimulationHyperparameters(mesh=3), "fdtd")
    # A spawned worker is a fresh interpreter: it unpickles the function by importing the module.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        assert pool.submit(runvault._compute_simulation_id, *args).result(timeout=300) == (runvault._compute_simulation_id(*args))
        # and a function the worker hands back is this process' own
        assert pool.submit(copy.copy, runvault.save_simulation_result).result(timeout=300) is (runvault.save_simulation_result)
