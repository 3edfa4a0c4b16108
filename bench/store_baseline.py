"""The results store written the straightforward way in plain Python: the yardstick the
native module is measured against. pathlib for the files (a save replaces the file
through a temporary one, as the module does), json and hashlib for the ID,
the same host stand-ins (settings, models, logger) and orjson for the result files."""

from __future__ import annotations

import hashlib
import json
import os
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

import orjson

import korvane
from korvane.logger import get_logger as log
from korvane.models import StoredSimulationResult
from korvane.settings import get_pdk_name, get_simulations_dir


def _compute_simulation_id(component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type) -> str:
    identity = {
        "component_name": component_name,
        "factory_name": factory_name,
        "component_settings": component_settings,
        "model_parameters": model_parameters,
        "hyperparameters": hyperparameters.model_dump(),
        "simulation_type": simulation_type,
    }
    text = json.dumps(identity, sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def _get_simulation_file_path(simulation_type: str, component_name: str, simulation_id: str) -> Path:
    root = get_simulations_dir()
    if "/" in simulation_type or simulation_type == ".." or "/" in component_name:
        raise ValueError("path would lead outside the simulations directory")
    type_dir = root / simulation_type
    type_dir.mkdir(parents=True, exist_ok=True)
    return type_dir / f"{component_name}_{simulation_id}.json"


def _find_simulation_file(simulation_id: str) -> Path | None:
    root = get_simulations_dir()
    if not root.exists():
        return None
    for type_dir in root.iterdir():
        if not type_dir.is_dir():
            continue
        for path in type_dir.glob(f"*_{simulation_id}.json"):
            return path
    return None


def save_simulation_result(
    *,
    component_name,
    factory_name,
    component_settings,
    model_parameters,
    hyperparameters,
    simulation_type,
    result,
    wavelengths,
    execution_time_seconds,
    status="success",
    error_message="",
    pdk_version="",
) -> StoredSimulationResult:
    simulation_id = _compute_simulation_id(
        component_name=component_name,
        factory_name=factory_name,
        component_settings=component_settings,
        model_parameters=model_parameters,
        hyperparameters=hyperparameters,
        simulation_type=simulation_type,
    )
    path = _get_simulation_file_path(simulation_type, component_name, simulation_id)
    record = StoredSimulationResult(
        component_name=component_name,
        factory_name=factory_name,
        component_settings=component_settings,
        model_parameters=model_parameters,
        hyperparameters=hyperparameters,
        simulation_type=simulation_type,
        simulation_id=simulation_id,
        pdk_name=get_pdk_name(),
        pdk_version=pdk_version,
        simulation_date=datetime.now(UTC).isoformat(),
        korvane_version=str(korvane.__version__),
        result=result,
        wavelengths=wavelengths,
        execution_time_seconds=float(execution_time_seconds),
        status=status,
        error_message=error_message,
    )
    # Replaced as the module replaces it, so that no reader meets a partly written file.
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    temporary.write_bytes(orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2))
    temporary.replace(path)
    log().debug(f"Saved simulation result: {path}")
    return record


def load_simulation_result(simulation_id: str) -> StoredSimulationResult | None:
    file_path = _find_simulation_file(simulation_id)
    if file_path is None:
        return None
    if not file_path.exists():
        log().warning(f"Simulation file not found: {file_path}")
        return None
    return StoredSimulationResult.model_validate(orjson.loads(file_path.read_bytes()))


def find_simulation_result(
    *, component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type
) -> StoredSimulationResult | None:
    simulation_id = _compute_simulation_id(
        component_name=component_name,
        factory_name=factory_name,
        component_settings=component_settings,
        model_parameters=model_parameters,
        hyperparameters=hyperparameters,
        simulation_type=simulation_type,
    )
    return load_simulation_result(simulation_id)


def _matches_filters(result, component_name, factory_name, pdk_name, status) -> bool:
    if component_name is not None and result.component_name != component_name:
        return False
    if factory_name is not None and result.factory_name != factory_name:
        return False
    if pdk_name is not None and result.pdk_name != pdk_name:
        return False
    if status is not None and result.status != status:
        return False
    return True


def list_simulation_results(
    *, component_name=None, factory_name=None, simulation_type=None, pdk_name=None, status=None
) -> list[StoredSimulationResult]:
    if simulation_type is not None and ("/" in simulation_type or simulation_type == ".."):
        raise ValueError("path would lead outside the simulations directory")
    simulations_dir = get_simulations_dir()
    if not simulations_dir.exists():
        return []
    results: list[Any] = []
    if simulation_type is not None:
        type_dirs = [simulations_dir / simulation_type]
    else:
        type_dirs = [d for d in simulations_dir.iterdir() if d.is_dir()]
    for type_dir in type_dirs:
        if not type_dir.exists():
            continue
        for file_path in type_dir.glob("*.json"):
            try:
                data = orjson.loads(file_path.read_bytes())
                result = StoredSimulationResult.model_validate(data)
                if _matches_filters(result, component_name, factory_name, pdk_name, status):
                    results.append(result)
            except Exception:
                log().warning(f"Failed to parse simulation file: {file_path}")
    results.sort(key=lambda r: r.simulation_date, reverse=True)
    return results


def delete_simulation_result(simulation_id: str) -> bool:
    file_path = _find_simulation_file(simulation_id)
    if file_path is None:
        return False
    if file_path.exists():
        file_path.unlink()
        log().debug(f"Deleted simulation file: {file_path}")
        return True
    return False


def clear_simulation_results(*, component_name=None, factory_name=None, simulation_type=None, pdk_name=None) -> int:
    results = list_simulation_results(
        component_name=component_name, factory_name=factory_name, simulation_type=simulation_type, pdk_name=pdk_name
    )
    if not results:
        return 0
    deleted_count = 0
    for result in results:
        if delete_simulation_result(result.simulation_id):
            deleted_count += 1
    log().debug(f"Cleared {deleted_count} simulation result(s)")
    return deleted_count
