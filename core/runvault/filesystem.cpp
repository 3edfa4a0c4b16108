#include "core/runvault/filesystem.hpp"

#include "core/frame/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>

namespace runvault::fs {

using frame::check;
using frame::Ref;

std::string encode_path(PyObject* path) {
    Ref text = check(PyOS_FSPath(path));
    Ref bytes = PyBytes_Check(text.get()) ? std::move(text) : check(PyUnicode_EncodeFSDefault(text.get()));
    std::string out(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    if (out.find('\0') != std::string::npos) frame::raise(PyExc_ValueError, "embedded null byte");
    return out;
}

Ref decode_name(std::string_view name) {
    return check(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

bool encode_name(PyObject* text, std::string& out) {
    PyObject* bytes = PyUnicode_EncodeFSDefault(text);
    if (bytes == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) frame::propagate();
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int list_dir(const std::string& path, std::vector<Entry>& entries) {
    return scan_dir(path, [&](std::string_view name, unsigned char type) {
        entries.push_back(Entry{std::string(name), type});
        return false;
    });
}

bool entry_is_dir(const std::string& dir, const Entry& entry) {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) return false;
    return is_dir(dir + "/" + entry.name);
}

int read_file(const std::string& path, std::string& content) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int error = fstat(fd, &st) == 0 ? 0 : errno;
    content.clear();
    if (error == 0) {
        // One read of the announced size, then on until end of file in case it grew.
        size_t want = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
        for (;;) {
            const size_t used = content.size();
            content.resize(used + want);
            const ssize_t got = read(fd, content.data() + used, want);
            if (got < 0) {
                if (errno == EINTR) {
                    content.resize(used);
                    continue;
                }
                error = errno;
                content.resize(used);
                break;
            }
            content.resize(used + static_cast<size_t>(got));
            if (got == 0) break;
            want = content.size() < 65536 ? 65536 : content.size();
        }
    }
    close(fd);
    return error;
}

namespace {

// The parent of a path as Path.parent gives it for the purpose of mkdir -p.
std::string parent_of(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int make_dir(const std::string& path) { return mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

}  // namespace

int make_dirs(const std::string& path, std::string& failed) {
    // The common case, a type directory that exists, costs one stat.
    if (is_dir(path)) return 0;
    int error = make_dir(path);
    if (error == ENOENT) {
        const std::string parent = parent_of(path);
        if (parent == path) {
            failed = path;
            return error;
        }
        if (const int parent_error = make_dirs(parent, failed)) return parent_error;
        error = make_dir(path);
    }
    // Another error (EEXIST, but also EACCES or EROFS on an existing directory) is fine
    // when a directory stands there, whoever made it.
    if (error != 0 && !is_dir(path)) {
        failed = path;
        return error;
    }
    return 0;
}

namespace {

std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = std::random_device{}();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "/.runvault-%d-%llx-%x.tmp", static_cast<int>(getpid()), seed,
                  counter.fetch_add(1));
    return parent_of(path) + suffix;
}

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t put = write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<size_t>(put));
    }
    return 0;
}

}  // namespace

int write_atomically(const std::string& path, std::string_view content) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporary_name(path);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 16)) return errno;
    }
    int error = write_all(fd, content);
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) unlink(temporary.c_str());
    return error;
}

int remove_file(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace runvault::fs
