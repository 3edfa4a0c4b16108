// The module namespace, looked up anew at every use.
#pragma once

#include "frame/names.hpp"

namespace frame {

// The keyword that NameError takes its `.name` by (host/ reads records' `name` with it too).
namespace namespace_names {
FRAME_NAME(name);
}  // namespace namespace_names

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

// Raises NameError("name 'x' is not defined") with `.name` set, as the interpreter does.
[[noreturn]] void raise_not_defined(const Name& name);

// A new reference to `dict[key]`, or an empty Ref if absent; raises on lookup errors.
Ref dict_get(PyObject* dict, PyObject* key);

}  // namespace frame
