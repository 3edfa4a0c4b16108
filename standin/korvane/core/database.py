"""Stand-in for the host's component database, on sqlite3.

The cell cache calls ``get_factories_by_idxs``, ``add_factories`` and
``remove_components_by_factories``; each call is recorded in ``calls`` as
``(function_name, args)`` exactly as passed. The other functions are helpers
for tests and the demo and are not recorded.
"""

from __future__ import annotations

import sqlite3
from dataclasses import dataclass
from typing import Any

calls: list[tuple[str, tuple[Any, ...]]] = []

_conn: sqlite3.Connection | None = None

_SCHEMA = """
CREATE TABLE IF NOT EXISTS factories (name TEXT PRIMARY KEY, status TEXT);
CREATE TABLE IF NOT EXISTS components (
    cell_idx INTEGER PRIMARY KEY, name TEXT, factory_name TEXT
);
"""


@dataclass
class Factory:
    """A factory record."""

    name: str
    status: str


def connect(path: str = ":memory:") -> sqlite3.Connection:
    """(Re)open the database at ``path`` (in memory by default)."""
    global _conn
    if _conn is not None:
        _conn.close()
    _conn = sqlite3.connect(path)
    _conn.executescript(_SCHEMA)
    return _conn


def _db() -> sqlite3.Connection:
    return _conn if _conn is not None else connect()


def get_factories_by_idxs(*idxs: int) -> dict[str, Factory]:
    """Factories of the components with these cell indices, by ascending name."""
    calls.append(("get_factories_by_idxs", idxs))
    if not idxs:
        return {}
    marks = ",".join("?" * len(idxs))
    rows = _db().execute(
        "SELECT DISTINCT f.name, f.status FROM factories f"
        " JOIN components c ON c.factory_name = f.name"
        f" WHERE c.cell_idx IN ({marks}) ORDER BY f.name",
        idxs,
    )
    return {name: Factory(name, status) for name, status in rows}


def add_factories(*factories: Factory) -> None:
    """Insert or update each factory record."""
    calls.append(("add_factories", factories))
    with _db() as conn:
        conn.executemany(
            "INSERT INTO factories (name, status) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET status = excluded.status",
            [(f.name, f.status) for f in factories],
        )


def remove_components_by_factories(*names: str) -> None:
    """Delete the components made by the named factories."""
    calls.append(("remove_components_by_factories", names))
    with _db() as conn:
        conn.executemany("DELETE FROM components WHERE factory_name = ?", [(n,) for n in names])


# --- helpers for tests and the demo (not recorded) ---


def register_component(cell_idx: int, name: str, factory_name: str, status: str = "AVAILABLE") -> None:
    """Insert a component, and its factory (with ``status``) if new."""
    with _db() as conn:
        conn.execute(
            "INSERT OR IGNORE INTO factories (name, status) VALUES (?, ?)",
            (factory_name, status),
        )
        conn.execute(
            "INSERT INTO components (cell_idx, name, factory_name) VALUES (?, ?, ?)",
            (cell_idx, name, factory_name),
        )


def factory_status(name: str) -> str | None:
    """Status of the named factory, or None if unknown."""
    row = _db().execute("SELECT status FROM factories WHERE name = ?", (name,)).fetchone()
    return None if row is None else row[0]


def factories_with_status(status: str) -> list[str]:
    """Sorted names of the factories with this status."""
    rows = _db().execute("SELECT name FROM factories WHERE status = ? ORDER BY name", (status,))
    return [name for (name,) in rows]


def component_idxs() -> list[int]:
    """Sorted cell indices of all components."""
    return [idx for (idx,) in _db().execute("SELECT cell_idx FROM components ORDER BY cell_idx")]


def reset() -> None:
    """Empty both tables and ``calls``."""
    calls.clear()
    with _db() as conn:
        conn.execute("DELETE FROM components")
        conn.execute("DELETE FROM factories")
