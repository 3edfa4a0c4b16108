#include "frame/namespace.hpp"

#include "frame/error.hpp"

namespace frame {

namespace {

[[noreturn]] void not_defined(const Name& name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    propagate();
}

}  // namespace

Ref dict_get(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict, key, &value) < 0) propagate();
    return Ref::steal(value);
#else
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) propagate();
    return Ref::borrow(value);
#endif
}

Ref Namespace::lookup(const Name& name) const {
    if (Ref value = dict_get(globals_, name.get())) return value;
    if (Ref value = dict_get(builtins_, name.get())) return value;
    not_defined(name);
}

Ref Namespace::builtin(const Name& name) const {
    if (Ref value = dict_get(builtins_, name.get())) return value;
    not_defined(name);
}

}  // namespace frame
