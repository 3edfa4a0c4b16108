// korvane.core.runvault: the module frame of the simulation results store, what its import
// binds (entry_point.cpp makes the module of it; the test-only probe a copy of its own).
#include "core/runvault/functions.hpp"
#include "frame/module.hpp"
#include "host/names.hpp"

namespace runvault {

namespace {

// clang-format off: one function a line, as the module lists them
const frame::Signature* const functions[] = {
    &compute_simulation_id,
    &get_simulation_file_path,
    &find_simulation_file,
    &save_simulation_result,
    &load_simulation_result,
    &find_simulation_result,
    &matches_filters,
    &list_simulation_results,
    &delete_simulation_result,
    &clear_simulation_results,
};
// clang-format on

}  // namespace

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

}  // namespace runvault
