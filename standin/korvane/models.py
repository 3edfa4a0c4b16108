"""Stand-in for the host's data models (pydantic 2).

The results store validates and dumps ``StoredSimulationResult`` records; the
field order below is the key order of the JSON result files.
"""

from typing import Any, Literal

from pydantic import BaseModel, ConfigDict

SimulationStatus = Literal["success", "error"]
SimulationType = str  # any str, "" included (results stored in the root)
SerializedSimulationResult = dict[str, Any]


class SimulationHyperparameters(BaseModel):
    """Free-form hyperparameters: every keyword becomes a field."""

    model_config = ConfigDict(extra="allow")


class StoredSimulationResult(BaseModel):
    """One simulation result as stored on disk."""

    component_name: str
    factory_name: str
    component_settings: dict[str, Any]
    model_parameters: dict[str, Any]
    hyperparameters: SimulationHyperparameters
    simulation_type: SimulationType
    simulation_id: str
    pdk_name: str
    pdk_version: str = ""
    simulation_date: str
    korvane_version: str
    result: SerializedSimulationResult
    wavelengths: list[float]
    execution_time_seconds: float
    status: SimulationStatus = "success"
    error_message: str = ""
