"""Records, saves and result files for the store's suites."""

import orjson

from korvane.core import runvault
from korvane.models import SimulationHyperparameters, StoredSimulationResult


def identity(**overrides):
    """The six identity fields of a save, a find or an ID computation."""
    fields = dict(
        component_name="wg",
        factory_name="straight",
        component_settings={"width": 0.5, "length": 10},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type="circuit",
    )
    fields.update(overrides)
    return fields


def save(**overrides):
    """save_simulation_result with every required field filled in."""
    fields = dict(identity(), result={"s21": [0.5, 0.25]}, wavelengths=[1.55], execution_time_seconds=1.5)
    fields.update(overrides)
    return runvault.save_simulation_result(**fields)


def record(**overrides):
    """A StoredSimulationResult as a save would build it."""
    fields = dict(
        identity(),
        simulation_id="0123456789abcdef",
        pdk_name="generic",
        simulation_date="2025-01-31T08:00:00+00:00",
        korvane_version="0.9.0",
        result={},
        wavelengths=[1.55],
        execution_time_seconds=1.0,
    )
    fields.update(overrides)
    return StoredSimulationResult(**fields)


def place(path, content):
    """Writes `content` (a record, bytes or text) at `path`, parents created."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, StoredSimulationResult):
        content = orjson.dumps(content.model_dump(), option=orjson.OPT_INDENT_2)
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


def file_bytes(result):
    """What the result file of `result` holds."""
    return orjson.dumps(result.model_dump(), option=orjson.OPT_INDENT_2)


def unlistable_root(request, blocker):
    """Points the store at a simulations root that exists but cannot be listed, and returns
    it: a plain file ("file"), or a directory that may be entered but not read ("denied",
    mode 0o300) holding record()'s file at t/wg_0123456789abcdef.json."""
    tmp_path = request.getfixturevalue("tmp_path")
    if blocker == "file":
        root = place(tmp_path / "file", "")
    else:
        root = place(tmp_path / "simulations" / "t" / "wg_0123456789abcdef.json", record()).parents[1]
        request.getfixturevalue("denied")(root, 0o300)
    request.getfixturevalue("settings").configure(simulations_dir=root)
    return root


# The store's own messages for a name that leads out of the simulations root.
TYPE_OUTSIDE = "simulation_type must name a directory directly inside the simulations directory: {!r}"
NAME_OUTSIDE = "component_name must not contain a path separator: {!r}"
