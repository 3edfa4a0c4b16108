// The host's data models (pydantic models): a stored result and its hyperparameters.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"

#include <array>

namespace host {

namespace models_names {
inline frame::Name StoredSimulationResult{"StoredSimulationResult"};
inline frame::Name model_dump{"model_dump"};
inline frame::Name model_validate{"model_validate"};

// The fields of a stored result, as keywords and as attributes.
namespace record {
inline frame::Name component_name{"component_name"};
inline frame::Name factory_name{"factory_name"};
inline frame::Name component_settings{"component_settings"};
inline frame::Name model_parameters{"model_parameters"};
inline frame::Name hyperparameters{"hyperparameters"};
inline frame::Name simulation_type{"simulation_type"};
inline frame::Name simulation_id{"simulation_id"};
inline frame::Name pdk_name{"pdk_name"};
inline frame::Name pdk_version{"pdk_version"};
inline frame::Name simulation_date{"simulation_date"};
inline frame::Name korvane_version{"korvane_version"};
inline frame::Name result{"result"};
inline frame::Name wavelengths{"wavelengths"};
inline frame::Name execution_time_seconds{"execution_time_seconds"};
inline frame::Name status{"status"};
inline frame::Name error_message{"error_message"};
inline frame::NameTuple fields{
    &component_name, &factory_name, &component_settings, &model_parameters, &hyperparameters, &simulation_type,
    &simulation_id,  &pdk_name,     &pdk_version,        &simulation_date,  &korvane_version, &result,
    &wavelengths,    &execution_time_seconds, &status,   &error_message,
};
}  // namespace record
}  // namespace models_names

// record.model_dump()
inline frame::Ref model_dump(PyObject* record) { return frame::call_method(record, models_names::model_dump); }

// The StoredSimulationResult class bound now.
inline frame::Ref stored_result_model(const frame::Namespace& ns) { return ns.lookup(models_names::StoredSimulationResult); }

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
        f.component_name, f.factory_name, f.component_settings, f.model_parameters, f.hyperparameters,
        f.simulation_type, f.simulation_id, f.pdk_name, f.pdk_version, f.simulation_date,
        f.korvane_version, f.result, f.wavelengths, f.execution_time_seconds, f.status, f.error_message,
    };
    return frame::call_kw(model, values, models_names::record::fields);
}

// StoredSimulationResult.model_validate(data)
inline frame::Ref validate_stored_result(const frame::Namespace& ns, PyObject* data) {
    frame::Ref model = ns.lookup(models_names::StoredSimulationResult);
    return frame::call_method(model.get(), models_names::model_validate, data);
}

// record.simulation_id
inline frame::Ref simulation_id(PyObject* record) { return frame::attr(record, models_names::record::simulation_id); }


// The record attributes a listing filters on, in the order they are tested.
inline const frame::Name* const filtered_attributes[] = {
    &models_names::record::component_name, &models_names::record::factory_name, &models_names::record::pdk_name, &models_names::record::status,
};

}  // namespace host
