/*
 * Fills a module's namespace during import and keeps one module object for the process.
 * ModuleOnce::create hands out that object, then exec runs the import steps on it through a
 * ModuleBuilder, which stores values in a dict or runs import statements in the module. Errors in
 * the steps unwind to the boundary in exec and become -1; create works outside it and returns null
 * with a Python error set.
 */
#include "frame/module.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "frame/statements.hpp"

#include <string>

namespace frame {

void ModuleBuilder::bind(const Name& name, Ref value) { check_status(PyDict_SetItem(dict_, name.get(), value.get())); }

Ref ModuleBuilder::bound(const Name& name) const {
    Ref value = dict_get(dict_, name.get());
    if (!value) raise_not_defined(name);
    return value;
}

void ModuleBuilder::import(const Name& module) { run_in_module(module_, std::string("import ") + module.text()); }

void ModuleBuilder::import_as(const char* module, const Name& as) {
    run_in_module(module_, std::string("import ") + module + " as " + as.text());
}

// Names "a" and "b" from "m" give "from m import a, b". The list must not be empty, since Python
// rejects a statement that ends at "import".
void ModuleBuilder::from_import(const char* module, std::initializer_list<const Name*> names) {
    std::string statement = std::string("from ") + module + " import ";
    const char* separator = "";
    for (const Name* name : names) {
        statement += separator;
        statement += name->text();
        separator = ", ";
    }
    run_in_module(module_, statement);
}

void ModuleBuilder::from_import_as(const char* module, const Name& name, const Name& as) {
    run_in_module(module_, std::string("from ") + module + " import " + name.text() + " as " + as.text());
}

void ModuleBuilder::lazy(const Name& as, const char* module, const Name* attr) {
    // Looked up in the dict at each call, so an earlier step must have bound lazy_import.
    Ref lazy_import = bound(module_names::lazy_import);
    Ref module_name = text(module);
    if (attr == nullptr) {
        bind(as, call(lazy_import.get(), module_name.get()));
    } else {
        bind(as, call(lazy_import.get(), module_name.get(), attr->get()));
    }
}

void ModuleBuilder::functions(std::span<const Signature* const> signatures) {
    // Each function object keeps the address of its Signature, which must therefore outlive it.
    for (const Signature* sig : signatures) bind(sig->name, make_function(*sig, module_));
}

PyObject* ModuleOnce::create(PyObject* module_spec) {
    PyInterpreterState* current = PyInterpreterState_Get();
    // The function type and builtins dict are shared process-wide and belong to the first
    // interpreter. interpreter_ stays set even after a failed import.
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
    // module_ holds its own reference; the one from PyModule_NewObject goes to the caller.
    module_ = Ref::borrow(module).release();
    return module;
}

int ModuleOnce::exec(PyObject* module, ImportSteps steps) {
    // A later import that reaches this module again finds it complete: nothing re-runs.
    if (executed_ && module == module_) return 0;
    const int status = at_boundary("during module import", -1, [&] {
        intern_names();
        // Must precede the steps, because make_function allocates from this type. On a retry the
        // existing type is kept.
        ready_function_type(module);
        ModuleBuilder builder(module);
        steps(builder);
        // Reached only when every step succeeded.
        executed_ = true;
        return 0;
    });
    // A failed import is not registered; a retry starts from a fresh module object.
    if (status != 0 && module == module_) Py_CLEAR(module_);
    return status;
}

}  // namespace frame
