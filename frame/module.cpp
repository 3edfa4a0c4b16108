#include "frame/module.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"

namespace frame {
namespace {

Ref import_module(const char* name, PyObject* globals, PyObject* fromlist) {
    Ref module_name = text(name);
    return check(PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, fromlist, 0));
}

Ref import_from(PyObject* module, const char* module_name, const char* name) {
    PyObject* value = PyObject_GetAttrString(module, name);
    if (value == nullptr) {
        if (!error_matches(PyExc_AttributeError)) propagate();
        PyErr_Clear();
        raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
    }
    return Ref::steal(value);
}

}  // namespace

void ModuleBuilder::bind(const char* name, Ref value) {
    check_status(PyDict_SetItemString(dict_, name, value.get()));
}

Ref ModuleBuilder::bound(const char* name) const {
    Ref key = text(name);
    Ref value = dict_get(dict_, key.get());
    if (!value) raise_format(PyExc_NameError, "name '%s' is not defined", name);
    return value;
}

void ModuleBuilder::import(const char* module) { bind(module, import_module(module, dict_, nullptr)); }

void ModuleBuilder::import_as(const char* module, const char* as) {
    // `import a.b as c` binds the submodule itself.
    bind(as, check(PyImport_ImportModule(module)));
}

void ModuleBuilder::from_import(const char* module, std::initializer_list<const char*> names) {
    Ref fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, text(name).release());
    Ref source = import_module(module, dict_, fromlist.get());
    for (const char* name : names) bind(name, import_from(source.get(), module, name));
}

void ModuleBuilder::from_import_as(const char* module, const char* name, const char* as) {
    Ref fromlist = check(Py_BuildValue("(s)", name));
    Ref source = import_module(module, dict_, fromlist.get());
    bind(as, import_from(source.get(), module, name));
}

void ModuleBuilder::lazy(const char* as, const char* module, const char* attr) {
    Ref lazy_import = bound("lazy_import");
    Ref module_name = text(module);
    if (attr == nullptr) {
        bind(as, call(lazy_import.get(), module_name.get()));
    } else {
        Ref attr_name = text(attr);
        bind(as, call(lazy_import.get(), module_name.get(), attr_name.get()));
    }
}

void ModuleBuilder::functions(std::span<const Signature* const> signatures) {
    for (const Signature* sig : signatures) bind(sig->name, make_function(*sig, module_));
}

PyObject* ModuleOnce::create(PyObject* module_spec) {
    PyInterpreterState* current = PyInterpreterState_Get();
    if (interpreter_ != nullptr && interpreter_ != current) {
        PyErr_SetString(PyExc_ImportError, "this module cannot be loaded into a second interpreter of the process");
        return nullptr;
    }
    if (module_ != nullptr) return Ref::borrow(module_).release();
    PyObject* name = PyObject_GetAttrString(module_spec, "name");
    if (name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) return nullptr;
    interpreter_ = current;
    module_ = Ref::borrow(module).release();
    return module;
}

int ModuleOnce::exec(PyObject* module, ImportSteps steps) {
    // A later import that reaches this module again finds it complete: nothing re-runs.
    if (executed_ && module == module_) return 0;
    const int status = at_boundary("during module import", -1, [&] {
        intern_names();
        ready_function_type(module);
        ModuleBuilder builder(module);
        steps(builder);
        executed_ = true;
        return 0;
    });
    // A failed import is not registered; a retry starts from a fresh module object.
    if (status != 0 && module == module_) Py_CLEAR(module_);
    return status;
}

}  // namespace frame
