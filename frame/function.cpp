#include "frame/function.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"

#include <string>
#include <vector>

namespace frame {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Signature* sig;
    size_t positional;     // positional-or-keyword parameters, which come first
    Py_ssize_t varargs;    // index of the *args parameter, or -1
    PyObject* globals;     // the module dict
    PyObject* builtins;
    PyObject* name;
    PyObject* dict;        // the attribute dict; holds the function's own __doc__
    PyObject* annotations;
    PyObject* kwdefaults;  // dict, or None when no parameter has a default
    PyObject* signature;   // inspect.Signature, built on first request
    PyObject* param_names[kMaxParams];
    PyObject* defaults[kMaxParams];  // NULL for a required parameter
    PyObject* weaklist;
};

PyTypeObject* function_type = nullptr;
PyObject* function_type_name = nullptr;  // "<module>.native_function", which tp_name may point into
PyObject* builtins_dict = nullptr;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

const char* check_type_name(Check check) {
    switch (check) {
        case Check::Dict: return "dict";
        case Check::List: return "list";
        case Check::Integer: return "int";
        default: return "str";
    }
}

// ---- binding -------------------------------------------------------------------------

// Index of the parameter that keyword `key` names, or -1. Interned names usually match
// by identity; the equality pass covers the rest, as the interpreter does.
Py_ssize_t find_keyword(const FunctionObject* f, PyObject* key) {
    const size_t count = f->sig->body.params.size();
    for (size_t j = 0; j < count; ++j) {
        if (static_cast<Py_ssize_t>(j) != f->varargs && f->param_names[j] == key) return static_cast<Py_ssize_t>(j);
    }
    for (size_t j = 0; j < count; ++j) {
        if (static_cast<Py_ssize_t>(j) == f->varargs) continue;
        const int equal = PyObject_RichCompareBool(f->param_names[j], key, Py_EQ);
        if (equal < 0) propagate();
        if (equal) return static_cast<Py_ssize_t>(j);
    }
    return -1;
}

[[noreturn]] void too_many_positional(const FunctionObject* f, Py_ssize_t given, PyObject* kwnames) {
    Py_ssize_t kwonly_given = 0;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        const Py_ssize_t j = find_keyword(f, PyTuple_GET_ITEM(kwnames, k));
        if (j >= 0 && f->sig->body.params[static_cast<size_t>(j)].kind == Kind::KeywordOnly) ++kwonly_given;
    }
    const Py_ssize_t takes = static_cast<Py_ssize_t>(f->positional);
    Ref kwonly_note =
        kwonly_given ? check(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                  given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""))
                     : text("");
    raise_format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd%U %s given", f->name, takes,
                 takes != 1 ? "s" : "", given, kwonly_note.get(), given == 1 && !kwonly_given ? "was" : "were");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
Ref quoted_list(const std::vector<PyObject*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += PyUnicode_AsUTF8(names[i]);
        out += '\'';
    }
    return text(out);
}

void check_missing(const FunctionObject* f, const std::array<PyObject*, kMaxParams>& values, Kind kind) {
    std::vector<PyObject*> missing;
    const auto& params = f->sig->body.params;
    for (size_t j = 0; j < params.size(); ++j) {
        if (params[j].kind == kind && values[j] == nullptr && f->defaults[j] == nullptr) {
            missing.push_back(f->param_names[j]);
        }
    }
    if (missing.empty()) return;
    const int count = static_cast<int>(missing.size());
    Ref listed = quoted_list(missing);
    raise_format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->name, count,
                 kind == Kind::KeywordOnly ? "keyword-only" : "positional", count == 1 ? "" : "s", listed.get());
}

[[noreturn]] void wrong_type(const Param& param, PyObject* value) {
    Ref type_name = check(PyType_GetName(Py_TYPE(value)));
    raise_format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %U)", param.name,
                 check_type_name(param.check), type_name.get());
}

// Float and integer conversions; the result replaces the argument.
void convert(const Param& param, PyObject*& value, Ref& owner) {
    if (param.check == Check::Float) {
        if (PyFloat_CheckExact(value)) return;
        const double number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) propagate();
        owner = check(PyFloat_FromDouble(number));
        value = owner.get();
    } else if (param.check == Check::Integer) {
        if (PyLong_CheckExact(value)) return;
        if (!PyNumber_Check(value)) wrong_type(param, value);
        owner = check(PyNumber_Long(value));
        value = owner.get();
    }
}

void check_exact_type(const Param& param, PyObject* value) {
    bool ok = true;
    switch (param.check) {
        case Check::Str: ok = PyUnicode_CheckExact(value); break;
        case Check::StrOrNone: ok = value == Py_None || PyUnicode_CheckExact(value); break;
        case Check::Dict: ok = PyDict_CheckExact(value); break;
        case Check::List: ok = PyList_CheckExact(value); break;
        default: break;
    }
    if (!ok) wrong_type(param, value);
}

void check_result(ResultCheck check, PyObject* result) {
    const char* expected = nullptr;
    if (check == ResultCheck::ListOrNone && result != Py_None && !PyList_CheckExact(result)) expected = "list";
    if (check == ResultCheck::StrOrNone && result != Py_None && !PyUnicode_CheckExact(result)) expected = "str";
    if (expected == nullptr) return;
    Ref type_name = frame::check(PyType_GetName(Py_TYPE(result)));
    raise_format(PyExc_TypeError, "Expected %s, got %U", expected, type_name.get());
}

// The arguments as the steps bind them: one slot per parameter, in parameter order, and
// the owners of what binding made (the *args tuple, converted numbers).
struct Bound {
    std::array<PyObject*, kMaxParams> values{};
    std::array<Ref, kMaxParams> owners;
};

// The positional count, then the positional values; the rest into *args, if there is one.
void bind_positional(const FunctionObject* f, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                     Bound& bound) {
    const Py_ssize_t positional = static_cast<Py_ssize_t>(f->positional);
    if (given > positional && f->varargs < 0) too_many_positional(f, given, kwnames);
    const Py_ssize_t taken = given < positional ? given : positional;
    for (Py_ssize_t i = 0; i < taken; ++i) bound.values[static_cast<size_t>(i)] = args[i];
    if (f->varargs < 0) return;
    const size_t v = static_cast<size_t>(f->varargs);
    bound.owners[v] = check(PyTuple_New(given - taken));
    for (Py_ssize_t i = taken; i < given; ++i) {
        PyTuple_SET_ITEM(bound.owners[v].get(), i - taken, Ref::borrow(args[i]).release());
    }
    bound.values[v] = bound.owners[v].get();
}

// The keyword arguments, in the order given: each names a parameter not bound yet.
void bind_keywords(const FunctionObject* f, PyObject* const* values, PyObject* kwnames, Bound& bound) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t j = find_keyword(f, key);
        if (j < 0) raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->name, key);
        if (bound.values[static_cast<size_t>(j)] != nullptr) {
            raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->name, key);
        }
        bound.values[static_cast<size_t>(j)] = values[k];
    }
}

// What is still unbound takes its default.
void fill_defaults(const FunctionObject* f, Bound& bound) {
    for (size_t j = 0; j < f->sig->body.params.size(); ++j) {
        if (bound.values[j] == nullptr) bound.values[j] = f->defaults[j];
    }
}

// The float and integer conversions, in parameter order.
void convert_arguments(const FunctionObject* f, Bound& bound) {
    const auto& params = f->sig->body.params;
    for (size_t j = 0; j < params.size(); ++j) convert(params[j], bound.values[j], bound.owners[j]);
}

// The exact-type checks, in parameter order.
void check_argument_types(const FunctionObject* f, const Bound& bound) {
    const auto& params = f->sig->body.params;
    for (size_t j = 0; j < params.size(); ++j) check_exact_type(params[j], bound.values[j]);
}

// The body on the bound arguments, its result checked as the signature declares.
Ref run_body(const FunctionObject* f, const Bound& bound) {
    Ref result = f->sig->body.call(Namespace(f->globals, f->builtins), bound.values.data());
    if (!result) raise(PyExc_SystemError, "native function returned no result");
    check_result(f->sig->result, result.get());
    return result;
}

// A call, bound in the interpreter's order: positional arguments, keywords, the missing
// ones (positional, then keyword-only), defaults, conversions, exact-type checks.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return at_boundary("in a native function", static_cast<PyObject*>(nullptr), [&] {
        const FunctionObject* f = as_function(self);
        const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
        Bound bound;
        bind_positional(f, args, given, kwnames, bound);
        bind_keywords(f, args + given, kwnames, bound);
        check_missing(f, bound.values, Kind::PositionalOrKeyword);
        check_missing(f, bound.values, Kind::KeywordOnly);
        fill_defaults(f, bound);
        convert_arguments(f, bound);
        check_argument_types(f, bound);
        return run_body(f, bound).release();
    });
}

// ---- attributes ----------------------------------------------------------------------

PyObject* get_object(PyObject* value) { return Ref::borrow(value).release(); }

PyObject* get_name(PyObject* self, void*) { return get_object(as_function(self)->name); }
PyObject* get_annotations(PyObject* self, void*) { return get_object(as_function(self)->annotations); }
PyObject* get_kwdefaults(PyObject* self, void*) { return get_object(as_function(self)->kwdefaults); }
PyObject* get_defaults(PyObject*, void*) { return get_object(Py_None); }

// The names of inspect that build __signature__.
namespace inspect_names {
FRAME_NAME(inspect);
FRAME_NAME(Parameter);
FRAME_NAME(Signature);
FRAME_NAME(POSITIONAL_OR_KEYWORD);
FRAME_NAME(VAR_POSITIONAL);
FRAME_NAME(KEYWORD_ONLY);
FRAME_NAME_AS(default_value, "default");
FRAME_NAME(annotation);
FRAME_NAME(return_annotation);
}  // namespace inspect_names

NameTuple parameter_keywords{&inspect_names::default_value, &inspect_names::annotation};
NameTuple annotation_only{&inspect_names::annotation};
NameTuple return_annotation_only{&inspect_names::return_annotation};

Ref build_signature(const FunctionObject* f) {
    Ref inspect = check(PyImport_Import(inspect_names::inspect.get()));
    Ref parameter = attr(inspect.get(), inspect_names::Parameter);
    Ref parameters = new_list();
    const auto& params = f->sig->body.params;
    for (size_t j = 0; j < params.size(); ++j) {
        const Name& kind_name = params[j].kind == Kind::PositionalOrKeyword ? inspect_names::POSITIONAL_OR_KEYWORD
                                : params[j].kind == Kind::VarPositional     ? inspect_names::VAR_POSITIONAL
                                                                            : inspect_names::KEYWORD_ONLY;
        Ref kind = attr(parameter.get(), kind_name);
        Ref annotation = text(params[j].annotation);
        Ref item =
            f->defaults[j]
                ? call_kw(parameter.get(), std::array{f->param_names[j], kind.get(), f->defaults[j], annotation.get()},
                          parameter_keywords)
                : call_kw(parameter.get(), std::array{f->param_names[j], kind.get(), annotation.get()},
                          annotation_only);
        append(parameters.get(), item.get());
    }
    Ref signature = attr(inspect.get(), inspect_names::Signature);
    Ref returns = text(f->sig->returns);
    return call_kw(signature.get(), std::array{parameters.get(), returns.get()}, return_annotation_only);
}

PyObject* get_signature(PyObject* self, void*) {
    return at_boundary("in __signature__", static_cast<PyObject*>(nullptr), [&] {
        FunctionObject* f = as_function(self);
        if (f->signature == nullptr) {
            // Building runs Python code, during which another thread may build and store
            // one too: the first one stored stays, and every caller gets that one.
            Ref built = build_signature(f);
            if (f->signature == nullptr) f->signature = built.release();
        }
        return get_object(f->signature);
    });
}

// type(f).__module__ and type(f).__doc__ are the type's own entries, plain strings; a
// `__module__` or `__doc__` descriptor in the type would shadow them. Every function of a
// type belongs to one module, so the type's `__module__` answers for f too. f's own text is
// `__doc__` in its attribute dict, which attribute lookup reads before the type's entry (as
// staticmethod and the lru_cache wrapper keep theirs); like a def function's, the dict takes
// further attributes.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#if PY_VERSION_HEX >= 0x030C0000
#define FRAME_T_PYSSIZET Py_T_PYSSIZET
#define FRAME_READONLY Py_READONLY
#else
#include <structmember.h>
#define FRAME_T_PYSSIZET T_PYSSIZET
#define FRAME_READONLY READONLY
#endif

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", FRAME_T_PYSSIZET, offsetof(FunctionObject, vectorcall), FRAME_READONLY, nullptr},
    {"__weaklistoffset__", FRAME_T_PYSSIZET, offsetof(FunctionObject, weaklist), FRAME_READONLY, nullptr},
    {"__dictoffset__", FRAME_T_PYSSIZET, offsetof(FunctionObject, dict), FRAME_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled by reference, as the interpreter's own functions are: pickle saves the name as
// a global of the function's module, and copy and deepcopy hand back the function itself.
PyObject* function_reduce(PyObject* self, PyObject*) { return get_object(as_function(self)->name); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Set on a class, a function binds as a def function does: looked up on an instance it is
// a method bound to that instance; looked up on the class, the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return get_object(self);
    return PyMethod_New(self, obj);
}

// ---- lifetime ------------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->signature);
    for (PyObject* value : f->defaults) Py_VISIT(value);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->signature);
    for (PyObject*& value : f->defaults) Py_CLEAR(value);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weaklist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    for (PyObject*& name : f->param_names) Py_CLEAR(name);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->name, self);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_doc, const_cast<char*>("A function of a native module, bound and checked by its declared signature.")},
    {0, nullptr},
};

// METHOD_DESCRIPTOR: `obj.f(...)` may call f with obj first, without making the bound
// method, since __get__ binds exactly so.
constexpr unsigned long function_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                         Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                         Py_TPFLAGS_DISALLOW_INSTANTIATION;

Ref default_object(const Default& d) {
    switch (d.kind) {
        case Default::Kind::None: return none();
        case Default::Kind::True: return boolean(true);
        // Interned, as the compiler interns the string constants of a def's defaults.
        case Default::Kind::Text: return check(PyUnicode_InternFromString(d.text));
        default: return Ref();
    }
}

// "name(a: str, *, b: str = '') -> R"
Ref format_signature(const Signature& sig, PyObject* const* defaults) {
    Ref line = text(std::string(sig.name.text()) + "(");
    bool keyword_marker_needed = true;
    for (size_t j = 0; j < sig.body.params.size(); ++j) {
        const Param& p = sig.body.params[j];
        std::string part = j > 0 ? ", " : "";
        if (p.kind == Kind::VarPositional) {
            part += "*";
            keyword_marker_needed = false;
        } else if (p.kind == Kind::KeywordOnly && keyword_marker_needed) {
            part += "*, ";
            keyword_marker_needed = false;
        }
        part += std::string(p.name) + ": " + p.annotation;
        Ref piece = text(part);
        if (defaults[j] != nullptr) {
            Ref shown = check(PyUnicode_FromFormat("%U = %R", piece.get(), defaults[j]));
            piece = std::move(shown);
        }
        line = check(PyUnicode_Concat(line.get(), piece.get()));
    }
    Ref tail = text(std::string(") -> ") + sig.returns);
    return check(PyUnicode_Concat(line.get(), tail.get()));
}

}  // namespace

void ready_function_type(PyObject* module) {
    if (function_type != nullptr) return;
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref type_name = check(PyUnicode_FromFormat("%U.native_function", module_name.get()));
    const char* type_name_text = PyUnicode_AsUTF8(type_name.get());
    if (type_name_text == nullptr) propagate();
    PyType_Spec spec = {type_name_text, sizeof(FunctionObject), 0, function_flags, function_slots};
    function_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
    function_type_name = type_name.release();  // lives as long as the type
    Ref builtins = check(PyImport_ImportModule("builtins"));
    builtins_dict = Ref::borrow(PyModule_GetDict(builtins.get())).release();
}

Ref make_function(const Signature& sig, PyObject* module) {
    FunctionObject* f = PyObject_GC_New(FunctionObject, function_type);
    if (f == nullptr) propagate();
    // Every field is valid (NULL) before anything that can fail, so dealloc is safe.
    f->vectorcall = function_vectorcall;
    f->sig = &sig;
    f->positional = 0;
    f->varargs = -1;
    f->globals = f->builtins = f->name = f->dict = f->annotations = f->kwdefaults = f->signature = f->weaklist =
        nullptr;
    for (size_t j = 0; j < kMaxParams; ++j) f->param_names[j] = f->defaults[j] = nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(f));

    f->globals = Ref::borrow(PyModule_GetDict(module)).release();
    f->builtins = Ref::borrow(builtins_dict).release();
    f->name = Ref::borrow(sig.name.get()).release();
    Ref annotations = check(PyDict_New());
    Ref kwdefaults = check(PyDict_New());
    for (size_t j = 0; j < sig.body.params.size(); ++j) {
        const Param& p = sig.body.params[j];
        if (p.kind == Kind::PositionalOrKeyword) ++f->positional;
        if (p.kind == Kind::VarPositional) f->varargs = static_cast<Py_ssize_t>(j);
        f->param_names[j] = check(PyUnicode_InternFromString(p.name)).release();
        f->defaults[j] = default_object(p.fallback).release();
        Ref annotation = text(p.annotation);
        check_status(PyDict_SetItem(annotations.get(), f->param_names[j], annotation.get()));
        if (f->defaults[j] != nullptr)
            check_status(PyDict_SetItem(kwdefaults.get(), f->param_names[j], f->defaults[j]));
    }
    Ref returns = text(sig.returns);
    check_status(PyDict_SetItemString(annotations.get(), "return", returns.get()));
    f->annotations = annotations.release();
    f->kwdefaults = PyDict_GET_SIZE(kwdefaults.get()) > 0 ? kwdefaults.release() : none().release();

    Ref doc;
    if (sig.doc == nullptr) {
        doc = none();
    } else if (sig.doc_starts_with_signature) {
        Ref line = format_signature(sig, f->defaults);
        doc = check(PyUnicode_FromFormat("%U\n\n%s", line.get(), sig.doc));
    } else {
        doc = text(sig.doc);
    }
    f->dict = check(PyDict_New()).release();
    check_status(PyDict_SetItemString(f->dict, "__doc__", doc.get()));
    PyObject_GC_Track(owner.get());
    return owner;
}

}  // namespace frame
