#include "core/runvault/filesystem.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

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
    return sys.fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0;
}

namespace {

// One of the pauses of lookup_pauses_ms: false where a signal handler raised meanwhile.
bool pause_for(int milliseconds) {
    const struct timespec pause = {0, milliseconds * 1000000L};
    return sys.nanosleep(&pause, nullptr) == 0;
}

// The parent of a path as Path.parent gives it for the purpose of mkdir -p.
std::string parent_of(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The last component of a file's path (which ends in no slash).
std::string_view file_name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// Whether a listing of the name's directory, made now, shows the name.
bool still_listed(const std::string& path) {
    const std::string_view name = file_name_of(path);
    bool listed = false;
    scan_dir(parent_of(path), [&](std::string_view entry, unsigned char) { return listed = entry == name; });
    return listed;
}

// `look` (0 or an errno) made again after each pause while it answers ESTALE or, with
// `gone_too`, ENOENT, and the name is still listed; the last answer, or ENOENT where the
// directory no longer shows the name (it is gone, whatever the stale handle said).
template <class Look>
int looked_up_again(const std::string& path, bool gone_too, Look&& look) {
    int error = look();
    for (const int milliseconds : lookup_pauses_ms) {
        if (error != ESTALE && !(gone_too && error == ENOENT)) break;
        if (!pause_for(milliseconds)) break;
        if (!still_listed(path)) return ENOENT;
        error = look();
    }
    return error;
}

}  // namespace

bool look_up_again(const std::string& path, int milliseconds) { return pause_for(milliseconds) && still_listed(path); }

bool listed_name_exists(const std::string& path) {
    struct stat st;
    return looked_up_again(path, true, [&] { return sys.fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 ? 0 : errno; }) ==
           0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return sys.fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

Directory open_listing(const std::string& path) {
    const int fd = sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    Directory listing(sys.fdopendir(fd));
    if (!listing) {
        const int error = errno;
        sys.close(fd);
        errno = error;
    }
    return listing;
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
            while (const dirent* entry = sys.readdir(dir_.get())) {
                const std::string_view name(entry->d_name);
                if (name == "." || name == ".." || !name.ends_with(suffix_)) continue;
                name_.assign(name);
                return true;
            }
            dir_.reset();
            if (!frame::signal_handlers_returned()) return false;
        }
        while (index_ < entries_.size() && !entry_is_dir(root_, entries_[index_])) ++index_;
        if (index_ == entries_.size()) return false;
        dir_ = open_listing(root_ + "/" + entries_[index_++].name);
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
        if (fd_ >= 0) sys.close(fd_);
        fd_ = fd;
    }
    // Closes it now. Returns 0 or errno.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return sys.close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// read() until `size` bytes are in `buffer` or the file ends; `got` says how many came.
// Returns 0 or errno.
int read_fully(int fd, char* buffer, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = sys.read(fd, buffer + got, size - got);
        if (n < 0) return errno;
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

namespace {

// One try of read_file.
int read_once(const std::string& path, frame::Ref& content) {
    Descriptor file;
    struct stat st;
    const int error = frame::without_gil([&] {
        file.reset(sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0));
        if (file.get() < 0) return errno;
        // Only a hint: where it fails (a FUSE file system that forgot the file behind an
        // open descriptor, as Python's own open tolerates), the file is read to its end.
        if (sys.fstatat(file.get(), "", &st, AT_EMPTY_PATH) != 0) st.st_size = 0;
        return 0;
    });
    if (error != 0) return error;

    // The bytes object of the announced size is filled without the GIL while nothing but
    // this call knows it. Size 0 gives the shared empty object, which is never written.
    const size_t announced = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    frame::Ref bytes = frame::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(announced)));
    char* const buffer = announced > 0 ? PyBytes_AsString(bytes.get()) : nullptr;
    size_t got = 0;
    std::string rest;
    if (const int read_error = frame::without_gil([&] {
            int failed = read_fully(file.get(), buffer, announced, got);
            if (failed == 0 && got == announced) failed = read_rest(file.get(), rest);
            file.reset();
            return failed;
        })) {
        return read_error;
    }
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

}  // namespace

int read_file(const std::string& path, frame::Ref& content) {
    int error = read_once(path, content);
    for (const int milliseconds : lookup_pauses_ms) {
        if (error != ENOENT && error != ESTALE) break;
        if (!frame::without_gil([&] { return look_up_again(path, milliseconds); })) break;
        error = read_once(path, content);
    }
    return error;
}

namespace {

int make_dir(const std::string& path) { return sys.mkdirat(AT_FDCWD, path.c_str(), 0777) == 0 ? 0 : errno; }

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
        while (n < name.size() && ((name[n] >= '0' && name[n] <= '9') || (hex && name[n] >= 'a' && name[n] <= 'f')))
            ++n;
        if (n == 0 || n > most) return false;
        name.remove_prefix(n);
        if (end == '\0') return name.empty();
        if (name.empty() || name.front() != end) return false;
        name.remove_prefix(1);
        return true;
    };
    return run(false, 10, '-') && run(true, 16, '-') && run(true, 8, '\0');
}

// ---- the save --------------------------------------------------------------------------

// Writes the content whole. Returns 0 or errno: EINTR once a signal handler raised, unless
// `finish`, where a write stopped halfway would leave part of a result at its name (the
// in-place way): there every interrupted write is made again, and the handler's
// exception waits until the content is written.
int write_all(int fd, std::string_view content, bool finish) {
    while (!content.empty()) {
        const ssize_t put = sys.write(fd, content.data(), content.size());
        if (put < 0 && errno == EINTR && finish) continue;
        if (put < 0) return errno;
        content.remove_prefix(static_cast<size_t>(put));
    }
    return 0;
}

// The earlier result at the file's name, asked by name as the in-place write's open would
// find it (links followed). No descriptor is kept on it: another machine of a shared file
// system may replace it meanwhile (a kept descriptor then answers ESTALE), and an overlay
// would copy a lower file up only to have it replaced.
struct Earlier {
    bool exists = false;
    bool regular = false;  // a plain file, which may be written in place
    mode_t mode = 0;       // its permission bits (with set-id and sticky bits)
    uid_t owner = 0;
    gid_t group = 0;
};

bool in_group(gid_t group) {
    if (group == sys.getegid()) return true;
    const int count = sys.getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = sys.getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == group) return true;
    }
    return false;
}

// 0 where the in-place write's open would write the file, else the errno it would meet.
// faccessat answers. Where it cannot (EPERM or ENOSYS: a seccomp policy of a container
// runtime that does not know faccessat2, which the C library asks first, and then gives
// up), the file's mode and the caller's ids decide, and where they refuse, the open itself
// does (it also knows capabilities and ACLs), its descriptor closed at once.
int may_write(int dir, const std::string& name, const struct stat& st) {
    if (sys.faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0) return 0;
    if (errno != EPERM && errno != ENOSYS) return errno;
    const mode_t bit = st.st_uid == sys.geteuid() ? S_IWUSR : in_group(st.st_gid) ? S_IWGRP : S_IWOTH;
    if ((st.st_mode & bit) != 0) return 0;
    const int fd = sys.openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    sys.close(fd);
    return 0;
}

// What is at the file's name: nothing, a file the caller may write (`earlier`), or the
// error the in-place write would meet (EISDIR, EACCES, EROFS, ETXTBSY ...). Returns 0 or
// that errno.
int look_at_earlier(int dir, const std::string& name, Earlier& earlier) {
    struct stat st;
    if (sys.fstatat(dir, name.c_str(), &st, 0) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (const int error = may_write(dir, name, st)) return error == ENOENT ? 0 : error;
    earlier = Earlier{true, S_ISREG(st.st_mode), st.st_mode & 07777, st.st_uid, st.st_gid};
    return 0;
}

// Whether a rename over the earlier file is refused before it is tried: in a sticky
// directory (a shared, world-writable one) only the owner of the file or of the
// directory may replace it. Where the directory cannot be examined, the rename will say.
bool replace_refused(int dir, const Earlier& earlier) {
    const uid_t caller = sys.geteuid();
    if (earlier.owner == caller) return false;
    struct stat st;
    return sys.fstatat(dir, "", &st, AT_EMPTY_PATH) == 0 && (st.st_mode & S_ISVTX) != 0 && st.st_uid != caller;
}

// The mode a new file is created with: a replace's is private until it takes the earlier
// file's; a new result's is the one the in-place write's open would give it (umask,
// default ACL).
mode_t creation_mode(const Earlier& earlier) { return earlier.exists ? 0600 : 0666; }

// Gives a new file, before its first byte, what the in-place write keeps of the earlier
// one: the owner and group where the writer may set them (a privileged writer both, a
// member of the earlier group that group), then the mode, after the owner, whose change
// clears set-id bits. EPERM or EINVAL (an id the user namespace does not map) means the
// writer may not. A new result keeps what its open gave it. Returns 0 or errno.
int take_over(int fd, const Earlier& earlier) {
    if (!earlier.exists) return 0;
    struct stat st;
    if (sys.fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) return errno;
    const uid_t owner = st.st_uid == earlier.owner ? static_cast<uid_t>(-1) : earlier.owner;
    const gid_t group = st.st_gid == earlier.group ? static_cast<gid_t>(-1) : earlier.group;
    const auto may_not = [](int error) { return error == EPERM || error == EINVAL; };
    if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) && sys.fchown(fd, owner, group) != 0) {
        if (!may_not(errno)) return errno;
        if (owner != static_cast<uid_t>(-1) && group != static_cast<gid_t>(-1) &&
            sys.fchown(fd, static_cast<uid_t>(-1), group) != 0 && !may_not(errno)) {
            return errno;
        }
    }
    return sys.fchmod(fd, earlier.mode) == 0 ? 0 : errno;
}

// The content written whole (`finish`: see write_all) and on the disk: only then may the
// file take a name. A descriptor that cannot be synced (EINVAL) has nothing to wait for.
// Returns 0 or errno.
int write_durably(int fd, std::string_view content, bool finish = false) {
    if (const int error = write_all(fd, content, finish)) return error;
    return sys.fdatasync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

// How one way of writing ended.
enum class Outcome {
    saved,        // the file's name holds the new bytes
    failed,       // `error`; the earlier file is untouched and no temporary is left
    unavailable,  // this way cannot be taken here (no unnamed file could be made or named)
    refused,      // the directory refused a temporary or a rename over the earlier file
};

struct Attempt {
    Outcome outcome;
    int error = 0;
};

constexpr Attempt saved{Outcome::saved};
constexpr Attempt unavailable{Outcome::unavailable};
// Where a step of a way that may be unavailable fails: the next way is tried, but not
// after a signal handler raised (EINTR), which ends the save at once.
Attempt unavailable_unless_interrupted(int error) {
    return error == EINTR ? Attempt{Outcome::failed, error} : unavailable;
}
Attempt failed(int error) { return {Outcome::failed, error}; }
// An error of a step that the directory's permissions (or a sticky bit) can refuse.
Attempt refused_or_failed(int error) {
    return {error == EACCES || error == EPERM ? Outcome::refused : Outcome::failed, error};
}

// The last step of a replace: the complete, synced file renamed from its temporary name
// over the file's name; the temporary removed instead where a step before (`error`) or the
// rename fails.
Attempt rename_over(int dir, const std::string& temporary, const std::string& name, int error) {
    if (error == 0 && sys.renameat(dir, temporary.c_str(), dir, name.c_str()) == 0) return saved;
    if (error == 0) error = errno;
    sys.unlinkat(dir, temporary.c_str(), 0);
    return refused_or_failed(error);
}

// Gives the unnamed file behind `fd` the name `name` in `dir`: through the descriptor
// itself, which Linux allows the file's opener from 6.10 on (and before only with
// CAP_DAC_READ_SEARCH, refusing others with ENOENT), else through /proc/self/fd/N.
// Returns 0 or errno.
int link_unnamed(int fd, int dir, const std::string& name) {
    if (sys.linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return sys.linkat(AT_FDCWD, link, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The first way: an unnamed file (O_TMPFILE), written and synced, then linked straight to
// the file's name (a link never replaces: EEXIST where a result came meanwhile, which is
// then replaced as an earlier one is) or, over an earlier file, to a temporary name and
// renamed over it. Unavailable where the file system makes no such files, or where the
// file cannot be named (no /proc on a kernel before 6.10) or its link fails otherwise: the
// named way then meets and reports again any real error (no permission, no space).
Attempt write_unnamed(int dir, const std::string& name, std::string_view content, const Earlier& earlier) {
    Descriptor file(sys.openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode(earlier)));
    if (file.get() < 0) return unavailable_unless_interrupted(errno);
    // Until it is named, an error drops the file with its descriptor.
    if (const int error = take_over(file.get(), earlier)) return failed(error);
    if (const int error = write_durably(file.get(), content)) return failed(error);
    if (!earlier.exists) {
        const int error = link_unnamed(file.get(), dir, name);
        // Named, its bytes on the disk: saved, whatever the close answers.
        if (error == 0) return saved;
        if (error != EEXIST) return unavailable_unless_interrupted(error);
    }
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name();
        const int error = link_unnamed(file.get(), dir, temporary);
        if (error == 0) break;
        if (error != EEXIST) return unavailable_unless_interrupted(error);
        if (attempt == 16) return failed(EEXIST);
    }
    return rename_over(dir, temporary, name, file.close());
}

// The second way, where no unnamed file can be made: a temporary created exclusively
// under its name (a writer killed meanwhile leaves it behind; a clear removes it once it
// is stale), written and synced, then renamed over the file's name, which replaces a
// result that came meanwhile as the first way does.
Attempt write_named(int dir, const std::string& name, std::string_view content, const Earlier& earlier) {
    std::string temporary;
    Descriptor file;
    for (int attempt = 0; file.get() < 0; ++attempt) {
        temporary = temporary_name();
        file.reset(sys.openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode(earlier)));
        if (file.get() < 0 && (errno != EEXIST || attempt == 16)) return refused_or_failed(errno);
    }
    int error = take_over(file.get(), earlier);
    if (error == 0) error = write_durably(file.get(), content);
    if (const int closed = file.close(); error == 0) error = closed;
    return rename_over(dir, temporary, name, error);
}

// The third way, where the directory refuses the others: what the in-place write does,
// the file opened emptied and written (and synced, as every save is). Once it is emptied,
// a signal does not stop the write halfway.
Attempt write_in_place(int dir, const std::string& name, std::string_view content) {
    Descriptor file(sys.openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0));
    if (file.get() < 0) return failed(errno);
    int error = write_durably(file.get(), content, true);
    if (const int closed = file.close(); error == 0) error = closed;
    return error == 0 ? saved : failed(error);
}

}  // namespace

int write_atomically(const std::string& path, std::string_view content) {
    const std::string name(file_name_of(path));
    // Every step below goes relative to this one descriptor, so that a directory renamed
    // or swapped for a link meanwhile cannot split them.
    const Descriptor dir(sys.openat(AT_FDCWD, parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir.get() < 0) return errno;
    Earlier earlier;
    if (const int error = look_at_earlier(dir.get(), name, earlier)) return error;

    // The ways, in the order they are tried: an unnamed file, else a named temporary, and
    // in place where the directory refuses them but the earlier file may be written,
    // at once where that refusal is known before anything is written.
    Attempt attempt = earlier.regular && replace_refused(dir.get(), earlier)
                          ? Attempt{Outcome::refused, EPERM}
                          : write_unnamed(dir.get(), name, content, earlier);
    if (attempt.outcome == Outcome::unavailable) attempt = write_named(dir.get(), name, content, earlier);
    if (attempt.outcome == Outcome::refused && earlier.regular) attempt = write_in_place(dir.get(), name, content);
    return attempt.error;
}

void remove_stale_temporaries(const std::string& dir_path) {
    const Directory listing = open_listing(dir_path);
    if (!listing) return;
    const int dir = dirfd(listing.get());
    std::vector<std::string> names;
    while (const dirent* entry = sys.readdir(listing.get())) {
        if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    const time_t stale_before = time(nullptr) - stale_temporary_age;
    for (const std::string& name : names) {
        // Links are not followed, and only regular files go: a directory or a link of
        // such a name is not the store's. A file that is gone or cannot be removed (another
        // clear was quicker, no permission) is left to whoever has it.
        struct stat st;
        if (sys.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_mtime < stale_before) sys.unlinkat(dir, name.c_str(), 0);
    }
}

int remove_file(const std::string& path) {
    return looked_up_again(path, false, [&] { return sys.unlinkat(AT_FDCWD, path.c_str(), 0) == 0 ? 0 : errno; });
}

}  // namespace runvault::fs
