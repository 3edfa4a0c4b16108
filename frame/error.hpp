// Python errors as C++ exceptions.
#pragma once

#include "frame/ref.hpp"

#include <initializer_list>

namespace frame {

// Thrown once a Python error is set; unwinds to the function's entry point, which
// returns NULL to the interpreter. Carries nothing: the error lives in the thread state.
struct PythonError {};

// The error indicator must already be set.
[[noreturn]] inline void propagate() { throw PythonError{}; }

// Adopt a new reference from a C-API call; NULL means the call set an error.
inline Ref check(PyObject* result) {
    if (result == nullptr) propagate();
    return Ref::steal(result);
}

// For C-API calls that return -1 on error (and anything else on success).
inline int check_status(int status) {
    if (status == -1 && PyErr_Occurred()) propagate();
    return status;
}

// Sets the Python error of the exception being handled: none for a PythonError (its error
// is set already), MemoryError for std::bad_alloc, SystemError for any other (naming the
// what() of a std::exception). Called only from at_boundary's handler.
void set_error_from_exception(const char* where) noexcept;

// The one boundary between C++ and the interpreter: runs `block` and hands back what it
// returns; a C++ exception that reaches the boundary becomes the Python error it stands
// for, and `failed` is handed back instead. Every entry point that the interpreter calls
// (a function call, `__signature__`, a module's exec) is one such block. `where` ends the
// message of an unexpected exception: "unexpected C++ exception <where>: <what()>".
template <class Result, class Block>
Result at_boundary(const char* where, Result failed, Block&& block) noexcept {
    try {
        return block();
    } catch (...) {
        set_error_from_exception(where);
        return failed;
    }
}

// Raise `type(message)` now.
[[noreturn]] void raise(PyObject* type, const char* message);

// Raise `type` with a printf-style message built by PyUnicode_FromFormat.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Raise the OSError subclass that errno `error` maps to, with the given filename object,
// the way Python's own file functions report failures.
[[noreturn]] void raise_os_error(int error, PyObject* filename);

// Whether the set error is an instance of `type`; the error stays set.
inline bool error_matches(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

// Exception types that a caller takes as an answer rather than a failure, as `except (A, B):`.
using Expected = std::initializer_list<PyObject*>;

// Whether the set error is an instance of one of `types`; the error stays set.
inline bool error_matches_any(Expected types) {
    for (PyObject* type : types) {
        if (error_matches(type)) return true;
    }
    return false;
}

// The new reference that a C-API call returned, or an empty Ref when the call failed with
// one of `expected` (the error is then cleared); any other failure is thrown. The expected
// path throws no C++ exception: some callers take it for most of their items.
inline Ref expect(PyObject* result, Expected expected) {
    if (result != nullptr) return Ref::steal(result);
    if (!error_matches_any(expected)) propagate();
    PyErr_Clear();
    return Ref();
}

// `try: block() except <type>: ...`: true when the block ran to its end, false when it
// raised `type` (the error is then cleared); any other error goes on.
template <class Block>
bool catching(PyObject* type, Block&& block) {
    try {
        block();
        return true;
    } catch (const PythonError&) {
        if (!error_matches(type)) throw;
        PyErr_Clear();
        return false;
    }
}

// Holds the current error aside while cleanup code runs, then restores it.
class SavedError {
public:
    SavedError();
    ~SavedError();
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

// `try: block() except BaseException: cleanup(); raise`, where the block's error is the one
// reported even when the cleanup fails too.
template <class Block, class Cleanup>
void cleaning_up_on_error(Block&& block, Cleanup&& cleanup) {
    try {
        block();
    } catch (const PythonError&) {
        {
            SavedError original;
            // A failed cleanup's own error is dropped; the block's comes back as it was.
            static_cast<void>(catching(PyExc_BaseException, cleanup));
        }
        throw;
    }
}

}  // namespace frame
