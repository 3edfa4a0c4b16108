// korvane.core.runvault: the module frame of the simulation results store.
#include "core/runvault/functions.hpp"
#include "frame/module.hpp"
#include "host/names.hpp"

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
    namespace names = host::names;
    m.import(names::hashlib);
    m.import(names::json);
    m.from_import("datetime", {&names::UTC, &names::datetime});
    m.from_import("pathlib", {&names::Path});
    m.from_import("typing", {&names::TYPE_CHECKING, &names::Any});
    m.from_import("korvane.models",
                  {&names::SimulationHyperparameters, &names::SimulationStatus, &names::StoredSimulationResult});
    m.from_import("korvane.core.lazy", {&frame::module_names::lazy_import});
    m.lazy(names::orjson, "orjson");
    m.lazy(names::version, "korvane", &names::version);
    m.lazy(names::log, "korvane.logger", &names::get_logger);
    m.lazy(names::get_build_dir, "korvane.settings", &names::get_build_dir);
    m.lazy(names::get_pdk_name, "korvane.settings", &names::get_pdk_name);
    m.lazy(names::get_simulations_dir, "korvane.settings", &names::get_simulations_dir);
    m.functions(functions);
}

}  // namespace

FRAME_MODULE(runvault,
             "Simulation results storage API.\n"
             "\n"
             "This module provides functions for storing, retrieving, and managing\n"
             "simulation results with full reproducibility metadata.\n",
             import_steps)
