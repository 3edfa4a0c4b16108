// Every Python name that host/ and core/ spell: module globals, attributes and keywords of
// the host package, its libraries, the standard library and the built-ins, each declared
// once here (alphabetically, by text). The functions of each module name themselves in its
// functions.hpp. A name is looked up or passed as `host::names::x`.
#pragma once

#include "frame/names.hpp"

namespace host::names {

FRAME_NAME(Any);
FRAME_NAME(Iterable);
FRAME_NAME(OPT_INDENT_2);
FRAME_NAME(Path);
FRAME_NAME(SimulationHyperparameters);
FRAME_NAME(SimulationStatus);
FRAME_NAME(StoredSimulationResult);
FRAME_NAME(TYPE_CHECKING);
FRAME_NAME(UTC);
FRAME_NAME_AS(all, "__all__");
FRAME_NAME_AS(version, "__version__");
FRAME_NAME_AS(destroyed, "_destroyed");
FRAME_NAME(add);
FRAME_NAME(add_factories);
FRAME_NAME(attrgetter);
FRAME_NAME(cell);
FRAME_NAME(cell_index);
FRAME_NAME(cellbank);
FRAME_NAME(clear);
FRAME_NAME(component_name);
FRAME_NAME(component_settings);
FRAME_NAME(convert_external_cells);
FRAME_NAME(database);
FRAME_NAME(datetime);
FRAME_NAME(db);
FRAME_NAME(debug);
FRAME_NAME(defaultdict);
FRAME_NAME(delete_cells);
FRAME_NAME(digest);
FRAME_NAME(dumps);
FRAME_NAME(each_parent_cell);
FRAME_NAME(error_message);
FRAME_NAME(execution_time_seconds);
FRAME_NAME(exist_ok);
FRAME_NAME(exists);
FRAME_NAME(factory_name);
FRAME_NAME(get);
FRAME_NAME(get_build_dir);
FRAME_NAME(get_factories_by_idxs);
FRAME_NAME(get_logger);
FRAME_NAME(get_pdk_name);
FRAME_NAME(get_simulations_dir);
FRAME_NAME(hashlib);
FRAME_NAME(hx);
FRAME_NAME(hyperparameters);
FRAME_NAME(info);
FRAME_NAME(insert_layer_at);
FRAME_NAME(isoformat);
FRAME_NAME(items);
FRAME_NAME(joinpath);
FRAME_NAME(json);
FRAME_NAME(kcell);
FRAME_NAME(kcells);
FRAME_NAME(keep_layers);
FRAME_NAME(key);
FRAME_NAME(kf);
FRAME_NAME(korvane_version);
FRAME_NAME(layer_indexes);
FRAME_NAME(layer_infos);
FRAME_NAME(layout);
FRAME_NAME(loads);
FRAME_NAME(locked);
FRAME_NAME(log);
FRAME_NAME(lower);
FRAME_NAME(max);
FRAME_NAME(missing_ok);
FRAME_NAME(mkdir);
FRAME_NAME(model_dump);
FRAME_NAME(model_parameters);
FRAME_NAME(model_validate);
FRAME_NAME(move);
using frame::namespace_names::name;  // declared by the frame, which sets NameError.name
FRAME_NAME(now);
FRAME_NAME_AS(operator_module, "operator");
FRAME_NAME(option);
FRAME_NAME(orjson);
FRAME_NAME(parent);
FRAME_NAME(parents);
FRAME_NAME(pdk_name);
FRAME_NAME(pdk_version);
FRAME_NAME(pop);
FRAME_NAME(project);
FRAME_NAME(pyd);
FRAME_NAME(read);
FRAME_NAME(register_cells);
FRAME_NAME(remove);
FRAME_NAME(remove_components_by_factories);
FRAME_NAME(resolve);
FRAME_NAME(result);
FRAME_NAME(reverse);
FRAME_NAME(settings);
FRAME_NAME(sha256);
FRAME_NAME(shutil);
FRAME_NAME(simulation_date);
FRAME_NAME(simulation_id);
FRAME_NAME(simulation_type);
FRAME_NAME(sort);
FRAME_NAME(sort_keys);
FRAME_NAME(status);
FRAME_NAME(strict);
FRAME_NAME(test_merge);
FRAME_NAME(tkcells);
FRAME_NAME(top_cells);
FRAME_NAME(unlink);
FRAME_NAME(update_kcl_meta_data);
FRAME_NAME(values);
FRAME_NAME(warning);
FRAME_NAME(wavelengths);
FRAME_NAME(write);
FRAME_NAME(zip);

}  // namespace host::names
