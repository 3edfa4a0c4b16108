"""The results store's module frame: import, namespace, single instance, signatures."""

import importlib
import inspect
import re
import sys
import textwrap

import pytest

import korvane.models
from korvane.core import runvault
from tests.helpers import import_fresh, run_python

FUNCTIONS = [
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


def test_module_docstring():
    assert runvault.__doc__ == (
        "Simulation results storage API.\n\n"
        "This module provides functions for storing, retrieving, and managing\n"
        "simulation results with full reproducibility metadata.\n"
    )


def test_import_binds_the_names_in_order_and_binds_lazily():
    imported = import_fresh("korvane.core.runvault", ("orjson", "korvane.logger", "korvane.settings", "korvane.models"))
    names, calls = imported["names"], imported["calls"]
    loaded = [m for m in imported["loaded"] if m != "korvane.models"]
    models_loaded = "korvane.models" in imported["loaded"]
    assert names == [
        "hashlib",
        "json",
        "UTC",
        "datetime",
        "Path",
        "TYPE_CHECKING",
        "Any",
        "SimulationHyperparameters",
        "SimulationStatus",
        "StoredSimulationResult",
        "lazy_import",
        "orjson",
        "__version__",
        "log",
        "get_build_dir",
        "get_pdk_name",
        "get_simulations_dir",
        *FUNCTIONS,
    ]
    assert calls == [
        [["orjson"], {}],
        [["korvane", "__version__"], {}],
        [["korvane.logger", "get_logger"], {}],
        [["korvane.settings", "get_build_dir"], {}],
        [["korvane.settings", "get_pdk_name"], {}],
        [["korvane.settings", "get_simulations_dir"], {}],
    ]
    assert loaded == [] and models_loaded


def test_import_bindings_are_the_standard_objects():
    import datetime
    import hashlib
    import json
    import pathlib
    import typing

    import korvane.models

    assert runvault.hashlib is hashlib and runvault.json is json
    assert runvault.UTC is datetime.UTC and runvault.datetime is datetime.datetime
    assert runvault.Path is pathlib.Path and runvault.Any is typing.Any and runvault.TYPE_CHECKING is False
    assert runvault.StoredSimulationResult is korvane.models.StoredSimulationResult
    assert str(runvault.__version__) == "0.9.0"


def test_import_touches_no_file(tmp_path):
    code = textwrap.dedent(
        f"""
        import json, os
        from korvane import settings
        settings.configure(simulations_dir={str(tmp_path / "sims")!r}, build_dir={str(tmp_path / "build")!r})
        import korvane.core.runvault, korvane.core.cellbank
        print(json.dumps(sorted(os.listdir({str(tmp_path)!r}))))
        """
    )
    assert run_python(code) == []


def test_one_module_per_process():
    again = importlib.reload(runvault)
    assert again is runvault
    saved = sys.modules.pop("korvane.core.runvault")
    try:
        fresh = importlib.import_module("korvane.core.runvault")
        assert fresh is saved
        assert fresh._find_simulation_file is saved._find_simulation_file  # nothing re-ran
    finally:
        sys.modules["korvane.core.runvault"] = saved


def test_a_second_interpreter_cannot_load_the_module():
    code = textwrap.dedent(
        """
        import json, os
        try:
            import _interpreters as interpreters  # 3.13
        except ImportError:
            import _xxsubinterpreters as interpreters  # 3.12
        import korvane.core.runvault, korvane.core.cellbank
        read, write = os.pipe()
        script = f'''
        import os
        results = []
        for name in ("korvane.core.runvault", "korvane.core.cellbank"):
            try:
                __import__(name)
                results.append("imported")
            except ImportError as error:
                results.append(type(error).__name__)
        os.write({write}, ",".join(results).encode())
        '''
        interp = interpreters.create()
        interpreters.run_string(interp, script)
        print(json.dumps(os.read(read, 100).decode().split(",")))
        """
    )
    assert run_python(code) == ["ImportError", "ImportError"]


def test_a_failed_import_leaves_nothing_registered_and_can_be_retried():
    code = textwrap.dedent(
        """
        import json, sys
        sys.modules["korvane.models"] = None   # the eager import of step 3 fails
        try:
            import korvane.core.runvault
            outcome = "imported"
        except ImportError as error:
            outcome = type(error).__name__
        registered = "korvane.core.runvault" in sys.modules
        del sys.modules["korvane.models"]
        import korvane.core.runvault as rv
        print(json.dumps([outcome, registered, callable(rv._find_simulation_file)]))
        """
    )
    assert run_python(code) == ["ModuleNotFoundError", False, True]


SIGNATURES = {
    "_compute_simulation_id": (
        "(component_name: 'str', factory_name: 'str', component_settings: 'dict[str, Any]', "
        "model_parameters: 'dict[str, Any]', hyperparameters: 'SimulationHyperparameters', "
        "simulation_type: 'str') -> 'str'",
        "Compute a deterministic hash-based ID for a simulation.",
    ),
    "_get_simulation_file_path": (
        "(simulation_type: 'str', component_name: 'str', simulation_id: 'str') -> 'Path'",
        "Get the file path for a simulation result.",
    ),
    "_find_simulation_file": (
        "(simulation_id: 'str') -> 'Path | None'",
        "Find a simulation result file by its ID.",
    ),
    "save_simulation_result": (
        "(*, component_name: 'str', factory_name: 'str', component_settings: 'dict[str, Any]', "
        "model_parameters: 'dict[str, Any]', hyperparameters: 'SimulationHyperparameters', "
        "simulation_type: 'SimulationType', result: 'SerializedSimulationResult', wavelengths: 'list[float]', "
        "execution_time_seconds: 'float', status: 'SimulationStatus' = 'success', error_message: 'str' = '', "
        "pdk_version: 'str' = '') -> 'StoredSimulationResult'",
        "Save a simulation result to file.",
    ),
    "load_simulation_result": (
        "(simulation_id: 'str') -> 'StoredSimulationResult | None'",
        "Load a simulation result by its ID.",
    ),
    "find_simulation_result": (
        "(*, component_name: 'str', factory_name: 'str', component_settings: 'dict[str, Any]', "
        "model_parameters: 'dict[str, Any]', hyperparameters: 'SimulationHyperparameters', "
        "simulation_type: 'SimulationType') -> 'StoredSimulationResult | None'",
        "Find a cached simulation result by its identity fields.",
    ),
    "_matches_filters": (
        "(result: 'StoredSimulationResult', component_name: 'str | None', factory_name: 'str | None', "
        "pdk_name: 'str | None', status: 'str | None') -> 'bool'",
        "Check if a result matches the given filters.",
    ),
    "list_simulation_results": (
        "(*, component_name: 'str | None' = None, factory_name: 'str | None' = None, "
        "simulation_type: 'str | None' = None, pdk_name: 'str | None' = None, status: 'str | None' = None) "
        "-> 'list[StoredSimulationResult]'",
        "List simulation results with optional filters.",
    ),
    "delete_simulation_result": (
        "(simulation_id: 'str') -> 'bool'",
        "Delete a simulation result by its ID.",
    ),
    "clear_simulation_results": (
        "(*, component_name: 'str | None' = None, factory_name: 'str | None' = None, "
        "simulation_type: 'str | None' = None, pdk_name: 'str | None' = None) -> 'int'",
        "Clear simulation results with optional filters.",
    ),
}

KWDEFAULTS = {
    "save_simulation_result": {"status": "success", "error_message": "", "pdk_version": ""},
    "list_simulation_results": dict.fromkeys(["component_name", "factory_name", "simulation_type", "pdk_name", "status"]),
    "clear_simulation_results": dict.fromkeys(["component_name", "factory_name", "simulation_type", "pdk_name"]),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_signature_and_documentation(name):
    f = getattr(runvault, name)
    signature, summary = SIGNATURES[name]
    assert str(inspect.signature(f)) == signature
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, "korvane.core.runvault")
    first_line, blank, second_line = f.__doc__.splitlines()[:3]
    assert first_line == name + re.sub(r"(: |-> )'([^']*)'", r"\1\2", signature)  # annotations unquoted
    assert (blank, second_line) == ("", summary)
    assert f.__defaults__ is None and f.__kwdefaults__ == KWDEFAULTS.get(name)
    assert f.__annotations__["return"] == signature.rsplit("-> ", 1)[1].strip("'")


def test_str_subclass_is_refused_where_str_is_declared():
    from korvane.models import SimulationHyperparameters

    class Name(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'component_name' has incorrect type \(expected str, got Name\)$"):
        runvault._compute_simulation_id(Name("wg"), "f", {}, {}, SimulationHyperparameters(), "t")
    assert len(runvault._compute_simulation_id(str(Name("wg")), "f", {}, {}, SimulationHyperparameters(), "t")) == 16


# ---- argument checks of the operations ------------------------------------------------------


def _save_fields(**overrides):
    from tests.runvault.records import identity

    fields = dict(identity(), result={}, wavelengths=[1.55], execution_time_seconds=1.0)
    fields.update(overrides)
    return {name: value for name, value in fields.items() if value is not _omitted}


_omitted = object()


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: runvault.save_simulation_result("wg", **_save_fields()),
            "save_simulation_result() takes 0 positional arguments but 1 positional argument (and 9 keyword-only arguments) were given",
        ),
        (
            lambda: runvault.save_simulation_result(**_save_fields(factory_name=_omitted)),
            "save_simulation_result() missing 1 required keyword-only argument: 'factory_name'",
        ),
        (
            lambda: runvault.save_simulation_result(),
            "save_simulation_result() missing 9 required keyword-only arguments: 'component_name', 'factory_name', "
            "'component_settings', 'model_parameters', 'hyperparameters', 'simulation_type', 'result', 'wavelengths', "
            "and 'execution_time_seconds'",
        ),
        (lambda: runvault.save_simulation_result(**_save_fields(execution_time_seconds="1.5")), "must be real number, not str"),
        (
            lambda: runvault.save_simulation_result(**_save_fields(wavelengths=(1.55,))),
            "Argument 'wavelengths' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: runvault.save_simulation_result(**_save_fields(simulation_type=None)),
            "Argument 'simulation_type' has incorrect type (expected str, got NoneType)",
        ),
        (
            lambda: runvault.find_simulation_result(),
            "find_simulation_result() missing 6 required keyword-only arguments: 'component_name', 'factory_name', "
            "'component_settings', 'model_parameters', 'hyperparameters', and 'simulation_type'",
        ),
        (lambda: runvault.load_simulation_result(None), "Argument 'simulation_id' has incorrect type (expected str, got NoneType)"),
        (
            lambda: runvault.delete_simulation_result(simulation_id=b"id"),
            "Argument 'simulation_id' has incorrect type (expected str, got bytes)",
        ),
        (lambda: runvault.list_simulation_results(None), "list_simulation_results() takes 0 positional arguments but 1 was given"),
        (lambda: runvault.list_simulation_results(status=1), "Argument 'status' has incorrect type (expected str, got int)"),
        (lambda: runvault.clear_simulation_results(status="error"), "clear_simulation_results() got an unexpected keyword argument 'status'"),
        (lambda: runvault._matches_filters(object(), "wg", None, None, 0), "Argument 'status' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_errors_touch_nothing(root, call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert not root.exists()


def test_what_the_argument_checks_let_through(root):
    import pydantic

    from tests.runvault.records import save

    stored = save(execution_time_seconds=3)
    assert stored.execution_time_seconds == 3.0 and type(stored.execution_time_seconds) is float
    with pytest.raises(pydantic.ValidationError, match="status"):
        save(status=None)  # any status passes the argument check; the model refuses this one
    assert runvault.list_simulation_results(status=None) == [stored]


def test_a_replaced_simulations_dir_redirects_every_operation(monkeypatch, root, tmp_path):
    from tests.runvault.records import identity, save

    other = tmp_path / "other"
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: other)
    stored = save()
    assert [p.parent.name for p in other.rglob("*.json")] == ["circuit"] and not root.exists()
    assert runvault.load_simulation_result(stored.simulation_id) == stored
    assert runvault.find_simulation_result(**identity()) == stored
    assert runvault.list_simulation_results() == [stored]
    assert runvault.delete_simulation_result(stored.simulation_id) is True
    assert list(other.rglob("*.json")) == []


# A failing `from m import x` step, against the interpreter's own: the same statement
# run by exec in a fresh namespace, in the same process after the same change.
IMPORT_STEP_FAILS = """
import importlib.machinery, json, sys, types
import korvane.models

def failure(run):
    try:
        run()
    except ImportError as error:
        return [type(error).__name__, str(error), error.name, error.path, getattr(error, "name_from", "absent")]
    return None

def without_file(name):  # a module with no __file__ and no lazy_import
    sys.modules[name] = types.ModuleType(name)

def initializing(name):  # a module with a file, whose own import is still running
    module = types.ModuleType(name)
    module.__file__ = "/somewhere/models.py"
    module.__spec__ = importlib.machinery.ModuleSpec(name, None, origin=module.__file__)
    module.__spec__._initializing = True
    sys.modules[name] = module

case, statement = sys.argv[1], sys.argv[2]
if case == "a missing name":
    del korvane.models.SimulationStatus
elif case == "no file":
    without_file("korvane.core.lazy")
else:
    initializing("korvane.models")
print(json.dumps([failure(lambda: __import__("korvane.core.runvault")), failure(lambda: exec(statement, {}))]))
"""


@pytest.mark.parametrize(
    "case, statement, name, path",
    [
        (
            "a missing name",
            "from korvane.models import SimulationHyperparameters, SimulationStatus, StoredSimulationResult",
            "korvane.models",
            korvane.models.__file__,
        ),
        ("no file", "from korvane.core.lazy import lazy_import", "korvane.core.lazy", None),
        (
            "partially initialized",
            "from korvane.models import SimulationHyperparameters, SimulationStatus, StoredSimulationResult",
            "korvane.models",
            "/somewhere/models.py",
        ),
    ],
)
def test_a_failing_from_import_step_raises_the_interpreters_own_import_error(case, statement, name, path):
    code = IMPORT_STEP_FAILS.replace("sys.argv[1]", repr(case)).replace("sys.argv[2]", repr(statement))
    ours, interpreters = run_python(code)
    assert ours == interpreters
    assert ours[0] == "ImportError" and ours[2:4] == [name, path]
    assert ours[4] == ("absent" if sys.version_info < (3, 12) else ours[1].split("'")[1])
