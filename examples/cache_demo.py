"""The layout cell cache: a layout built from a few factories, saved, loaded back, and
one factory cleared from it."""

from pathlib import Path

import halvex as hx
from korvane import settings
from korvane.core import cellbank
from korvane.core import database as db


def describe(layout) -> list[str]:
    lines = []
    for i, record in sorted(layout.tkcells.items()):
        factory = cellbank._maybe_get_factory_name(layout.kcells[i]) or "-"
        children = sorted({layout.layout.cell(c).name for c in layout.layout.cell(i).each_child_cell()})
        lines.append(f"  {i:>2} {record.name:20} factory {factory:9} places {', '.join(children) or '-'}")
    return lines


def register_components(layout) -> None:
    """The host's database knows the factory cells as components."""
    for factory, idxs in cellbank._factory_name_to_cell_idxs(layout).items():
        for i in idxs:
            db.register_component(i, layout.tkcells[i].name, factory)


def show(build_dir: Path) -> None:
    settings.configure(build_dir=build_dir)
    layout = hx.cellbank
    hx.reset()
    print(f"build directory: {build_dir}\n")
    spacer = hx.unnamed_cell()  # an unnamed cell that only `ring` places
    ring = hx.unnamed_cell(hx.mzi(length=20), hx.straight(length=5), spacer)
    hx.unnamed_cell(ring)
    print("built from the factories straight, bend and mzi:")
    print("\n".join(describe(layout)))

    cellbank.save_cellbank()
    cache_file = cellbank._cellbank_path()
    print(f"\nsaved: {cache_file.name} ({cache_file.stat().st_size} bytes); temporary file left: {cellbank._temp_cellbank_path().exists()}")

    hx.reset()  # as a fresh start of the host would find it
    print(f"emptied the shared layout: {len(layout.tkcells)} cells\n")
    cellbank.load_cellbank()
    print("loaded back:")
    print("\n".join(describe(layout)))

    db.reset()
    register_components(layout)
    names = {i: record.name for i, record in layout.tkcells.items()}
    deleted = cellbank.clear_cells_from_cache("bend")
    print('\nclear_cells_from_cache("bend") deleted, in order (the cells above bend, ascending,')
    print("then the unnamed top cells that the sweep found left behind):")
    print("  " + ", ".join(f"{i} {names[i]}" for i in deleted))
    print("left in the layout:")
    print("\n".join(describe(layout)))
    print(f'factories the database now holds as "UNKNOWN": {", ".join(db.factories_with_status("UNKNOWN"))}')
