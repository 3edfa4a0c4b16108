// The functions of korvane.core.runvault, and what their bodies share.
#pragma once

#include "frame/call.hpp"
#include "frame/function.hpp"
#include "frame/module.hpp"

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

// The module's import steps: the standard modules, the host's lazy bindings, then the
// functions above, in this order.
void import_steps(frame::ModuleBuilder& m);

// The module's functions by name: the name each is bound under, and the name by which the
// bodies call one another, through the module namespace at the moment of the call (a caller
// may have replaced one): `frame::global(ns, function_names::x)(args...)`.
namespace function_names {
FRAME_NAME_AS(compute_simulation_id, "_compute_simulation_id");
FRAME_NAME_AS(get_simulation_file_path, "_get_simulation_file_path");
FRAME_NAME_AS(find_simulation_file, "_find_simulation_file");
FRAME_NAME(save_simulation_result);
FRAME_NAME(load_simulation_result);
FRAME_NAME(find_simulation_result);
FRAME_NAME_AS(matches_filters, "_matches_filters");
FRAME_NAME(list_simulation_results);
FRAME_NAME(delete_simulation_result);
FRAME_NAME(clear_simulation_results);
}  // namespace function_names

// The parameter rows that several functions share.
// One simulation ID, positional or keyword.
inline constexpr frame::Param simulation_id_params[] = {
    {"simulation_id", frame::Kind::PositionalOrKeyword, "str", frame::Check::Str},
};

// The identity fields before simulation_type, as _compute_simulation_id takes them; a save
// and a find take them keyword-only, and each declares its own simulation_type.
inline constexpr frame::Param identity_field_params[] = {
    {"component_name", frame::Kind::PositionalOrKeyword, "str", frame::Check::Str},
    {"factory_name", frame::Kind::PositionalOrKeyword, "str", frame::Check::Str},
    {"component_settings", frame::Kind::PositionalOrKeyword, "dict[str, Any]", frame::Check::Dict},
    {"model_parameters", frame::Kind::PositionalOrKeyword, "dict[str, Any]", frame::Check::Dict},
    {"hyperparameters", frame::Kind::PositionalOrKeyword, "SimulationHyperparameters"},
};

// The filters of a listing that a clear takes too (a listing also filters on status).
inline constexpr frame::Param filter_params[] = {
    {"component_name", frame::Kind::KeywordOnly, "str | None", frame::Check::StrOrNone, frame::Default::none()},
    {"factory_name", frame::Kind::KeywordOnly, "str | None", frame::Check::StrOrNone, frame::Default::none()},
    {"simulation_type", frame::Kind::KeywordOnly, "str | None", frame::Check::StrOrNone, frame::Default::none()},
    {"pdk_name", frame::Kind::KeywordOnly, "str | None", frame::Check::StrOrNone, frame::Default::none()},
};

// ValueError unless `simulation_type` names a directory directly inside the root: no
// path separator, not "..".
void refuse_type_outside(PyObject* simulation_type);

// The six identity fields as keywords, in the order _compute_simulation_id takes them: how
// a save and a find pass them.
extern const frame::NameTuple identity_keywords;

}  // namespace runvault
