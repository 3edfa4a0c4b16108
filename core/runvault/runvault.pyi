# The module's imports bind these two in its namespace as well. They are named here since
# stubtest tells an imported name by the object's __module__, which neither has.
from datetime import UTC as UTC
from typing import TYPE_CHECKING as TYPE_CHECKING

from pathlib import Path
from typing import Any

from korvane.models import (
    SerializedSimulationResult,
    SimulationHyperparameters,
    SimulationStatus,
    SimulationType,
    StoredSimulationResult,
)

def _compute_simulation_id(
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: str,
) -> str: ...
def _get_simulation_file_path(simulation_type: str, component_name: str, simulation_id: str) -> Path: ...
def _find_simulation_file(simulation_id: str) -> Path | None: ...
def save_simulation_result(
    *,
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: SimulationType,
    result: SerializedSimulationResult,
    wavelengths: list[float],
    execution_time_seconds: float,
    status: SimulationStatus = "success",
    error_message: str = "",
    pdk_version: str = "",
) -> StoredSimulationResult:
    """Save a simulation result to file.

    An earlier result of the same identity is replaced. The simulation ID comes from the six identity fields; the record is completed with
    the PDK name (the host's get_pdk_name()), the UTC time of saving and the korvane
    version, and its dump is written as indented JSON (orjson) to
    <simulations dir>/<simulation_type>/<component_name>_<id>.json, the type directory
    created with its parents.

    Returns:
        The StoredSimulationResult that was written.

    Raises:
        TypeError: a parameter declared str, dict or list given another type, or an
            execution_time_seconds that is no number (before anything is touched); the
            serialiser's TypeError for a value orjson cannot write (no file written).
        ValueError: a simulation_type or component_name that leads out of the simulations
            directory (nothing created).
        pydantic.ValidationError: the record does not validate (no file written).
        AttributeError: a hyperparameters that is not the host's model (it has no
            model_dump()).
        OSError: the type directory or the file cannot be written, with errno and the
            path as filename: PermissionError where the directory or the earlier file
            refuses it, or a link at the result's name may not be replaced; ENOSPC,
            EDQUOT, EIO. The earlier result keeps its record.

    Logs:
        At debug level, "Saved simulation result: <path>" once the file is written.

    Where it differs from a plain write_bytes: the file is replaced atomically, its bytes
    synced before it takes the name, wherever the type directory allows a temporary and
    its rename; elsewhere (a directory the caller may not write, another user's sticky
    one) the earlier file is written in place, where a reader may meet it half-written.
    A link at the name is replaced by a new file, never written through, and a replace
    grants nobody access the earlier file did not (its mode and ACL, its owner and group
    where the writer may set them).
    """
    ...

def load_simulation_result(simulation_id: str) -> StoredSimulationResult | None:
    """Load a simulation result by its ID.

    The first file of any type directory whose name ends in "_<simulation_id>.json" is
    read, decoded and validated.

    Returns:
        The StoredSimulationResult, or None where no file carries the ID, or where the
        file found is gone before it is read (deleted meanwhile).

    Raises:
        TypeError: simulation_id is not exactly a str.
        OSError: the simulations directory cannot be listed, or the file cannot be read
            (PermissionError, IsADirectoryError ...).
        orjson.JSONDecodeError: the file is not valid JSON (a damaged file is never None).
        pydantic.ValidationError: its JSON is not a valid record.

    Logs:
        At warning level, "Simulation file not found: <path>" where the file found is gone
        before it is read.

    Where it differs: a name that answers ENOENT or ESTALE right after the lookup found
    it (a result being replaced on a network or FUSE file system) is looked up again
    after 1, 2, 4 and 8 ms before the call answers.
    """
    ...

def find_simulation_result(
    *,
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: SimulationType,
) -> StoredSimulationResult | None:
    """Find a cached simulation result by its identity fields.

    The simulation ID is computed from the six fields, as a save of the same inputs
    computes it, and the result of that ID is loaded (load_simulation_result).

    Returns:
        The StoredSimulationResult, or None where none was stored.

    Raises:
        TypeError: component_name or factory_name not a str, component_settings or
            model_parameters not a dict, or simulation_type not a str (before anything
            is read).
        AttributeError: a hyperparameters that is not the host's model.
        OSError, orjson.JSONDecodeError, pydantic.ValidationError: as a load.

    Logs:
        As a load.
    """
    ...

def _matches_filters(
    result: StoredSimulationResult,
    component_name: str | None,
    factory_name: str | None,
    pdk_name: str | None,
    status: str | None,
) -> bool: ...
def list_simulation_results(
    *,
    component_name: str | None = None,
    factory_name: str | None = None,
    simulation_type: str | None = None,
    pdk_name: str | None = None,
    status: str | None = None,
) -> list[StoredSimulationResult]:
    """List simulation results with optional filters.

    Every "*.json" entry of every type directory (only the one simulation_type names,
    if given) is read, decoded and validated; the filters that are not None must match
    the record's attributes exactly ("" is a filter for the empty text).

    Returns:
        A new list of the matching StoredSimulationResult records, newest first
        (simulation_date); an empty list where the simulations directory is missing.

    Raises:
        TypeError: a filter that is neither a str nor None.
        ValueError: a simulation_type that leads out of the simulations directory
            (nothing read).
        OSError: the simulations directory cannot be listed.

    Logs:
        At warning level, "Failed to parse simulation file: <path>" for each file that
        cannot be read, decoded or validated; it is skipped. A type directory that
        cannot be listed holds no results, without a message.
    """
    ...

def delete_simulation_result(simulation_id: str) -> bool:
    """Delete a simulation result by its ID.

    Removes the one result file that a lookup by ID finds first; directories stay.

    Returns:
        True where this call removed the file, False where no file carries the ID or the
        file was gone before the unlink reached it (another process was quicker).

    Raises:
        TypeError: simulation_id is not exactly a str.
        OSError: the simulations directory cannot be listed, or the file cannot be
            removed (PermissionError, a read-only file system ...).

    Logs:
        At debug level, "Deleted simulation file: <path>" where it removed the file.
    """
    ...

def clear_simulation_results(
    *,
    component_name: str | None = None,
    factory_name: str | None = None,
    simulation_type: str | None = None,
    pdk_name: str | None = None,
) -> int:
    """Clear simulation results with optional filters.

    Deletes, each by its ID, every result that list_simulation_results returns for the
    same filters (of every status); directories stay. The store's own temporaries that
    killed saves left (".runvault-*.tmp", more than a day old) go too from the type
    directories that listing read; they are not counted.

    Returns:
        The number of files this call removed.

    Raises:
        TypeError, ValueError, OSError: those of the listing (nothing removed), then the
            first removal that fails (the files removed before it stay removed).

    Logs:
        At debug level, "Cleared <n> simulation result(s)" where the listing returned
        anything, and each deletion's "Deleted simulation file: <path>".
    """
    ...
