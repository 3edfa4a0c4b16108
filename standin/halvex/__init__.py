"""Stand-in for the host's design library ``halvex``.

``cellbank`` is the one shared kfactory layout of the process; the cell cache
native module works on it. The few small factories below are registered on it
(``@cellbank.cell``), so their cells report ``factory_name`` ("straight",
"bend", "mzi"); ``unnamed_cell`` makes a cell outside any factory, which has a
kfactory name "Unnamed_<cell_index>" and no factory name.
"""

from __future__ import annotations

import kfactory as kf

cellbank = kf.KCLayout("CELLBANK")


def _box(cell: kf.KCell, x0: float, y0: float, x1: float, y1: float) -> None:
    """Draw a box (in µm) on layer (1, 0)."""
    cell.shapes(cellbank.layer(1, 0)).insert(kf.kdb.DBox(x0, y0, x1, y1))


@cellbank.cell
def straight(width: float = 0.5, length: float = 10.0) -> kf.KCell:
    """A straight waveguide: one box."""
    c = cellbank.kcell()
    _box(c, 0, -width / 2, length, width / 2)
    return c


@cellbank.cell
def bend(radius: float = 5.0) -> kf.KCell:
    """A (square) bend: one box of side ``radius``."""
    c = cellbank.kcell()
    _box(c, 0, 0, radius, radius)
    return c


@cellbank.cell
def mzi(length: float = 10.0) -> kf.KCell:
    """A composite: two bends around a straight, plus a straight below."""
    c = cellbank.kcell()
    s = straight(length=length)
    b = bend()
    c.create_inst(b)
    c.create_inst(s, kf.kdb.DTrans(5.0, 5.0).to_itype(cellbank.dbu))
    c.create_inst(b, kf.kdb.DTrans(length + 5.0, 0).to_itype(cellbank.dbu))
    c.create_inst(s, kf.kdb.DTrans(5.0, -5.0).to_itype(cellbank.dbu))
    return c


def unnamed_cell(*children: kf.KCell) -> kf.KCell:
    """A cell made outside any factory ("Unnamed_N"), placing ``children``."""
    c = cellbank.kcell()
    for child in children:
        c.create_inst(child)
    return c


def reset() -> None:
    """Empty the shared layout and the factories' caches.

    KLayout's clear() keeps the cells' meta info under their indices, and a cell read
    later into a freed index would take it up (a stale factory name, say); it goes first.
    """
    cellbank.layout.clear_all_meta_info()
    cellbank.clear(keep_layers=False)
    for factory in cellbank.factories.all():
        factory.cache.clear()
