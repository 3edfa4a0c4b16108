// The functions of korvane.core.runvault, and what their bodies share.
#pragma once

#include "frame/call.hpp"
#include "frame/function.hpp"

#include <string>

namespace runvault {

extern const frame::Signature compute_simulation_id;
extern const frame::Signature get_simulation_file_path;
extern const frame::Signature find_simulation_file;
extern const frame::Signature save_simulation_result;
extern const frame::Signature load_simulation_result;
extern const frame::Signature find_simulation_result;
extern const frame::Signature matches_filters;
extern const frame::Signature list_simulation_results;
extern const frame::Signature delete_simulation_result;
extern const frame::Signature clear_simulation_results;

// The module's own functions, as the bodies look them up in the namespace to call them.
namespace function_names {
inline frame::Name compute_simulation_id{"_compute_simulation_id"};
inline frame::Name get_simulation_file_path{"_get_simulation_file_path"};
inline frame::Name find_simulation_file{"_find_simulation_file"};
inline frame::Name load_simulation_result{"load_simulation_result"};
inline frame::Name matches_filters{"_matches_filters"};
inline frame::Name list_simulation_results{"list_simulation_results"};
inline frame::Name delete_simulation_result{"delete_simulation_result"};
}  // namespace function_names

// ValueError unless `simulation_type` names a directory directly inside the root: no
// path separator, not "..".
void refuse_type_outside(PyObject* simulation_type);

// _compute_simulation_id(component_name=..., ..., simulation_type=...), the six identity
// fields by keyword, in that order.
frame::Ref compute_id_by_keyword(const frame::Namespace& ns, PyObject* component_name, PyObject* factory_name,
                                 PyObject* component_settings, PyObject* model_parameters, PyObject* hyperparameters,
                                 PyObject* simulation_type);

// _find_simulation_file(simulation_id)
frame::Ref locate_result_file(const frame::Namespace& ns, PyObject* simulation_id);

}  // namespace runvault
