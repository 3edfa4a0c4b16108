// Paths as the store hands them between Python and the file system: Python's text and the
// bytes that name a file on disk, and the parts of a path's text.
#pragma once

// Python.h first, before any system header, as it asks.
#include "frame/ref.hpp"

#include <string>
#include <string_view>

namespace runvault::fs {

// os.fsencode(os.fspath(path)): ValueError for an embedded NUL, as the os functions say.
std::string encode_path(PyObject* path);

// A name from a directory listing as Python decodes it (file-system encoding,
// surrogateescape).
frame::Ref decode_name(std::string_view name);

// The bytes `text` stands for on disk, or false when it cannot be encoded (such a name can
// never appear in a listing).
bool encode_name(PyObject* text, std::string& out);

// The text of `directory / name` for a name without a separator, as the path type joins
// them: "" and "." leave the directory itself.
inline std::string child_path(const std::string& directory, const std::string& name) {
    return name.empty() || name == "." ? directory : directory + "/" + name;
}

// The parent of a path as Path.parent gives it, for the purpose of mkdir -p and of the
// directory a file's name is looked up in.
std::string parent_of(const std::string& path);

// The last component of a file's path (which ends in no slash).
std::string_view file_name_of(const std::string& path);

}  // namespace runvault::fs
