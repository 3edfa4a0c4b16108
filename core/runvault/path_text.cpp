/*
 * Turns Python paths and names into file-system bytes and back through Python's own codec, and
 * splits path text without asking the disk.
 */
#include "core/runvault/path_text.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"

namespace runvault::fs {

std::string encode_path(PyObject* path) {
    frame::Ref text = frame::check(PyOS_FSPath(path));
    frame::Ref bytes =
        PyBytes_Check(text.get()) ? std::move(text) : frame::check(PyUnicode_EncodeFSDefault(text.get()));
    std::string out(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    // Callers pass c_str() to system calls, which would stop at the NUL and reach another, shorter
    // path.
    if (out.find('\0') != std::string::npos) frame::raise(PyExc_ValueError, "embedded null byte");
    return out;
}

frame::Ref decode_name(std::string_view name) {
    return frame::check(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

bool encode_name(PyObject* text, std::string& out) {
    frame::Ref bytes = frame::expect(PyUnicode_EncodeFSDefault(text), {PyExc_UnicodeEncodeError});
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

std::string parent_of(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // For "a/b/" end is 3, so the search from index 2 finds the slash at 1 and gives "a". For an
    // empty path end - 1 wraps to npos, a valid start, and "." results.
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The view points into path, which must outlive it.
std::string_view file_name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

}  // namespace runvault::fs
