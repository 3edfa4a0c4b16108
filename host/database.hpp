// The host's component database (korvane.core.database, bound as `db`).
#pragma once

#include "core/frame/call.hpp"
#include "core/frame/namespace.hpp"

namespace host {

namespace database_names {
inline frame::Name db{"db"};
inline frame::Name get_factories_by_idxs{"get_factories_by_idxs"};
inline frame::Name add_factories{"add_factories"};
inline frame::Name remove_components_by_factories{"remove_components_by_factories"};
inline frame::Name values{"values"};
inline frame::Name status{"status"};
inline frame::Name name{"name"};
inline frame::Name unknown{"UNKNOWN"};
}  // namespace database_names

// db.get_factories_by_idxs(*idxs): a mapping whose values are factory records.
inline frame::Ref factories_by_idxs(const frame::Namespace& ns, PyObject* idxs) {
    frame::Ref db = ns.lookup(database_names::db);
    frame::Ref function = frame::attr(db.get(), database_names::get_factories_by_idxs);
    return frame::call_star(function.get(), idxs);
}

// db.add_factories(*records)
inline void add_factories(const frame::Namespace& ns, PyObject* records) {
    frame::Ref db = ns.lookup(database_names::db);
    frame::Ref function = frame::attr(db.get(), database_names::add_factories);
    frame::call_star(function.get(), records);
}

// db.remove_components_by_factories(*names)
inline void remove_components_by_factories(const frame::Namespace& ns, PyObject* names) {
    frame::Ref db = ns.lookup(database_names::db);
    frame::Ref function = frame::attr(db.get(), database_names::remove_components_by_factories);
    frame::call_star(function.get(), names);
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
