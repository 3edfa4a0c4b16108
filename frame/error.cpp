/*
 * Moves errors between C++ and Python. The raise functions set the thread's Python error and then
 * throw PythonError, which carries nothing itself; at the boundary set_error_from_exception does
 * the reverse for whatever C++ exception arrives. SavedError takes the pending error out of the
 * thread state for a scope and puts it back at the end.
 */
#include "frame/error.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <new>

namespace frame {

void set_error_from_exception(const char* where) noexcept {
    try {
        // Rethrows the exception being handled to sort it by type; with none in flight, a bare
        // throw would end the process.
        throw;
    } catch (const PythonError&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        // what() is any byte string: undecodable bytes are shown as replacement characters.
        const char* what = error.what();
        PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
        if (text == nullptr) return;  // that error (MemoryError) is the one reported
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception %s: %U", where, text);
        Py_DECREF(text);
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception %s", where);
    }
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    propagate();
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyObject* message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    // When formatting fails, its own error is already set, so propagate's precondition holds
    // either way.
    if (message != nullptr) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    propagate();
}

void raise_os_error(int error, PyObject* filename) {
    // The C-API call below reads errno, so it is set immediately before; ENOENT, for example,
    // becomes FileNotFoundError.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    propagate();
}

#if PY_VERSION_HEX >= 0x030C0000
// Taking the error also clears the indicator, so cleanup code starts without one.
SavedError::SavedError() : raised_(PyErr_GetRaisedException()) {}
// Restoring replaces any error set meanwhile; if none was held, the indicator ends up clear.
SavedError::~SavedError() { PyErr_SetRaisedException(raised_); }
#else
SavedError::SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
SavedError::~SavedError() { PyErr_Restore(type_, value_, traceback_); }
#endif

}  // namespace frame
