// The module namespace, looked up anew at every use.
#pragma once

#include "frame/names.hpp"

namespace frame {

// A function's view of its module: the module dict, then the built-ins.
class Namespace {
public:
    Namespace(PyObject* globals, PyObject* builtins) noexcept : globals_(globals), builtins_(builtins) {}

    // The object bound to `name` now; NameError ("name 'x' is not defined") if neither
    // the module nor the built-ins have it. Never cached.
    Ref lookup(const Name& name) const;

    // The built-in bound to `name` (max, zip, ...), not shadowed by the module's names:
    // where a body does what a built-in does, it calls that built-in.
    Ref builtin(const Name& name) const;

private:
    PyObject* globals_;   // borrowed from the function object
    PyObject* builtins_;  // borrowed from the function object
};

// A new reference to `dict[key]`, or an empty Ref if absent; raises on lookup errors.
Ref dict_get(PyObject* dict, PyObject* key);

}  // namespace frame
