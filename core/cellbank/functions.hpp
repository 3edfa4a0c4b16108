// The functions of korvane.core.cellbank, and what their bodies share.
#pragma once

#include "frame/call.hpp"
#include "frame/function.hpp"
#include "frame/namespace.hpp"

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

// The module's functions by name: the name each is bound under, and the name by which the
// bodies call one another, through the module namespace at the moment of the call (a caller
// may have replaced one): `frame::global(ns, function_names::x)(args...)`.
namespace function_names {
FRAME_NAME_AS(cellbank_path, "_cellbank_path");
FRAME_NAME_AS(temp_cellbank_path, "_temp_cellbank_path");
FRAME_NAME(load_cellbank);
FRAME_NAME(save_cellbank);
FRAME_NAME_AS(maybe_get_factory_name, "_maybe_get_factory_name");
FRAME_NAME_AS(factory_name_to_cell_idxs, "_factory_name_to_cell_idxs");
FRAME_NAME_AS(remove_duplicate_cell_names, "_remove_duplicate_cell_names");
FRAME_NAME_AS(all_cell_idxs_to_delete, "_all_cell_idxs_to_delete");
FRAME_NAME_AS(delete_cells, "_delete_cells");
FRAME_NAME_AS(delete_cell, "_delete_cell");
FRAME_NAME_AS(get_top_cell_idxs, "_get_top_cell_idxs");
FRAME_NAME_AS(get_unnamed_top_cell_idxs, "_get_unnamed_top_cell_idxs");
FRAME_NAME_AS(delete_unnamed_top_cells, "_delete_unnamed_top_cells");
FRAME_NAME(clear_cells_from_cache);
}  // namespace function_names

// The parameter list of the functions that take one layout; the first row of those that
// take a layout and more.
inline constexpr frame::Param cellbank_only_params[] = {
    {"cellbank", frame::Kind::PositionalOrKeyword, "kf.KCLayout"},
};

}  // namespace cellbank
