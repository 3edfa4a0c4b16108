// Calling Python from body code: every helper returns an owning Ref or throws PythonError.
#pragma once

#include "frame/error.hpp"
#include "frame/names.hpp"
#include "frame/namespace.hpp"

#include <array>
#include <string_view>
#include <type_traits>

namespace frame {

// callable(args...), all positional.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
    // One spare slot in front lets the callee prepend `self` without copying.
    std::array<PyObject*, sizeof...(Args) + 1> slots{nullptr, args...};
    return check(
        PyObject_Vectorcall(callable, slots.data() + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(positional..., **keywords): `args` holds the positional values followed by
// one value per name of `keywords`.
template <size_t N>
Ref call_kw(PyObject* callable, const std::array<PyObject*, N>& args, const NameTuple& keywords) {
    const size_t positional = N - static_cast<size_t>(keywords.size());
    return check(PyObject_Vectorcall(callable, args.data(), positional, keywords.get()));
}

// obj.name(args...)
template <class... Args>
Ref call_method(PyObject* obj, const Name& name, Args... args) {
    std::array<PyObject*, sizeof...(Args) + 1> slots{obj, args...};
    return check(PyObject_VectorcallMethod(name.get(), slots.data(),
                                           (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(positional..., **keywords), the values laid out as for call_kw.
template <size_t N>
Ref call_method_kw(PyObject* obj, const Name& name, const std::array<PyObject*, N>& args, const NameTuple& keywords) {
    std::array<PyObject*, N + 1> slots{};
    slots[0] = obj;
    for (size_t i = 0; i < N; ++i) slots[i + 1] = args[i];
    const size_t positional = N + 1 - static_cast<size_t>(keywords.size());
    return check(PyObject_VectorcallMethod(name.get(), slots.data(), positional, keywords.get()));
}

// The object bound to a global name, looked up for one call.
class Global {
public:
    explicit Global(Ref object) noexcept : object_(std::move(object)) {}

    // object(args...)
    template <class... Args>
    Ref operator()(Args... args) const {
        return call(object_.get(), args...);
    }

    // object(positional..., **keywords), the values laid out as for call_kw.
    template <size_t N>
    Ref by_keyword(const std::array<PyObject*, N>& args, const NameTuple& keywords) const {
        return call_kw(object_.get(), args, keywords);
    }

private:
    Ref object_;
};

// `global(ns, name)(args...)` calls the function bound to `name` in the module now, as
// Python's `name(args...)` does: the name is looked up first, then the arguments are
// evaluated (C++ sequences the called expression before its arguments). How the bodies
// call a sibling function of their module, which a caller may have replaced.
inline Global global(const Namespace& ns, const Name& name) { return Global(ns.lookup(name)); }

// callable(*tuple)
inline Ref call_star(PyObject* callable, PyObject* tuple) { return check(PyObject_Call(callable, tuple, nullptr)); }

inline Ref attr(PyObject* obj, const Name& name) { return check(PyObject_GetAttr(obj, name.get())); }

inline void set_attr(PyObject* obj, const Name& name, PyObject* value) {
    check_status(PyObject_SetAttr(obj, name.get(), value));
}

inline bool truthy(PyObject* obj) { return check_status(PyObject_IsTrue(obj)) == 1; }

// str(obj)
inline Ref str(PyObject* obj) { return check(PyObject_Str(obj)); }

inline Ref text(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

inline Ref none() { return Ref::borrow(Py_None); }

inline Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// The next item of an iterator, or an empty Ref when it is exhausted.
inline Ref next(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) propagate();
    return Ref::steal(item);
}

inline Ref iterate(PyObject* iterable) { return check(PyObject_GetIter(iterable)); }

inline Ref new_list() { return check(PyList_New(0)); }

inline void append(PyObject* list, PyObject* item) { check_status(PyList_Append(list, item)); }

namespace call_names {
FRAME_NAME(extend);
}  // namespace call_names

// list.extend(items); on anything but an exact list, its own extend().
inline void extend(PyObject* list, PyObject* items) {
    if (PyList_CheckExact(list)) {
        check(PySequence_InPlaceConcat(list, items));  // `list += items`, which is extend()
        return;
    }
    call_method(list, call_names::extend, items);
}

// Runs the interpreter's code for a while without the GIL (disk I/O). The thread knows
// its innermost such scope, so that code inside it can take the GIL back for a moment
// (GilAgain).
class WithoutGil {
public:
    WithoutGil() noexcept : outer_(innermost_), state_(PyEval_SaveThread()) { innermost_ = this; }
    ~WithoutGil() {
        PyEval_RestoreThread(state_);
        innermost_ = outer_;
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    friend class GilAgain;
    static inline thread_local WithoutGil* innermost_ = nullptr;
    WithoutGil* outer_;
    PyThreadState* state_;
};

// The GIL for as long as it lives, in code that may run inside a WithoutGil scope of this
// thread (which it then interrupts) or with the GIL held (where it does nothing). Code
// under it may enter WithoutGil scopes of its own.
class GilAgain {
public:
    GilAgain() noexcept : scope_(WithoutGil::innermost_) {
        if (scope_ == nullptr) return;
        PyEval_RestoreThread(scope_->state_);
        WithoutGil::innermost_ = nullptr;
    }
    ~GilAgain() {
        if (scope_ == nullptr) return;
        WithoutGil::innermost_ = scope_;
        scope_->state_ = PyEval_SaveThread();
    }
    GilAgain(const GilAgain&) = delete;
    GilAgain& operator=(const GilAgain&) = delete;

private:
    WithoutGil* scope_;
};

// PEP 475, for a system call that answered EINTR in code with or without the GIL: the
// signal handlers run (PyErr_CheckSignals, with the GIL taken back where it was given up).
// True when the call may be made again; false when a handler raised, or had raised at an
// earlier call (its exception is then set, for the GIL-holding caller to raise).
inline bool signal_handlers_returned() {
    const GilAgain gil;
    return PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0;
}

// `work()` without the GIL, what it returns handed back; an exception that a signal handler
// raised meanwhile is raised once the GIL is back.
template <class Work>
auto without_gil(Work&& work) {
    if constexpr (std::is_void_v<decltype(work())>) {
        {
            const WithoutGil unlocked;
            work();
        }
        if (PyErr_Occurred()) propagate();
    } else {
        auto result = [&] {
            const WithoutGil unlocked;
            return work();
        }();
        if (PyErr_Occurred()) propagate();
        return result;
    }
}

}  // namespace frame
