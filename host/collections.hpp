// collections.defaultdict, bound in the module as `defaultdict`, and the sets it makes.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

namespace host {

// defaultdict(set)
inline frame::Ref defaultdict_of_sets(const frame::Namespace& ns) {
    frame::Ref defaultdict = ns.lookup(names::defaultdict);
    return frame::call(defaultdict.get(), reinterpret_cast<PyObject*>(&PySet_Type));
}

// group.add(item)
inline void set_add(PyObject* group, PyObject* item) {
    if (PySet_CheckExact(group)) {
        frame::check_status(PySet_Add(group, item));
        return;
    }
    frame::call_method(group, names::add, item);
}

// group.remove(item)
inline void set_remove(PyObject* group, PyObject* item) {
    // A set's own remove() raises the KeyError when the item is not there.
    if (PySet_CheckExact(group) && frame::check_status(PySet_Discard(group, item)) == 1) return;
    frame::call_method(group, names::remove, item);
}

}  // namespace host
