#include "core/runvault/filesystem.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

// Older kernel headers (the wheels' toolchain) may not name them.
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#if !defined(SYS_renameat2) && defined(__x86_64__)
#define SYS_renameat2 316
#elif !defined(SYS_renameat2) && defined(__aarch64__)
#define SYS_renameat2 276
#endif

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
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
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

// ".runvault-<pid>-<seed>-<n>.tmp": no ".json" ending, so that no listing takes it for a
// result; the seed tells apart processes of one pid on machines sharing a root.
std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = std::random_device{}();
    char name[64];
    std::snprintf(name, sizeof name, ".runvault-%d-%llx-%x.tmp", static_cast<int>(getpid()), seed,
                  counter.fetch_add(1));
    return name;
}

// Whether `name` is one that temporary_name() gives, digit for digit.
bool is_temporary_name(std::string_view name) {
    constexpr std::string_view prefix = ".runvault-", suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // A run of 1 to `most` characters of a kind, then `end` (or the end of the name).
    const auto run = [&](bool hex, size_t most, char end) {
        size_t n = 0;
        while (n < name.size() && ((name[n] >= '0' && name[n] <= '9') || (hex && name[n] >= 'a' && name[n] <= 'f'))) ++n;
        if (n == 0 || n > most) return false;
        name.remove_prefix(n);
        if (end == '\0') return name.empty();
        if (name.empty() || name.front() != end) return false;
        name.remove_prefix(1);
        return true;
    };
    return run(false, 10, '-') && run(true, 16, '-') && run(true, 8, '\0');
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

// The new bytes on the disk before a name moves onto them: a crash then leaves the old
// result or the new one (XFS, unlike ext4, orders no data before a rename). A descriptor
// that cannot be synced (EINVAL) has nothing to wait for. Returns 0 or errno.
int make_durable(int fd) {
    if (fdatasync(fd) == 0 || errno == EINVAL) return 0;
    return errno;
}

// renameat2(..., RENAME_NOREPLACE) by its number: the C library's wrapper is younger
// than the oldest C library the wheels run on.
int rename_noreplace(int dir, const char* from, const char* to) {
    return syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// The earlier result at the file's name, asked by name as the in-place write's open
// would find it (links followed): whether there is one, whether that open would refuse
// to write it (EISDIR, EACCES, EROFS, ETXTBSY), and its mode. No descriptor is kept on
// it: another machine of a shared file system may replace it meanwhile (a kept
// descriptor then answers ESTALE), and an overlay would copy a lower file up only to have
// it replaced.
struct Target {
    bool exists = false;
    bool regular = false;  // a plain file, which may be written in place
    mode_t mode = 0;       // its permission bits (with set-id and sticky bits)
};

int inspect_target(int dir, const std::string& name, Target& target) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, 0) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) return errno == ENOENT ? 0 : errno;
    target.exists = true;
    target.regular = S_ISREG(st.st_mode);
    target.mode = st.st_mode & 07777;
    return 0;
}

// The last step of a replace: the complete temporary file renamed over the file's name;
// removed instead when an earlier step failed (`error`) or the rename does. Returns 0 or
// errno.
int rename_over(int dir, const std::string& temporary, const std::string& name, int error) {
    if (error == 0 && renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) error = errno;
    if (error != 0) unlinkat(dir, temporary.c_str(), 0);
    return error;
}

// Where no unnamed file can be made: a temporary file created exclusively under its
// name, then written. A writer killed meanwhile leaves it behind (a clear removes it
// once it is stale). A new result takes its name with RENAME_NOREPLACE and pays no sync;
// a result that is there, or a file system that cannot say (EINVAL, ENOSYS), gets the
// durable replace.
int write_through_named_file(int dir, const std::string& name, std::string_view content, const Target& target) {
    std::string temporary;
    Descriptor file;
    for (int attempt = 0; file.get() < 0; ++attempt) {
        temporary = temporary_name();
        file.reset(openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.get() < 0 && (errno != EEXIST || attempt == 16)) return errno;
    }
    int error = write_all(file.get(), content);
    if (error == 0 && target.exists && fchmod(file.get(), target.mode) != 0) error = errno;
    if (error == 0 && target.exists) error = make_durable(file.get());
    if (const int closed = file.close(); error == 0) error = closed;
    if (error == 0 && !target.exists) {
        error = rename_noreplace(dir, temporary.c_str(), name.c_str());
        if (error == 0) return 0;
        if (error == EEXIST || error == EINVAL || error == ENOSYS) {
            // Made meanwhile by another writer, or unknown: synced first, as a replace.
            file.reset(openat(dir, temporary.c_str(), O_RDONLY | O_CLOEXEC));
            error = file.get() < 0 ? errno : make_durable(file.get());
        }
    }
    return rename_over(dir, temporary, name, error);
}

// Gives the unnamed file behind `fd` the name `name` in `dir`: through the descriptor
// itself, which Linux allows the file's opener from 6.10 on (and before only with
// CAP_DAC_READ_SEARCH, refusing others with ENOENT), else through /proc/self/fd/N.
// Returns 0 or errno.
int link_unnamed(int fd, int dir, const std::string& name) {
    if (linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, link, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// An unnamed file (O_TMPFILE) in the directory, written; a new result is then linked
// straight to its name (a link never replaces: EEXIST when a result came meanwhile), an
// earlier one replaced: the file takes the earlier file's mode, is given its temporary
// name, synced and renamed over it. Returns 0 or errno; or nothing where the file
// system makes no such files, or where the file cannot be named (an older kernel without
// /proc), or on any other failure of the link but a taken name: the named way then runs,
// which meets and reports again any real error of the open (no permission, no directory)
// or of the link.
std::optional<int> write_through_unnamed_file(int dir, const std::string& name, std::string_view content,
                                              const Target& target) {
    Descriptor file(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file.get() < 0) return std::nullopt;
    // An error here drops the file with its descriptor: nothing was ever named.
    if (const int error = write_all(file.get(), content)) return error;
    if (target.exists && fchmod(file.get(), target.mode) != 0) return errno;

    if (!target.exists) {
        const int error = link_unnamed(file.get(), dir, name);
        if (error == 0) return file.close();
        if (error != EEXIST) return std::nullopt;
    }
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name();
        const int error = link_unnamed(file.get(), dir, temporary);
        if (error == 0) break;
        if (error != EEXIST) return std::nullopt;
        if (attempt == 16) return EEXIST;
    }
    int error = make_durable(file.get());
    if (const int closed = file.close(); error == 0) error = closed;
    return rename_over(dir, temporary, name, error);
}

// What the in-place write does: the file opened emptied, then written. Returns 0 or
// errno.
int write_in_place(int dir, const std::string& name, std::string_view content) {
    Descriptor file(openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return errno;
    const int error = write_all(file.get(), content);
    const int closed = file.close();
    return error != 0 ? error : closed;
}

}  // namespace

int write_atomically(const std::string& path, std::string_view content) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Every step below goes relative to this one descriptor, so that a directory renamed
    // or swapped for a link meanwhile cannot split them.
    const Descriptor dir(open(parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    Target target;
    if (const int error = inspect_target(dir.get(), name, target)) return error;

    std::optional<int> error = write_through_unnamed_file(dir.get(), name, content, target);
    if (!error) error = write_through_named_file(dir.get(), name, content, target);
    // The directory refuses a temporary (or its rename) but the earlier file may be
    // written: written in place, as the in-place write would be, without the atomic
    // replace.
    if ((*error == EACCES || *error == EPERM) && target.regular) return write_in_place(dir.get(), name, content);
    return *error;
}

void remove_stale_temporaries(const std::string& dir_path) {
    Descriptor opened(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() < 0) return;
    const Directory listing(fdopendir(opened.get()));
    if (!listing) return;
    opened.release();  // the listing owns it now
    const int dir = dirfd(listing.get());
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing.get())) {
        if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    const time_t stale_before = time(nullptr) - stale_temporary_age;
    for (const std::string& name : names) {
        // Links are not followed, and only regular files go: a directory or a link of
        // such a name is not the store's. A file that is gone or cannot be removed (another
        // clear was quicker, no permission) is left to whoever has it.
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_mtime < stale_before) unlinkat(dir, name.c_str(), 0);
    }
}

int remove_file(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace runvault::fs
