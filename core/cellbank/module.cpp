// korvane.core.cellbank: the module frame of the layout cell cache.
#include "core/cellbank/functions.hpp"
#include "frame/call.hpp"
#include "frame/module.hpp"

namespace {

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
    m.import("shutil");
    m.from_import("collections", {"defaultdict"});
    m.from_import("collections.abc", {"Iterable"});
    m.from_import("pathlib", {"Path"});
    m.from_import("typing", {"TYPE_CHECKING", "Any"});
    if (frame::truthy(m.bound("TYPE_CHECKING").get())) {
        // Only static type analysis takes this branch; at run time TYPE_CHECKING is false.
        m.import_as("halvex", "hx");
        m.import_as("kfactory", "kf");
        m.import_as("pydantic", "pyd");
        m.from_import("kfactory", {"kcell"});
        m.from_import("korvane", {"project", "settings"});
        m.from_import_as("korvane.core", "database", "db");
        m.from_import_as("korvane.logger", "get_logger", "log");
    } else {
        m.from_import("korvane.core.lazy", {"lazy_import"});
        m.lazy("pyd", "pydantic");
        m.lazy("kf", "kfactory");
        m.lazy("kcell", "kfactory.kcell");
        m.lazy("hx", "halvex");
        m.lazy("log", "korvane.logger", "get_logger");
        m.lazy("project", "korvane.project");
        m.lazy("settings", "korvane.settings");
        m.lazy("db", "korvane.core.database");
    }
    m.bind("__all__", frame::check(Py_BuildValue("[s]", "clear_cells_from_cache")));
    m.functions(functions);
}

}  // namespace

FRAME_MODULE(cellbank,
             "CELLBANK loading and saving.",
             import_steps)
