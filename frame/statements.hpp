// What Python statements do where no C API does it: run by the interpreter itself, so that
// their semantics and messages are those of the running version.
#pragma once

#include "frame/ref.hpp"

#include <string>

namespace frame {

// Runs `statement`, the Python source of one statement of a module's import steps, as
// that module's own code runs: its dict is the globals and the locals, so what the
// statement binds lands there, and what it raises is what the running interpreter raises
// for it (an ImportError with its name, path and message).
void run_in_module(PyObject* module, const std::string& statement);

// An iterator over `iterable` that yields `(first, second)` for each item, unpacked as
// `for first, second in iterable` unpacks it (with that statement's errors).
Ref unpacked_pairs(PyObject* iterable);

}  // namespace frame
