// korvane.core.runvault: the module frame of the simulation results store.
#include "core/runvault/functions.hpp"
#include "frame/module.hpp"

namespace {

const frame::Signature* const functions[] = {
    &runvault::compute_simulation_id,
    &runvault::get_simulation_file_path,
    &runvault::find_simulation_file,
    &runvault::save_simulation_result,
    &runvault::load_simulation_result,
    &runvault::find_simulation_result,
    &runvault::matches_filters,
    &runvault::list_simulation_results,
    &runvault::delete_simulation_result,
    &runvault::clear_simulation_results,
};

void import_steps(frame::ModuleBuilder& m) {
    m.import("hashlib");
    m.import("json");
    m.from_import("datetime", {"UTC", "datetime"});
    m.from_import("pathlib", {"Path"});
    m.from_import("typing", {"TYPE_CHECKING", "Any"});
    m.from_import("korvane.models", {"SimulationHyperparameters", "SimulationStatus", "StoredSimulationResult"});
    m.from_import("korvane.core.lazy", {"lazy_import"});
    m.lazy("orjson", "orjson");
    m.lazy("__version__", "korvane", "__version__");
    m.lazy("log", "korvane.logger", "get_logger");
    m.lazy("get_build_dir", "korvane.settings", "get_build_dir");
    m.lazy("get_pdk_name", "korvane.settings", "get_pdk_name");
    m.lazy("get_simulations_dir", "korvane.settings", "get_simulations_dir");
    m.functions(functions);
}

}  // namespace

FRAME_MODULE(runvault,
             "Simulation results storage API.\n"
             "\n"
             "This module provides functions for storing, retrieving, and managing\n"
             "simulation results with full reproducibility metadata.\n",
             import_steps)
