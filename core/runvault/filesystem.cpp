#include "core/runvault/filesystem.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

namespace runvault::fs {

std::string encode_path(PyObject* path) {
    frame::Ref text = frame::check(PyOS_FSPath(path));
    frame::Ref bytes =
        PyBytes_Check(text.get()) ? std::move(text) : frame::check(PyUnicode_EncodeFSDefault(text.get()));
    std::string out(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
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

bool SuffixScan::next() {
    for (;;) {
        if (dir_) {
            // The end of the listing and a failed read alike end this directory.
            while (const dirent* entry = readdir(dir_.get())) {
                const std::string_view name(entry->d_name);
                if (name == "." || name == ".." || !name.ends_with(suffix_)) continue;
                name_.assign(name);
                return true;
            }
            dir_.reset();
        }
        while (index_ < entries_.size() && !entry_is_dir(root_, entries_[index_])) ++index_;
        if (index_ == entries_.size()) return false;
        dir_.reset(opendir((root_ + "/" + entries_[index_++].name).c_str()));
    }
}

namespace {

// A file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes it now. Returns 0 or errno.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// read() until `size` bytes are in `buffer` or the file ends; `got` says how many came.
// Returns 0 or errno.
int read_fully(int fd, char* buffer, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return 0;
}

// What follows the part already read, up to the end of the file: in the common case one
// small read that finds the end at once. Returns 0 or errno.
int read_rest(int fd, std::string& rest) {
    char probe[4096];
    size_t got;
    if (const int error = read_fully(fd, probe, sizeof probe, got)) return error;
    rest.assign(probe, got);
    if (got < sizeof probe) return 0;
    // The file grew since it was measured: on until its end.
    for (size_t chunk = 65536;; chunk = rest.size()) {
        const size_t used = rest.size();
        rest.resize(used + chunk);
        const int error = read_fully(fd, rest.data() + used, chunk, got);
        rest.resize(used + got);
        if (error != 0) return error;
        if (got < chunk) return 0;
    }
}

}  // namespace

int read_file(const std::string& path, frame::Ref& content) {
    Descriptor file;
    struct stat st;
    int error;
    {
        frame::WithoutGil unlocked;
        file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        error = file.get() < 0 ? errno : fstat(file.get(), &st) == 0 ? 0 : errno;
    }
    if (error != 0) return error;

    // The bytes object of the announced size is filled without the GIL while nothing but
    // this call knows it. Size 0 gives the shared empty object, which is never written.
    const size_t announced = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    frame::Ref bytes = frame::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(announced)));
    char* const buffer = announced > 0 ? PyBytes_AsString(bytes.get()) : nullptr;
    size_t got = 0;
    std::string rest;
    {
        frame::WithoutGil unlocked;
        error = read_fully(file.get(), buffer, announced, got);
        if (error == 0 && got == announced) error = read_rest(file.get(), rest);
        file.reset();
    }
    if (error != 0) return error;
    if (got == announced && rest.empty()) {
        content = std::move(bytes);
        return 0;
    }
    // The file shrank or grew while it was read: what it gave, in an object of that size.
    const size_t size = got + rest.size();
    content = frame::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (size > 0) {
        char* const out = PyBytes_AsString(content.get());
        if (got > 0) std::memcpy(out, buffer, got);
        if (!rest.empty()) std::memcpy(out + got, rest.data(), rest.size());
    }
    return 0;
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

// The last step of a replace: the complete temporary file renamed over `path`; removed
// instead when an earlier step failed (`error`) or the rename does. Returns 0 or errno.
int rename_over(const std::string& temporary, const std::string& path, int error) {
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) unlink(temporary.c_str());
    return error;
}

// Where no unnamed file can be made: a temporary file created exclusively under its
// name, then written. A writer killed meanwhile leaves it behind.
int write_through_named_file(const std::string& path, std::string_view content) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporary_name(path);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 16)) return errno;
    }
    int error = write_all(fd, content);
    if (close(fd) != 0 && error == 0) error = errno;
    return rename_over(temporary, path, error);
}

// Gives the unnamed file behind `fd` the name `path`: through the descriptor itself,
// which Linux allows the file's opener from 6.10 on (and before only with
// CAP_DAC_READ_SEARCH, refusing others with ENOENT), else through /proc/self/fd/N.
// Returns 0 or errno.
int link_unnamed(int fd, const std::string& path) {
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// An unnamed file (O_TMPFILE) in the directory, written, then given its temporary name.
// Returns 0 or errno; or nothing where the file system makes no such files, or where the
// file cannot be named (an older kernel without /proc), or on any other failure of the
// link but a taken name: the named way then runs, which meets and reports again any real
// error of the open (no permission, no directory) or of the link.
std::optional<int> write_through_unnamed_file(const std::string& path, std::string_view content) {
    Descriptor file(open(parent_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file.get() < 0) return std::nullopt;
    // An error here drops the file with its descriptor: nothing was ever named.
    if (const int error = write_all(file.get(), content)) return error;

    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name(path);
        const int error = link_unnamed(file.get(), temporary);
        if (error == 0) break;
        if (error != EEXIST) return std::nullopt;
        if (attempt == 16) return EEXIST;
    }
    return rename_over(temporary, path, file.close());
}

}  // namespace

int write_atomically(const std::string& path, std::string_view content) {
    if (const std::optional<int> error = write_through_unnamed_file(path, content)) return *error;
    return write_through_named_file(path, content);
}

int remove_file(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace runvault::fs
