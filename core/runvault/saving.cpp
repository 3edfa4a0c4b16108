#include "core/runvault/saving.hpp"

#include "core/runvault/access.hpp"
#include "core/runvault/descriptor.hpp"
#include "core/runvault/path_text.hpp"
#include "core/runvault/system_calls.hpp"
#include "core/runvault/temporaries.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace runvault::fs {

namespace {

// ---- the system calls an interruption may leave done -----------------------------------
// A FUSE or network file system can carry out a link or a rename and still answer EINTR;
// made again blindly, the link would meet EEXIST and the rename ENOENT. These look at what
// happened first (fs::done_or_made_again).

// Whether `name` in `dir` names the file behind `fd`.
bool names_the_file(int dir, const std::string& name, int fd) {
    struct stat at_name, file;
    return restarted(sys.fstatat, dir, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           restarted(sys.fstatat, fd, "", &file, AT_EMPTY_PATH) == 0 && at_name.st_dev == file.st_dev &&
           at_name.st_ino == file.st_ino;
}

// linkat of the file behind `fd` to `name`: done where an interrupted link left the name
// naming that file. Returns 0 or errno.
int linked(int fd, int from_dir, const char* from, int dir, const std::string& name, int flags) {
    return done_or_made_again([&] { return sys.linkat(from_dir, from, dir, name.c_str(), flags); },
                              [&] { return names_the_file(dir, name, fd); });
}

// renameat of `from` over `to` within `dir`: done where an interrupted rename left no
// `from` (a name only this save gives). Returns 0 or errno.
int renamed(int dir, const std::string& from, const std::string& to) {
    return done_or_made_again([&] { return sys.renameat(dir, from.c_str(), dir, to.c_str()); },
                              [&] { return gone(dir, from.c_str()); });
}

// ---- writing ---------------------------------------------------------------------------

// Writes the content whole. Returns 0 or errno: EIO where a write takes nothing (a file
// system that answers 0 would have the loop spin), EINTR once a signal handler raised,
// unless `finish` and a first byte is written, where a write stopped halfway would leave
// part of a result at its name (the in-place way): there every interrupted write is made
// again, and the handler's exception waits until the content is written.
int write_all(int fd, std::string_view content, bool finish) {
    const size_t size = content.size();
    while (!content.empty()) {
        const ssize_t put = sys.write(fd, content.data(), content.size());
        if (put > 0) {
            content.remove_prefix(static_cast<size_t>(put));
            continue;
        }
        if (put == 0) return EIO;
        if (errno != EINTR) return errno;
        if (!again_after_signals() && !(finish && content.size() < size)) return EINTR;
    }
    return 0;
}

// The content written whole and on the disk: only then may the file take a name. A
// descriptor that cannot be synced (EINVAL) has nothing to wait for. Returns 0 or errno.
int write_durably(int fd, std::string_view content) {
    if (const int error = write_all(fd, content, false)) return error;
    return restarted(sys.fdatasync, fd) == 0 || errno == EINVAL ? 0 : errno;
}

// Space for `size` bytes from the start of the file, reserved without changing its size or
// content, so that a full disk or quota (ENOSPC, EDQUOT) answers before a byte of the
// earlier record is written over. Where the file system cannot reserve (EOPNOTSUPP: FUSE,
// some network file systems), nothing is. Returns 0 or errno.
int reserve(int fd, size_t size) {
    if (size == 0) return 0;
    if (restarted(sys.fallocate, fd, FALLOC_FL_KEEP_SIZE, off_t{0}, static_cast<off_t>(size)) == 0) return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// ---- the three ways --------------------------------------------------------------------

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
    if (error == 0) error = renamed(dir, temporary, name);
    if (error == 0) return saved;
    unlinked(dir, temporary.c_str());
    return refused_or_failed(error);
}

// Gives the unnamed file behind `fd` the name `name` in `dir`: through the descriptor
// itself, which Linux allows the file's opener from 6.10 on (and before only with
// CAP_DAC_READ_SEARCH, refusing others with ENOENT), else through /proc/self/fd/N.
// Returns 0 or errno.
int link_unnamed(int fd, int dir, const std::string& name) {
    const int error = linked(fd, fd, "", dir, name, AT_EMPTY_PATH);
    if (error != ENOENT) return error;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return linked(fd, AT_FDCWD, link, dir, name, AT_SYMLINK_FOLLOW);
}

// The first way: an unnamed file (O_TMPFILE), written and synced, then linked straight to
// the file's name where nothing is there (a link never replaces: EEXIST where a result
// came meanwhile, which is then replaced as an earlier one is) or else to a temporary name
// and renamed over the name. Unavailable where the file system makes no such files, or
// where the file cannot be named (no /proc on a kernel before 6.10) or its link fails
// otherwise: the named way then meets and reports again any real error (no permission, no
// space).
Attempt write_unnamed(int dir, const std::string& name, std::string_view content, const Earlier& earlier) {
    Descriptor file(restarted(sys.openat, dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode(earlier)));
    if (file.get() < 0) return unavailable_unless_interrupted(errno);
    // Until it is named, an error drops the file with its descriptor.
    if (const int error = take_over(file.get(), earlier)) return failed(error);
    if (const int error = write_durably(file.get(), content)) return failed(error);
    if (!earlier.exists()) {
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
// result that came meanwhile as the first way does. An interrupted create may have made
// the file (a FUSE file system can create it and still answer EINTR): its name, which
// only this process gives, is removed before the next is tried.
Attempt write_named(int dir, const std::string& name, std::string_view content, const Earlier& earlier) {
    std::string temporary;
    Descriptor file;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name();
        file.reset(sys.openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode(earlier)));
        if (file.get() >= 0) break;
        if (errno == EINTR) {
            const bool again = again_after_signals();
            unlinked(dir, temporary.c_str());
            if (again) continue;
            return failed(EINTR);
        }
        if (errno != EEXIST || attempt == 16) return refused_or_failed(errno);
    }
    int error = take_over(file.get(), earlier);
    if (error == 0) error = write_durably(file.get(), content);
    if (const int closed = file.close(); error == 0) error = closed;
    return rename_over(dir, temporary, name, error);
}

// Whether an open file is the one that was examined: its device and inode, and its owner,
// since a file system may give a new file the inode number of one just removed (ext4 does
// at once), and another user who removed the examined file and made one of their own in
// its place would then have the save's record. (A swap that keeps the owner is the
// owner's, who may read the file anyway.)
bool is_the_earlier_file(const struct stat& st, const Earlier& earlier) {
    return st.st_dev == earlier.device && st.st_ino == earlier.inode && st.st_uid == earlier.owner;
}

// The third way, where the directory refuses the others: the examined file written over
// in place (and synced, as every save is), opened without following a link and only where
// it is still the file that was examined (else EPERM, nothing written: a link there now
// answers the open ELOOP). Its space is
// reserved first, then the new bytes are written from its start and the file is cut to
// their length, so that no byte of the earlier record is dropped before the new ones are
// known to fit (where the file system reserves; elsewhere a write that fails part-way
// leaves the new bytes' first part over the earlier record). Once its first byte is
// written, a signal does not stop the write halfway.
Attempt write_in_place(int dir, const std::string& name, std::string_view content, const Earlier& earlier) {
    Descriptor file(
        restarted(sys.openat, dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode_t{0}));
    if (file.get() < 0) return failed(errno == ELOOP ? EPERM : errno);
    struct stat st;
    if (restarted(sys.fstatat, file.get(), "", &st, AT_EMPTY_PATH) != 0) return failed(errno);
    if (!is_the_earlier_file(st, earlier)) return failed(EPERM);
    if (const int error = reserve(file.get(), content.size())) return failed(error);
    int error = write_all(file.get(), content, true);
    if (error == 0 && restarted(sys.ftruncate, file.get(), static_cast<off_t>(content.size())) != 0) error = errno;
    if (error == 0 && restarted(sys.fdatasync, file.get()) != 0 && errno != EINVAL) error = errno;
    if (const int closed = file.close(); error == 0) error = closed;
    return error == 0 ? saved : failed(error);
}

}  // namespace

int write_atomically(const std::string& path, std::string_view content) {
    const std::string name(file_name_of(path));
    // Every step below goes relative to this one descriptor, so that a directory renamed
    // or swapped for a link meanwhile cannot split them.
    const Descriptor dir(
        restarted(sys.openat, AT_FDCWD, parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, mode_t{0}));
    if (dir.get() < 0) return errno;
    Earlier earlier;
    if (const int error = look_at_earlier(dir.get(), name, earlier)) return error;

    // The ways, in the order they are tried: an unnamed file, else a named temporary, and
    // in place where the directory refuses them but the earlier file may be written, at
    // once where that refusal is known before anything is written. A link, or a file that
    // is not a regular one, is never written in place: its refusal is the save's.
    Attempt attempt = earlier.exists() && replace_refused(dir.get(), earlier)
                          ? Attempt{Outcome::refused, EPERM}
                          : write_unnamed(dir.get(), name, content, earlier);
    if (attempt.outcome == Outcome::unavailable) attempt = write_named(dir.get(), name, content, earlier);
    if (attempt.outcome == Outcome::refused && earlier.kind == Earlier::Kind::file) {
        attempt = write_in_place(dir.get(), name, content, earlier);
    }
    return attempt.error;
}

}  // namespace runvault::fs
