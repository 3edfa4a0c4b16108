"""The cell cache written the straightforward way in plain Python: the yardstick the
native module is measured against. Same layout library, same host database stand-in."""

from __future__ import annotations

import shutil
from collections import defaultdict
from collections.abc import Iterable
from pathlib import Path
from typing import Any

import halvex as hx
from korvane import settings
from korvane.core import database as db
from korvane.logger import get_logger as log


def clear_cells_from_cache(*factory_names: str, remove_unnamed: bool = True) -> list[int]:
    fact2cells = _factory_name_to_cell_idxs(hx.cellbank)
    cell2idx = {c.name: i for i, c in hx.cellbank.tkcells.items()}
    to_delete: list[int] = []
    for name in factory_names:
        if name in fact2cells:
            to_delete.extend(fact2cells[name])
        elif name in cell2idx:
            to_delete.append(cell2idx[name])
    deleted = _delete_cells(hx.cellbank, to_delete)
    if remove_unnamed:
        deleted.extend(_delete_unnamed_top_cells(hx.cellbank))
    return deleted


def load_cellbank():
    cellbank_path = _cellbank_path()
    if cellbank_path.exists():
        log().info("Loading CELLBANK from file.")
        layer_idxs = hx.cellbank.layout.layer_indexes()
        layer_infos = hx.cellbank.layout.layer_infos()
        hx.cellbank.clear(keep_layers=False)
        for idx, info in zip(layer_idxs, layer_infos, strict=True):
            hx.cellbank.layout.insert_layer_at(idx, info)
        hx.cellbank.read(_cellbank_path(), update_kcl_meta_data="overwrite", register_cells=True, test_merge=False)
    else:
        log().info("Creating new CELLBANK.")
    return hx.cellbank


def save_cellbank():
    _remove_duplicate_cell_names(hx.cellbank)
    cellbank_path = _cellbank_path().resolve()
    temp_cellbank_path = _temp_cellbank_path().resolve()
    temp_cellbank_path.parent.mkdir(parents=True, exist_ok=True)
    if not temp_cellbank_path.exists():
        try:
            hx.cellbank.write(temp_cellbank_path, convert_external_cells=True)
            shutil.move(temp_cellbank_path, cellbank_path)
        except BaseException:
            temp_cellbank_path.unlink(missing_ok=True)
            raise
    return hx.cellbank


def _all_cell_idxs_to_delete(cellbank, cell_idxs: Iterable[int]) -> list[int]:
    to_delete: set[int] = set()
    stack = sorted(set(cell_idxs))
    while stack:
        idx = stack.pop()
        if idx in to_delete:
            continue
        try:
            cell = cellbank.layout.cell(idx)
        except RuntimeError:
            cellbank.tkcells.pop(idx, None)
            continue
        if cell._destroyed():
            cellbank.tkcells.pop(idx, None)
            continue
        to_delete.add(idx)
        stack.extend(cell.each_parent_cell())
    return sorted(to_delete)


def _delete_cell(cellbank, cell_idx: int) -> list[int]:
    return _delete_cells(cellbank, [int(cell_idx)])


def _delete_cells(cellbank, cell_idxs: Iterable[int]) -> list[int]:
    all_cell_idxs = _all_cell_idxs_to_delete(cellbank, cell_idxs)
    factories = db.get_factories_by_idxs(*all_cell_idxs)
    for factory in factories.values():
        factory.status = "UNKNOWN"
    db.add_factories(*factories.values())
    db.remove_components_by_factories(*[f.name for f in factories.values()])
    valid_idxs = []
    for idx in all_cell_idxs:
        try:
            cell = cellbank.layout.cell(idx)
            if cell._destroyed():
                cellbank.tkcells.pop(idx, None)
                continue
            cell.locked = False
            cellbank.tkcells.pop(idx, None)
            valid_idxs.append(idx)
        except RuntimeError:
            cellbank.tkcells.pop(idx, None)
    if valid_idxs:
        cellbank.layout.delete_cells(valid_idxs)
    return valid_idxs


def _cellbank_path() -> Path:
    return settings.get_build_dir() / "cellbank.oas"


def _temp_cellbank_path() -> Path:
    return settings.get_build_dir() / "cellbank.temp.gds"


def _delete_unnamed_top_cells(cellbank) -> list[int]:
    deleted: list[int] = []
    idxs = _get_unnamed_top_cell_idxs(cellbank)
    while idxs:
        _delete_cells(cellbank, idxs)
        deleted.extend(idxs)
        idxs = _get_unnamed_top_cell_idxs(cellbank)
    return deleted


def _get_top_cell_idxs(cellbank) -> list[int]:
    return [c.cell_index() for c in cellbank.layout.top_cells()]


def _get_unnamed_top_cell_idxs(cellbank) -> list[int]:
    result = []
    for idx in _get_top_cell_idxs(cellbank):
        record = cellbank.tkcells.get(idx, None)
        if record is None:
            continue
        if "unnamed" in record.name.lower():
            result.append(idx)
    return result


def _maybe_get_factory_name(kcell: Any) -> str | None:
    try:
        return kcell.factory_name
    except (AttributeError, ValueError):
        return None


def _factory_name_to_cell_idxs(cellbank) -> dict[str, list[int]]:
    index: dict[str, list[int]] = {}
    for idx, kcell in dict(cellbank.kcells).items():
        factory_name = _maybe_get_factory_name(kcell)
        if not factory_name:
            continue
        index.setdefault(factory_name, []).append(idx)
    return index


def _remove_duplicate_cell_names(cellbank) -> list[int]:
    names: defaultdict[str, set[int]] = defaultdict(set)
    for idx, record in cellbank.tkcells.items():
        names[record.name].add(idx)
    to_delete: set[int] = set()
    for idxs in names.values():
        if len(idxs) < 2:
            continue
        idxs.remove(max(idxs))
        to_delete |= idxs
    return _delete_cells(cellbank, to_delete)
