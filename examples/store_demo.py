"""The results store: simulation IDs and result file paths."""

from pathlib import Path

from korvane import settings
from korvane.core import runvault
from korvane.models import SimulationHyperparameters

SAMPLES = [
    ("wg", "straight", {"width": 0.5, "length": 10}, {}, SimulationHyperparameters(), "circuit"),
    ("wg", "straight", {"length": 10, "width": 0.5}, {}, SimulationHyperparameters(), "circuit"),
    ("mmi1x2", "mmi", {"gap": 0.2}, {"loss_db": 0.1}, SimulationHyperparameters(mesh=3), "fdtd"),
    ("ring_r5", "ring", {"radius": 5.0}, {}, SimulationHyperparameters(), "mode"),
]


def show(root: Path) -> None:
    settings.configure(simulations_dir=root)
    print(f"simulations root: {root}\n")
    print(f"{'component':10} {'type':8} {'simulation ID':17} result file")
    for component, factory, component_settings, parameters, hyper, sim_type in SAMPLES:
        sim_id = runvault._compute_simulation_id(component, factory, component_settings, parameters, hyper, sim_type)
        path = runvault._get_simulation_file_path(sim_type, component, sim_id)
        print(f"{component:10} {sim_type:8} {sim_id:17} {path.relative_to(root)}")
    print("\n(the first two differ only in the order of their settings, so they share an ID)")
    try:
        runvault._get_simulation_file_path("../outside", "wg", "0123456789abcdef")
    except ValueError as error:
        print(f"\nrefused: {error}")
    print(f"found by ID: {runvault._find_simulation_file(sim_id)}  (nothing saved yet)")

