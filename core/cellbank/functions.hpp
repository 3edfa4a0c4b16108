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

// The module's functions as the bodies call one another: by name, through the module
// namespace, at the moment of the call (a caller may have replaced one).
namespace function_names {
inline frame::Name cellbank_path{"_cellbank_path"};
inline frame::Name temp_cellbank_path{"_temp_cellbank_path"};
inline frame::Name maybe_get_factory_name{"_maybe_get_factory_name"};
inline frame::Name factory_name_to_cell_idxs{"_factory_name_to_cell_idxs"};
inline frame::Name remove_duplicate_cell_names{"_remove_duplicate_cell_names"};
inline frame::Name all_cell_idxs_to_delete{"_all_cell_idxs_to_delete"};
inline frame::Name delete_cells{"_delete_cells"};
inline frame::Name get_top_cell_idxs{"_get_top_cell_idxs"};
inline frame::Name get_unnamed_top_cell_idxs{"_get_unnamed_top_cell_idxs"};
inline frame::Name delete_unnamed_top_cells{"_delete_unnamed_top_cells"};
}  // namespace function_names

// The parameter list of the functions that take one layout.
inline constexpr frame::Param cellbank_only_params[] = {
    {"cellbank", frame::Kind::PositionalOrKeyword, "kf.KCLayout"},
};

// name(args...), the function bound to `name` in the module now.
template <class... Args>
frame::Ref call_module_function(const frame::Namespace& ns, const frame::Name& name, Args... args) {
    frame::Ref function = ns.lookup(name);
    return frame::call(function.get(), args...);
}

}  // namespace cellbank
