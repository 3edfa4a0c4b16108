#include "frame/error.hpp"

#include <cerrno>
#include <cstdarg>

namespace frame {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    propagate();
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyObject* message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (message != nullptr) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    propagate();
}

void raise_os_error(int error, PyObject* filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    propagate();
}

#if PY_VERSION_HEX >= 0x030C0000
SavedError::SavedError() : raised_(PyErr_GetRaisedException()) {}
SavedError::~SavedError() { PyErr_SetRaisedException(raised_); }
#else
SavedError::SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
SavedError::~SavedError() { PyErr_Restore(type_, value_, traceback_); }
#endif

}  // namespace frame
