// Path operations of the host's path type, and the move of shutil.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

namespace host {

inline frame::NameTuple mkdir_keywords{&names::parents, &names::exist_ok};
inline frame::NameTuple unlink_keywords{&names::missing_ok};

// left / right: the path join of the host's path type.
inline frame::Ref join(PyObject* left, PyObject* right) { return frame::check(PyNumber_TrueDivide(left, right)); }

// base.joinpath(first, second): the path base / first / second, made as one path object
// instead of two (a save or a lookup would otherwise build and discard the middle one).
inline frame::Ref join(PyObject* base, PyObject* first, PyObject* second) {
    return frame::call_method(base, names::joinpath, first, second);
}

// path.exists(), by truthiness.
inline bool path_exists(PyObject* path) {
    frame::Ref exists = frame::call_method(path, names::exists);
    return frame::truthy(exists.get());
}

// path.resolve()
inline frame::Ref resolve(PyObject* path) { return frame::call_method(path, names::resolve); }

// path.parent
inline frame::Ref parent(PyObject* path) { return frame::attr(path, names::parent); }

// path.mkdir(parents=True, exist_ok=True)
inline void make_dirs(PyObject* path) {
    frame::call_method_kw(path, names::mkdir, std::array{Py_True, Py_True}, mkdir_keywords);
}

// path.unlink(missing_ok=True)
inline void remove_file(PyObject* path) {
    frame::call_method_kw(path, names::unlink, std::array{Py_True}, unlink_keywords);
}

// shutil.move(source, target); its result is of no use here.
inline void move_file(const frame::Namespace& ns, PyObject* source, PyObject* target) {
    frame::Ref shutil = ns.lookup(names::shutil);
    frame::call_method(shutil.get(), names::move, source, target);
}

}  // namespace host
