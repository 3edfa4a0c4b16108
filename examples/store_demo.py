"""The results store: simulation IDs, saving, finding, listing, deleting and clearing."""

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

# (component, factory, settings, simulation type, status, execution time)
RUNS = [
    ("wg", "straight", {"width": 0.5, "length": 10}, "circuit", "success", 0.8),
    ("wg", "straight", {"width": 0.45, "length": 10}, "circuit", "success", 0.9),
    ("mmi1x2", "mmi", {"gap": 0.2}, "fdtd", "success", 41.5),
    ("ring_r5", "ring", {"radius": 5.0}, "mode", "error", 3.2),
    ("ring_r10", "ring", {"radius": 10.0}, "mode", "success", 4.7),
]


def identity(component, factory, component_settings, simulation_type):
    return dict(
        component_name=component,
        factory_name=factory,
        component_settings=component_settings,
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type=simulation_type,
    )


def show_identities(root: Path) -> None:
    print(f"{'component':10} {'type':8} {'simulation ID':17} result file")
    for component, factory, component_settings, parameters, hyper, sim_type in SAMPLES:
        sim_id = runvault._compute_simulation_id(component, factory, component_settings, parameters, hyper, sim_type)
        path = runvault._get_simulation_file_path(sim_type, component, sim_id)
        print(f"{component:10} {sim_type:8} {sim_id:17} {path.relative_to(root)}")
    print("\n(the first two differ only in the order of their settings, so they share an ID)")
    try:
        runvault._get_simulation_file_path("../outside", "wg", "0123456789abcdef")
    except ValueError as error:
        print(f"refused: {error}")


def show_table(results) -> None:
    print(f"  {'date (UTC)':26} {'component':9} {'factory':8} {'type':7} {'status':7} {'seconds':>7}")
    for r in results:
        print(
            f"  {r.simulation_date[:26]:26} {r.component_name:9} {r.factory_name:8} {r.simulation_type:7} "
            f"{r.status:7} {r.execution_time_seconds:7.1f}"
        )


def show(root: Path, keep: bool = False) -> None:
    """keep: the results stay in `root` at the end (the demo deletes some on the way)."""
    settings.configure(simulations_dir=root, pdk_name="demo_pdk")
    print(f"simulations root: {root}\n")
    show_identities(root)

    print(f"\nsaving {len(RUNS)} results:")
    for component, factory, component_settings, sim_type, status, seconds in RUNS:
        stored = runvault.save_simulation_result(
            **identity(component, factory, component_settings, sim_type),
            result={"s21_db": [-0.1, -0.2, -0.4]},
            wavelengths=[1.50, 1.55, 1.60],
            execution_time_seconds=seconds,
            status=status,
            error_message="solver diverged" if status == "error" else "",
        )
        path = root / sim_type / f"{component}_{stored.simulation_id}.json"
        print(f"  {path.relative_to(root)}  ({path.stat().st_size} bytes)")

    hit = runvault.find_simulation_result(**identity("mmi1x2", "mmi", {"gap": 0.2}, "fdtd"))
    miss = runvault.find_simulation_result(**identity("mmi1x2", "mmi", {"gap": 0.25}, "fdtd"))
    print(f"\nfind mmi1x2 with gap 0.2:  {hit.simulation_id} from {hit.simulation_date} (pdk {hit.pdk_name})")
    print(f"find mmi1x2 with gap 0.25: {miss}  (never simulated)")

    print("\nlist factory_name='ring' (newest first):")
    show_table(runvault.list_simulation_results(factory_name="ring"))
    print("list status='success', simulation_type='circuit':")
    show_table(runvault.list_simulation_results(status="success", simulation_type="circuit"))

    deleted = runvault.delete_simulation_result(hit.simulation_id)
    print(f"\ndelete {hit.simulation_id}: {deleted}; again: {runvault.delete_simulation_result(hit.simulation_id)}")
    print(f"clear simulation_type='mode': {runvault.clear_simulation_results(simulation_type='mode')} removed")
    if keep:
        print(f"left in {root}: {len(runvault.list_simulation_results())} results (not cleared: the directory was given)")
        return
    print(
        f"clear everything: {runvault.clear_simulation_results()} removed; left: "
        f"{len(runvault.list_simulation_results())} results, "
        f"directories {sorted(p.name for p in root.iterdir())} (kept)"
    )
