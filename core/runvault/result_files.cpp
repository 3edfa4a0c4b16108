#include "core/runvault/result_files.hpp"

#include "core/runvault/directories.hpp"
#include "core/runvault/lookups.hpp"
#include "core/runvault/path_text.hpp"
#include "core/runvault/reading.hpp"
#include "core/runvault/saving.hpp"
#include "core/runvault/temporaries.hpp"
#include "frame/error.hpp"
#include "host/paths.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

namespace runvault {

namespace {

// What a lookup by ID compares: whether a name, decoded as Python decodes file names,
// ends in "_<id>.json" character for character. The scan without the GIL keeps only the
// names whose bytes end in the text's trailing ASCII characters (every file-system
// encoding writes these as themselves and decodes them from nothing else); each of those
// is then decoded and compared. In UTF-8 a name kept for an all-ASCII text, as an ID is,
// always reads as ending in it; the comparison decides for an ID with other characters,
// and in encodings such as Big5, GBK or Shift JIS, which can take the "_" into a
// character of their own.
class IdSuffix {
public:
    explicit IdSuffix(PyObject* simulation_id) : text_(frame::check(PyUnicode_FromFormat("_%U.json", simulation_id))) {
        // No name decodes to a text the file system cannot spell (a surrogate outside
        // the escapes of undecodable bytes); the root is still listed.
        std::string encoded;
        spellable_ = fs::encode_name(text_.get(), encoded);
        Py_ssize_t start = PyUnicode_GetLength(text_.get());
        while (start > 0 && PyUnicode_ReadChar(text_.get(), start - 1) < 128) --start;
        for (Py_ssize_t i = start; i < PyUnicode_GetLength(text_.get()); ++i) {
            ascii_tail_.push_back(static_cast<char>(PyUnicode_ReadChar(text_.get(), i)));
        }
    }

    bool spellable() const { return spellable_; }
    const std::string& ascii_tail() const { return ascii_tail_; }

    // Whether the name from a listing, decoded, ends in the text.
    bool matches(const std::string& name) const {
        frame::Ref decoded = fs::decode_name(name);
        return frame::check_status(PyUnicode_Tailmatch(decoded.get(), text_.get(), 0, PY_SSIZE_T_MAX, 1)) == 1;
    }

private:
    frame::Ref text_;
    bool spellable_ = false;
    std::string ascii_tail_;
};

// The bytes of a bytes-like object, held for as long as the view lives.
class BytesView {
public:
    explicit BytesView(PyObject* data) { frame::check_status(PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE)); }
    ~BytesView() { PyBuffer_Release(&view_); }
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;
    std::string_view bytes() const { return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)}; }

private:
    Py_buffer view_{};
};

}  // namespace

void raise_path_error(int error, PyObject* path) {
    frame::Ref filename = frame::str(path);
    frame::raise_os_error(error, filename.get());
}

bool path_exists(const std::string& path) {
    return frame::without_gil([&] { return fs::exists(path); });
}

bool found_file_exists(const std::string& path) {
    return frame::without_gil([&] { return fs::listed_name_exists(path); });
}

void make_type_dir(PyObject* root, PyObject* simulation_type) {
    // The directory's text comes from the root's, which the path object already holds.
    const std::string path = fs::child_path(fs::encode_path(root), fs::encode_path(simulation_type));
    std::string failed;
    const int error = frame::without_gil([&] { return fs::make_dirs(path, failed); });
    if (error == 0) return;
    // The directory that failed is the type directory or one of its parents: named by
    // the caller's text, never by its bytes decoded again (which may read otherwise).
    frame::Ref directory = host::join(root, simulation_type);
    while (fs::encode_path(directory.get()) != failed) {
        frame::Ref parent = host::parent(directory.get());
        if (fs::encode_path(parent.get()) == fs::encode_path(directory.get())) {
            directory = fs::decode_name(failed);
            break;
        }
        directory = std::move(parent);
    }
    frame::Ref filename = frame::str(directory.get());
    frame::raise_os_error(error, filename.get());
}

FileMatch find_by_id(const std::string& root_path, PyObject* simulation_id, PyObject* root) {
    const IdSuffix suffix(simulation_id);
    fs::SuffixScan scan(root_path, suffix.ascii_tail());
    bool root_exists = false;
    const int root_error = frame::without_gil([&] {
        root_exists = fs::exists(root_path);
        return root_exists ? scan.list_root() : 0;
    });
    if (root_error != 0) raise_path_error(root_error, root);
    if (!root_exists || !suffix.spellable()) return {};
    while (frame::without_gil([&] { return scan.next(); })) {
        if (suffix.matches(scan.name())) return FileMatch{true, scan.type_dir(), scan.name()};
    }
    return {};
}

frame::Ref result_path(PyObject* root, const std::string& type_dir, const std::string& file) {
    frame::Ref type_name = fs::decode_name(type_dir);
    frame::Ref file_name = fs::decode_name(file);
    return host::join(root, type_name.get(), file_name.get());
}

void write_result_file(PyObject* file_path, PyObject* content) {
    BytesView data(content);
    const std::string path = fs::encode_path(file_path);
    on_disk(file_path, [&] { return fs::write_atomically(path, data.bytes()); });
}

void remove_stale_temporaries(PyObject* root, PyObject* simulation_type) {
    const std::string root_path = fs::encode_path(root);
    std::string type;
    // A filter that the file system cannot spell, or that leads out of the root, names no
    // type directory.
    if (simulation_type != Py_None &&
        (!fs::encode_name(simulation_type, type) ||
         type.find_first_of(std::string_view("/\0", 2)) != std::string::npos || type == "..")) {
        return;
    }
    frame::without_gil([&] {
        if (simulation_type != Py_None) {
            fs::remove_stale_temporaries(fs::child_path(root_path, type));
            return;
        }
        std::vector<fs::Entry> entries;
        if (fs::list_dir(root_path, entries) != 0) return;
        for (const fs::Entry& entry : entries) {
            if (!fs::entry_is_dir(root_path, entry)) continue;
            fs::remove_stale_temporaries(root_path + "/" + entry.name);
            // Between two type directories, the signal handlers run.
            if (!frame::signal_handlers_returned()) return;
        }
    });
}

frame::Ref read_result_file(PyObject* file_path, const std::string& path) {
    frame::Ref content;
    const int error = fs::read_file(path, content);
    if (error == fs::file_gone) return {};
    if (error != 0) raise_path_error(error, file_path);
    return content;
}

bool remove_result_file(PyObject* file_path, const std::string& path) {
    const int error = frame::without_gil([&] { return fs::remove_file(path); });
    // Gone already: another process removed it after the existence test. The caller's
    // aim is met, but not by this call.
    if (error == ENOENT) return false;
    if (error != 0) raise_path_error(error, file_path);
    return true;
}

}  // namespace runvault
