// korvane.core.cellbank: the module frame of the layout cell cache.
#include "core/cellbank/functions.hpp"
#include "frame/call.hpp"
#include "frame/module.hpp"
#include "host/names.hpp"

namespace {

// Each body finds the others by name in the module namespace, so a function left out of this table
// could not be found by its callers: _delete_cell, for one, looks up _delete_cells. Order does not
// matter for that, because the lookup happens at call time.
const frame::Signature* const functions[] = {
    &cellbank::clear_cells_from_cache,
    &cellbank::load_cellbank,
    &cellbank::save_cellbank,
    &cellbank::all_cell_idxs_to_delete,
    &cellbank::delete_cell,
    &cellbank::delete_cells,
    &cellbank::cellbank_path,
    &cellbank::temp_cellbank_path,
    &cellbank::delete_unnamed_top_cells,
    &cellbank::get_top_cell_idxs,
    &cellbank::get_unnamed_top_cell_idxs,
    &cellbank::maybe_get_factory_name,
    &cellbank::factory_name_to_cell_idxs,
    &cellbank::remove_duplicate_cell_names,
};

void import_steps(frame::ModuleBuilder& m) {
    namespace names = host::names;
    m.import(names::shutil);
    m.from_import("collections", {&names::defaultdict});
    m.from_import("collections.abc", {&names::Iterable});
    m.from_import("pathlib", {&names::Path});
    m.from_import("typing", {&names::TYPE_CHECKING, &names::Any});
    // Reads the name that the typing import above has just bound, so that import must come first.
    // Both branches bind the same eight names (hx, kf, pyd, kcell, project, settings, db, log); a
    // name added to one belongs in the other too.
    if (frame::truthy(m.bound(names::TYPE_CHECKING).get())) {
        // Only static type analysis takes this branch; at run time TYPE_CHECKING is false.
        m.import_as("halvex", names::hx);
        m.import_as("kfactory", names::kf);
        m.import_as("pydantic", names::pyd);
        m.from_import("kfactory", {&names::kcell});
        m.from_import("korvane", {&names::project, &names::settings});
        m.from_import_as("korvane.core", names::database, names::db);
        m.from_import_as("korvane.logger", names::get_logger, names::log);
    } else {
        m.from_import("korvane.core.lazy", {&frame::module_names::lazy_import});
        m.lazy(names::pyd, "pydantic");
        m.lazy(names::kf, "kfactory");
        m.lazy(names::kcell, "kfactory.kcell");
        m.lazy(names::hx, "halvex");
        // Unlike its neighbours, log stands for an attribute, get_logger, and not for the module,
        // matching the from-import in the other branch.
        m.lazy(names::log, "korvane.logger", &names::get_logger);
        m.lazy(names::project, "korvane.project");
        m.lazy(names::settings, "korvane.settings");
        m.lazy(names::db, "korvane.core.database");
    }
    // Only clear_cells_from_cache is listed; load_cellbank and save_cellbank are bound without a
    // leading underscore too, but stay out of this list.
    frame::Ref exported = frame::new_list();
    frame::append(exported.get(), cellbank::function_names::clear_cells_from_cache.get());
    m.bind(names::all, std::move(exported));
    m.functions(functions);
}

}  // namespace

FRAME_MODULE(cellbank, "CELLBANK loading and saving.", import_steps)
