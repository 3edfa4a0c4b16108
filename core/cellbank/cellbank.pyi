from collections.abc import Iterable
from pathlib import Path
from typing import Any

import kfactory as kf

__all__ = ["clear_cells_from_cache"]

def clear_cells_from_cache(*factory_names: str, remove_unnamed: bool = True) -> list[int]:
    """Clear cells from cache by factory names.

    Each name selects the cells its factory made in the shared layout (hx.cellbank), or,
    where no factory has that name, the cell of that name; names that match nothing are
    skipped. The selected cells are deleted in one batch with every cell that places
    them, directly or through others, after the host database marks their factories
    "UNKNOWN" and drops those factories' components. With remove_unnamed (taken for its
    truth), the unnamed top cells left behind are swept as well.

    Returns:
        The indices deleted: those of the names, in ascending order, then those the sweep
        removed, pass by pass.

    Raises:
        TypeError: a name that cannot be looked up (unhashable: a list); names are not
            checked otherwise.
        What the layout library or the host database raises; nothing is rolled back.

    Logs:
        Nothing.
    """
    ...

def load_cellbank() -> kf.KCLayout:
    """Load CELLBANK file.

    Where the cache file (<build dir>/cellbank.oas) exists, the shared layout is cleared,
    its layer table put back index for index, and the file read into it; otherwise it is
    left as it is and nothing is created.

    Returns:
        The shared layout itself (hx.cellbank), in both cases.

    Raises:
        What the host's settings or the layout library raises (a cache file it cannot
        read leaves the layout without cells, its layers restored); ValueError where the
        layout's layer indexes and infos differ in number.

    Logs:
        At info level, "Loading CELLBANK from file." or "Creating new CELLBANK.".
    """
    ...

def save_cellbank() -> kf.KCLayout:
    """Save CELLBANK file.

    Cells with duplicate names are removed first (all but the one of the highest index,
    with every cell that places them); then the shared layout is written to
    <build dir>/cellbank.temp.gds (GDSII) and moved onto cellbank.oas, the build
    directory created where it is missing. Where the temporary file exists already,
    nothing is written.

    Returns:
        The shared layout itself (hx.cellbank).

    Raises:
        What the host's settings, the file system or the layout library raises.

    Logs:
        Nothing.

    Where it differs: a failed write or move removes the temporary file it left, which
    would otherwise make every later save a no-op.
    """
    ...

def _all_cell_idxs_to_delete(cellbank: kf.KCLayout, cell_idxs: Iterable[int]) -> list[int]: ...
def _delete_cell(cellbank: kf.KCLayout, cell_idx: int) -> list[int]: ...
def _delete_cells(cellbank: kf.KCLayout, cell_idxs: Iterable[int]) -> list[int]: ...
def _cellbank_path() -> Path: ...
def _temp_cellbank_path() -> Path: ...
def _delete_unnamed_top_cells(cellbank: kf.KCLayout) -> list[int]: ...
def _get_top_cell_idxs(cellbank: kf.KCLayout) -> list[int]: ...
def _get_unnamed_top_cell_idxs(cellbank: kf.KCLayout) -> list[int]: ...
def _maybe_get_factory_name(kcell: Any) -> str | None: ...
def _factory_name_to_cell_idxs(cellbank: kf.KCLayout) -> dict[str, list[int]]: ...
def _remove_duplicate_cell_names(cellbank: kf.KCLayout) -> list[int]: ...
