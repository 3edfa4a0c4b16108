/*
 * Compiles Python source text and evaluates it against a dict: the pair generator in a private
 * one, a module's statement in that module's own. Each failed step raises before the next runs.
 */
#include "frame/statements.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "frame/namespace.hpp"

namespace frame {
namespace {

constexpr const char* pairs_source = "def unpacked_pairs(iterable):\n"
                                     "    for first, second in iterable:\n"
                                     "        yield first, second\n";

// The generator function above, compiled on first use and kept for the process.
PyObject* pairs_function() {
    static PyObject* function = nullptr;
    if (function != nullptr) return function;
    Ref code = check(Py_CompileString(pairs_source, "<korvane native frame>", Py_file_input));
    Ref globals = check(PyDict_New());
    Ref builtins = check(PyImport_ImportModule("builtins"));
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()));
    check(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    Ref defined = dict_get(globals.get(), text("unpacked_pairs").get());
    if (!defined) raise(PyExc_SystemError, "the unpacking helper did not compile");
    // Set only after every step succeeded, so a failed first call leaves it null and the next call
    // tries again.
    function = defined.release();
    return function;
}

}  // namespace

// This only creates the generator: its body starts at the first next, so a bad item or a
// non-iterable argument raises there, not here.
Ref unpacked_pairs(PyObject* iterable) { return call(pairs_function(), iterable); }

void run_in_module(PyObject* module, const std::string& statement) {
    // Named "<module name>" in a traceback, where a module's file and line would stand.
    Ref module_name = check(PyModule_GetNameObject(module));
    // A module named `a.b` gives `<a.b>`.
    Ref filename = check(PyUnicode_FromFormat("<%U>", module_name.get()));
    Ref code = check(Py_CompileStringObject(statement.c_str(), filename.get(), Py_file_input, nullptr, -1));
    PyObject* namespace_dict = PyModule_GetDict(module);
    check(PyEval_EvalCode(code.get(), namespace_dict, namespace_dict));
}

}  // namespace frame
