// The host's component database (korvane.core.database, bound as `db`).
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

namespace host {

// The status a factory record gets when its cells go.
inline frame::Text unknown_status{"UNKNOWN"};

namespace detail {
// db.<function>(*args)
inline frame::Ref call_database(const frame::Namespace& ns, const frame::Name& function, PyObject* args) {
    frame::Ref db = ns.lookup(names::db);
    frame::Ref callable = frame::attr(db.get(), function);
    return frame::call_star(callable.get(), args);
}
}  // namespace detail

// db.get_factories_by_idxs(*idxs): a mapping whose values are factory records.
inline frame::Ref factories_by_idxs(const frame::Namespace& ns, PyObject* idxs) {
    return detail::call_database(ns, names::get_factories_by_idxs, idxs);
}

// db.add_factories(*records)
inline void add_factories(const frame::Namespace& ns, PyObject* records) {
    detail::call_database(ns, names::add_factories, records);
}

// db.remove_components_by_factories(*names)
inline void remove_components_by_factories(const frame::Namespace& ns, PyObject* names) {
    detail::call_database(ns, names::remove_components_by_factories, names);
}

// tuple(factories.values()): the records of a factory map, in its order.
inline frame::Ref factory_records(PyObject* factories) {
    if (PyDict_CheckExact(factories)) {
        frame::Ref values = frame::check(PyDict_Values(factories));
        return frame::check(PyList_AsTuple(values.get()));
    }
    frame::Ref values = frame::call_method(factories, names::values);
    return frame::check(PySequence_Tuple(values.get()));
}

// record.status = "UNKNOWN"
inline void mark_unknown(PyObject* record) { frame::set_attr(record, names::status, unknown_status.get()); }

// record.name
inline frame::Ref factory_record_name(PyObject* record) { return frame::attr(record, names::name); }

}  // namespace host
