// Path operations on the cache files, and the move of shutil.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"

namespace host {

namespace paths_names {
inline frame::Name exists{"exists"};
inline frame::Name resolve{"resolve"};
inline frame::Name parent{"parent"};
inline frame::Name mkdir{"mkdir"};
inline frame::Name parents{"parents"};
inline frame::Name exist_ok{"exist_ok"};
inline frame::NameTuple mkdir_keywords{&parents, &exist_ok};
inline frame::Name unlink{"unlink"};
inline frame::Name missing_ok{"missing_ok"};
inline frame::NameTuple unlink_keywords{&missing_ok};
inline frame::Name shutil{"shutil"};
inline frame::Name move{"move"};
}  // namespace paths_names

// path.exists(), by truthiness.
inline bool path_exists(PyObject* path) {
    frame::Ref exists = frame::call_method(path, paths_names::exists);
    return frame::truthy(exists.get());
}

// path.resolve()
inline frame::Ref resolve(PyObject* path) { return frame::call_method(path, paths_names::resolve); }

// path.parent
inline frame::Ref parent(PyObject* path) { return frame::attr(path, paths_names::parent); }

// path.mkdir(parents=True, exist_ok=True)
inline void make_dirs(PyObject* path) {
    frame::call_method_kw(path, paths_names::mkdir, std::array{Py_True, Py_True}, paths_names::mkdir_keywords);
}

// path.unlink(missing_ok=True)
inline void remove_file(PyObject* path) {
    frame::call_method_kw(path, paths_names::unlink, std::array{Py_True}, paths_names::unlink_keywords);
}

// shutil.move(source, target); its result is of no use here.
inline void move_file(const frame::Namespace& ns, PyObject* source, PyObject* target) {
    frame::Ref shutil = ns.lookup(paths_names::shutil);
    frame::call_method(shutil.get(), paths_names::move, source, target);
}

}  // namespace host
