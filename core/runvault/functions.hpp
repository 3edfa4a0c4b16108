// The functions of korvane.core.runvault, and what their bodies share.
#pragma once

#include "core/frame/function.hpp"

#include <string>

namespace runvault {

extern const frame::Signature compute_simulation_id;
extern const frame::Signature get_simulation_file_path;
extern const frame::Signature find_simulation_file;

// Creates a type directory with every missing parent; an existing directory is fine.
void make_type_dir(PyObject* type_dir);

// The first file of any type directory of the root whose name ends in "_<id>.json".
struct FileMatch {
    bool found = false;
    std::string type_dir;  // the names as the listings gave them
    std::string file;
};
FileMatch find_by_id(const std::string& root_path, PyObject* simulation_id, PyObject* root);

// root / type_dir / file, in the host's path type.
frame::Ref result_path(PyObject* root, const std::string& type_dir, const std::string& file);

}  // namespace runvault
