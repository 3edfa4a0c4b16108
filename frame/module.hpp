// Module creation: multi-phase initialisation, one module object per process.
#pragma once

#include "frame/function.hpp"

#include <initializer_list>
#include <span>

namespace frame {

// The name that ModuleBuilder::lazy calls: the host's lazy_import, bound by an earlier step.
namespace module_names {
FRAME_NAME(lazy_import);
}  // namespace module_names

// Runs the import steps of a module frame against its namespace. Each step binds names
// in the module dict; the first failure ends the import (PythonError). Module paths are
// texts; every name bound or imported is a Name, the one its users look up. The import
// statements run as Python code of the module, so that they bind and fail as the
// interpreter's own: a failing `from m import x` raises its ImportError, with `.name`,
// `.path` and the running version's message.
class ModuleBuilder {
public:
    explicit ModuleBuilder(PyObject* module) noexcept : module_(module), dict_(PyModule_GetDict(module)) {}

    // import <module>  (a top-level module, bound under its own name)
    void import(const Name& module);
    // from <module> import <name>, ...
    void from_import(const char* module, std::initializer_list<const Name*> names);
    // from <module> import <name> as <as>
    void from_import_as(const char* module, const Name& name, const Name& as);
    // import <module> as <as>
    void import_as(const char* module, const Name& as);
    // <as> = lazy_import(<module>[, <attr>]), through the `lazy_import` bound before.
    void lazy(const Name& as, const char* module, const Name* attr = nullptr);
    // <name> = value
    void bind(const Name& name, Ref value);
    // The value bound under `name` now; NameError if there is none.
    Ref bound(const Name& name) const;
    // The functions, created and bound under their names in this order.
    void functions(std::span<const Signature* const> signatures);

private:
    PyObject* module_;
    PyObject* dict_;
};

using ImportSteps = void (*)(ModuleBuilder&);

// The module object of this extension, created once per process. Each module keeps one
// instance and routes its Py_mod_create and Py_mod_exec slots here.
class ModuleOnce {
public:
    PyObject* create(PyObject* module_spec);
    int exec(PyObject* module, ImportSteps steps);

private:
    PyObject* module_ = nullptr;            // owned for the process' lifetime
    PyInterpreterState* interpreter_ = nullptr;
    bool executed_ = false;
};

}  // namespace frame

// The slot table of a module frame: create and exec through `once`, and the declarations
// that newer interpreters read (no second interpreter; the GIL is used).
#if PY_VERSION_HEX >= 0x030D0000
#define FRAME_INTERPRETER_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define FRAME_INTERPRETER_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define FRAME_INTERPRETER_SLOTS
#endif

// Defines a module frame's single instance, its slots and its definition, and the entry
// point PyInit_<name>: `FRAME_MODULE(runvault, "docstring", import_steps)`.
#define FRAME_MODULE(name, doc, steps)                                                                       \
    namespace {                                                                                              \
    frame::ModuleOnce name##_once;                                                                           \
    PyObject* name##_create(PyObject* module_spec, PyModuleDef*) { return name##_once.create(module_spec); } \
    int name##_exec(PyObject* module) { return name##_once.exec(module, steps); }                            \
    PyModuleDef_Slot name##_slots[] = {                                                                      \
        {Py_mod_create, reinterpret_cast<void*>(name##_create)},                                             \
        {Py_mod_exec, reinterpret_cast<void*>(name##_exec)},                                                 \
        FRAME_INTERPRETER_SLOTS{0, nullptr},                                                                 \
    };                                                                                                       \
    PyModuleDef name##_definition = {                                                                        \
        PyModuleDef_HEAD_INIT, #name, doc, 0, nullptr, name##_slots, nullptr, nullptr, nullptr,              \
    };                                                                                                       \
    }                                                                                                        \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&name##_definition); }
