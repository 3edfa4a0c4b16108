// The host's component database (korvane.core.database, bound as `db`).
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"

namespace host {

namespace database_names {
inline frame::Name db{"db"};
inline frame::Name get_factories_by_idxs{"get_factories_by_idxs"};
inline frame::Name add_factories{"add_factories"};
inline frame::Name remove_components_by_factories{"remove_components_by_factories"};
inline frame::Name values{"values"};
inline frame::Name status{"status"};
inline frame::Name name{"name"};
inline frame::Text unknown{"UNKNOWN"};
}  // namespace database_names

namespace detail {
// db.<function>(*args)
inline frame::Ref call_database(const frame::Namespace& ns, const frame::Name& function, PyObject* args) {
    frame::Ref db = ns.lookup(database_names::db);
    frame::Ref callable = frame::attr(db.get(), function);
    return frame::call_star(callable.get(), args);
}
}  // namespace detail

// db.get_factories_by_idxs(*idxs): a mapping whose values are factory records.
inline frame::Ref factories_by_idxs(const frame::Namespace& ns, PyObject* idxs) {
    return detail::call_database(ns, database_names::get_factories_by_idxs, idxs);
}

// db.add_factories(*records)
inline void add_factories(const frame::Namespace& ns, PyObject* records) {
    detail::call_database(ns, database_names::add_factories, records);
}

// db.remove_components_by_factories(*names)
inline void remove_components_by_factories(const frame::Namespace& ns, PyObject* names) {
    detail::call_database(ns, database_names::remove_components_by_factories, names);
}

// tuple(factories.values()): the records of a factory map, in its order.
inline frame::Ref factory_records(PyObject* factories) {
    if (PyDict_CheckExact(factories)) {
        frame::Ref values = frame::check(PyDict_Values(factories));
        return frame::check(PyList_AsTuple(values.get()));
    }
    frame::Ref values = frame::call_method(factories, database_names::values);
    return frame::check(PySequence_Tuple(values.get()));
}

// record.status = "UNKNOWN"
inline void mark_unknown(PyObject* record) {
    frame::set_attr(record, database_names::status, database_names::unknown.get());
}

// record.name
inline frame::Ref factory_record_name(PyObject* record) { return frame::attr(record, database_names::name); }

}  // namespace host
