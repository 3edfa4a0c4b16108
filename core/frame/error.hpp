// Python errors as C++ exceptions.
#pragma once

#include "core/frame/ref.hpp"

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

// Raise `type(message)` now.
[[noreturn]] void raise(PyObject* type, const char* message);

// Raise `type` with a printf-style message built by PyUnicode_FromFormat.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Raise the OSError subclass that errno `error` maps to, with the given filename object,
// the way Python's own file functions report failures.
[[noreturn]] void raise_os_error(int error, PyObject* filename);

// Whether the set error is an instance of `type`; the error stays set.
inline bool error_matches(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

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

}  // namespace frame
