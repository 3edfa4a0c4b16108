/*
 * Resolves names by dict lookups in which an empty Ref means absent and a failed lookup raises, so
 * an error in the module dict never falls through to the built-ins.
 */
#include "frame/namespace.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"

namespace frame {

namespace {

NameTuple name_keyword{&namespace_names::name};

}  // namespace

void raise_not_defined(const Name& name) {
    // NameError(message, name=name): tracebacks suggest a similar name from `.name`.
    Ref message = check(PyUnicode_FromFormat("name '%U' is not defined", name.get()));
    // The one keyword claims the last value, so the message stays positional and the second value
    // is passed as `name=`.
    Ref error = call_kw(PyExc_NameError, std::array{message.get(), name.get()}, name_keyword);
    PyErr_SetObject(PyExc_NameError, error.get());
    propagate();
}

Ref dict_get(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict, key, &value) < 0) propagate();
    return Ref::steal(value);
#else
    // Null means absent or failed here; only the error indicator tells them apart.
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) propagate();
    return Ref::borrow(value);
#endif
}

Ref Namespace::lookup(const Name& name) const {
    if (Ref value = dict_get(globals_, name.get())) return value;
    if (Ref value = dict_get(builtins_, name.get())) return value;
    raise_not_defined(name);
}

Ref Namespace::builtin(const Name& name) const {
    if (Ref value = dict_get(builtins_, name.get())) return value;
    raise_not_defined(name);
}

}  // namespace frame
