// The functions of korvane.core.cellbank.
#pragma once

#include "core/frame/function.hpp"

namespace cellbank {

// The cache file and its temporary twin; loading and saving the shared layout.
extern const frame::Signature cellbank_path;
extern const frame::Signature temp_cellbank_path;
extern const frame::Signature load_cellbank;
extern const frame::Signature save_cellbank;

// Factory names and duplicate cell names.
extern const frame::Signature maybe_get_factory_name;
extern const frame::Signature factory_name_to_cell_idxs;
extern const frame::Signature remove_duplicate_cell_names;

// Cascading deletion.
extern const frame::Signature all_cell_idxs_to_delete;
extern const frame::Signature delete_cells;
extern const frame::Signature delete_cell;

// Top cells and the unnamed sweep.
extern const frame::Signature get_top_cell_idxs;
extern const frame::Signature get_unnamed_top_cell_idxs;
extern const frame::Signature delete_unnamed_top_cells;

// Clearing cells by factory.
extern const frame::Signature clear_cells_from_cache;

}  // namespace cellbank
