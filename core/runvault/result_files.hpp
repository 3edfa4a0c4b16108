// The store's files as the bodies meet them: paths in the host's path type, errors as
// the OSError Python's own file functions raise, the disk asked without the GIL. Below it
// lies the disk layer: path_text, directories, lookups, reading, saving, temporaries and
// access, over system_calls.
#pragma once

#include "frame/call.hpp"
#include "frame/ref.hpp"

#include <string>

namespace runvault {

// Raises the OSError of errno `error` with the text of `path` as its filename, as
// Python's own file functions (open, os.unlink, os.listdir) report a path they were given.
[[noreturn]] void raise_path_error(int error, PyObject* path);

// Runs `call` (a file-system call returning 0 or errno) without the GIL; its error is
// raised as the OSError of `path`, and what a signal handler raised meanwhile as it is.
template <class Call>
void on_disk(PyObject* path, Call&& call) {
    if (const int error = frame::without_gil(call)) raise_path_error(error, path);
}

// Whether anything is at `path` now (the disk is asked without the GIL); raises only what
// a signal handler raised meanwhile.
bool path_exists(const std::string& path);

// The same for the path of a file that a lookup by ID has just found, looked up again
// where the file system answers as if it had gone or gone stale (fs::listed_name_exists).
bool found_file_exists(const std::string& path);

// Creates the type directory root / simulation_type with every missing parent; an
// existing directory is fine. The error names the directory that failed with the text
// the caller's path gives it.
void make_type_dir(PyObject* root, PyObject* simulation_type);

// The first file of any type directory of the root whose name ends in "_<id>.json".
struct FileMatch {
    bool found = false;
    std::string type_dir;  // the names as the listings gave them
    std::string file;
};
FileMatch find_by_id(const std::string& root_path, PyObject* simulation_id, PyObject* root);

// root / type_dir / file, in the host's path type.
frame::Ref result_path(PyObject* root, const std::string& type_dir, const std::string& file);

// Replaces the file at `file_path` with `content` (bytes): readers see the old bytes or
// the new ones, never a part.
void write_result_file(PyObject* file_path, PyObject* content);

// Removes the store's stale temporaries (fs::remove_stale_temporaries) from the type
// directories that a listing with the same simulation_type filter reads: the one it
// names, or every directory in the root. Never raises for the disk.
void remove_stale_temporaries(PyObject* root, PyObject* simulation_type);

// file_path.read_bytes(), given the path's text too; nothing (an empty Ref) where the file
// is gone from its directory, deleted since the lookup found it (fs::read_file).
frame::Ref read_result_file(PyObject* file_path, const std::string& path);

// file_path.unlink(), given the path's text too: true when this call removed the file,
// false when it was gone already (ENOENT, or ESTALE and its directory no longer shows it);
// any other error is the OSError Path.unlink would raise (an ESTALE that the name, looked
// up again, still gave: fs::remove_file).
bool remove_result_file(PyObject* file_path, const std::string& path);

}  // namespace runvault
