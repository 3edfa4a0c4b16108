// The host's data models (pydantic models): a stored result and its hyperparameters.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

#include <array>

namespace host {

// The fields of a stored result, as keywords, in the order they are passed.
inline frame::NameTuple stored_result_fields{
    &names::component_name,
    &names::factory_name,
    &names::component_settings,
    &names::model_parameters,
    &names::hyperparameters,
    &names::simulation_type,
    &names::simulation_id,
    &names::pdk_name,
    &names::pdk_version,
    &names::simulation_date,
    &names::korvane_version,
    &names::result,
    &names::wavelengths,
    &names::execution_time_seconds,
    &names::status,
    &names::error_message,
};

// record.model_dump()
inline frame::Ref model_dump(PyObject* record) { return frame::call_method(record, names::model_dump); }

// The StoredSimulationResult class bound now.
inline frame::Ref stored_result_model(const frame::Namespace& ns) { return ns.lookup(names::StoredSimulationResult); }

// The sixteen fields of a new stored result, in the order they are passed.
struct StoredResultFields {
    PyObject* component_name;
    PyObject* factory_name;
    PyObject* component_settings;
    PyObject* model_parameters;
    PyObject* hyperparameters;
    PyObject* simulation_type;
    PyObject* simulation_id;
    PyObject* pdk_name;
    PyObject* pdk_version;
    PyObject* simulation_date;
    PyObject* korvane_version;
    PyObject* result;
    PyObject* wavelengths;
    PyObject* execution_time_seconds;
    PyObject* status;
    PyObject* error_message;
};

// model(component_name=..., ..., error_message=...): the sixteen fields by keyword.
inline frame::Ref new_stored_result(PyObject* model, const StoredResultFields& f) {
    const std::array values{
        f.component_name,
        f.factory_name,
        f.component_settings,
        f.model_parameters,
        f.hyperparameters,
        f.simulation_type,
        f.simulation_id,
        f.pdk_name,
        f.pdk_version,
        f.simulation_date,
        f.korvane_version,
        f.result,
        f.wavelengths,
        f.execution_time_seconds,
        f.status,
        f.error_message,
    };
    return frame::call_kw(model, values, stored_result_fields);
}

// StoredSimulationResult.model_validate(data)
inline frame::Ref validate_stored_result(const frame::Namespace& ns, PyObject* data) {
    frame::Ref model = ns.lookup(names::StoredSimulationResult);
    return frame::call_method(model.get(), names::model_validate, data);
}

// record.simulation_id
inline frame::Ref simulation_id(PyObject* record) { return frame::attr(record, names::simulation_id); }

// The record attributes a listing filters on, in the order they are tested.
inline const frame::Name* const filtered_attributes[] = {
    &names::component_name,
    &names::factory_name,
    &names::pdk_name,
    &names::status,
};

}  // namespace host
