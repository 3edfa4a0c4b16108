// The host's data models (pydantic models): a stored result and its hyperparameters.
#pragma once

#include "core/frame/call.hpp"
#include "core/frame/namespace.hpp"

namespace host {

namespace names {
inline frame::Name StoredSimulationResult{"StoredSimulationResult"};
inline frame::Name model_dump{"model_dump"};
inline frame::Name model_validate{"model_validate"};
}  // namespace names

// record.model_dump()
inline frame::Ref model_dump(PyObject* record) { return frame::call_method(record, names::model_dump); }

// StoredSimulationResult.model_validate(data)
inline frame::Ref validate_stored_result(const frame::Namespace& ns, PyObject* data) {
    frame::Ref model = ns.lookup(names::StoredSimulationResult);
    return frame::call_method(model.get(), names::model_validate, data);
}

}  // namespace host
