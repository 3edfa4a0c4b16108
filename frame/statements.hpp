// What Python statements do where no C API does it: run by the interpreter itself, so that
// their semantics and messages are those of the running version.
#pragma once

#include "frame/ref.hpp"

namespace frame {

// An iterator over `iterable` that yields `(first, second)` for each item, unpacked as
// `for first, second in iterable` unpacks it (with that statement's errors).
Ref unpacked_pairs(PyObject* iterable);

}  // namespace frame
