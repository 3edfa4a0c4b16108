// The store's disk access: native, errno-returning, safe to run without the GIL. Every
// system call goes through the table of system_calls.hpp.
#pragma once

// Python.h first, before any system header, as it asks.
#include "frame/ref.hpp"

#include "core/runvault/system_calls.hpp"

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace runvault::fs {

// ---- with the GIL: between Python paths and file-system bytes -------------------------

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

// The whole content of a file that a listing has just shown, as a new bytes object, read
// straight into it; the GIL is released around the system calls. The size fstat gives is
// only where the read starts (a file that grows or shrinks meanwhile gives what its reads
// returned up to its end; one whose fstat fails is read to its end all the same). Where
// the open or a read answers ENOENT or ESTALE, the name is looked up again (see
// lookup_pauses_ms) and read afresh. Returns 0, or the errno of open or read (and
// `content` stays empty); raises what a signal handler raised.
int read_file(const std::string& path, frame::Ref& content);

// ---- names that a listing has just shown -----------------------------------------------

// The pauses, in milliseconds, after which a name that a listing has just shown is looked
// up again where the file system answers as if it had gone (ENOENT) or gone stale (ESTALE).
// A save replaces a result atomically by a rename over it; on a network or FUSE file
// system a reader that looked the name up just before the rename reaches the replaced
// file, which is gone (GlusterFS: ESTALE or ENOENT; path-based FUSE: ENOENT). The last
// try's answer stands: a file that is really gone is then reported as gone.
constexpr int lookup_pauses_ms[] = {1, 2, 4, 8};

// One of those pauses, then the name looked up again: its directory listed afresh. A
// lookup by name would not do: another machine's rename is news to this client, which
// keeps leading the name to the replaced file for about a second (measured on GlusterFS:
// 1.0-1.1 s of retries by name, against one or two after a listing); a listing asks the
// server, and the client takes the names it shows. Runs without the GIL; true when the
// name is still listed (false too where a signal handler raised meanwhile).
bool look_up_again(const std::string& path, int milliseconds);

// ---- without the GIL: plain system calls, errors returned as errno --------------------

// Whether anything is at `path` (links followed); an error counts as absent.
bool exists(const std::string& path);
// The same for a name that a listing has just shown: where the file system answers ENOENT
// or ESTALE, the name is looked up again after the pauses of lookup_pauses_ms.
bool listed_name_exists(const std::string& path);
// Whether a directory is at `path` (links followed); an error counts as no directory.
bool is_dir(const std::string& path);

// An open directory listing, closed when it goes.
struct CloseDir {
    void operator()(DIR* dir) const { sys.closedir(dir); }
};
using Directory = std::unique_ptr<DIR, CloseDir>;

// opendir(path); an empty listing and errno set where it fails.
Directory open_listing(const std::string& path);

struct Entry {
    std::string name;
    unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// Every entry of a directory but "." and "..", in the order the listing yields them.
// Returns 0 or the errno of opendir/readdir.
int list_dir(const std::string& path, std::vector<Entry>& entries);

// Whether an entry of `dir` is a directory, following links; never fails.
bool entry_is_dir(const std::string& dir, const Entry& entry);

// Streams the names of a directory's entries to `visit` until it returns true.
// Returns 0 or the errno of opendir/readdir.
template <class Visit>
int scan_dir(const std::string& path, Visit&& visit) {
    const Directory dir = open_listing(path);
    if (!dir) return errno;
    for (;;) {
        errno = 0;
        const dirent* entry = sys.readdir(dir.get());
        if (entry == nullptr) return errno;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (visit(name, entry->d_type)) return 0;
    }
}

// The entries of every type directory below a root whose names end in `suffix`, in
// listing order (the root's, then each directory's), one at a time: the caller can look
// at each with the GIL and go on without it. Directories are followed through links; one
// that cannot be listed has no entries. Between two type directories the signal handlers
// run; where one raises, the scan ends (its exception set).
class SuffixScan {
public:
    SuffixScan(std::string root, std::string suffix) : root_(std::move(root)), suffix_(std::move(suffix)) {}
    // Lists the root. Returns 0 or the errno of opendir/readdir.
    int list_root() { return list_dir(root_, entries_); }
    // Moves to the next entry ending in the suffix; false when none is left.
    bool next();
    // The names of the entry and its type directory, as the listings gave them.
    const std::string& type_dir() const { return entries_[index_ - 1].name; }
    const std::string& name() const { return name_; }

private:
    std::string root_;
    std::string suffix_;
    std::vector<Entry> entries_;
    size_t index_ = 0;  // entries_[index_ - 1] is the directory being read
    Directory dir_;
    std::string name_;
};

// mkdir -p with exist_ok: every missing directory up to `path` is created; an existing
// directory is no error. Returns 0 or errno, with `failed` naming the path that failed.
int make_dirs(const std::string& path, std::string& failed);

// Replaces `path` with `content` atomically, as one decision between three ways: an
// unnamed file (O_TMPFILE) in the same directory, linked to the file's name or, over an
// earlier file, to a temporary name (one that does not end in ".json") and renamed over
// it; a temporary created exclusively under its name where the file system has no unnamed
// files; and the earlier file written in place where the directory refuses a temporary or
// a rename over that file (a read-only directory, a sticky one where neither it nor the
// file is the caller's). The bytes are written whole and synced before the file is linked
// or renamed, so that no name the store gives points at bytes that are not on the disk
// (but that of a temporary named from the start, while it is written). A save
// over an earlier file is allowed where the in-place write (open O_WRONLY|O_TRUNC) would
// be, and the new file takes the earlier one's owner and group (where the writer may set
// them) and mode before its first byte; until then a named temporary is private (0600).
// On failure the temporary is removed and `path` keeps what it held; a signal handler that
// raises (EINTR) is such a failure, but for the in-place write, which it does not stop
// halfway. Returns 0 or errno.
int write_atomically(const std::string& path, std::string_view content);

// How old a temporary of the store must be before a clear removes it. The store's own
// writers hold theirs for the length of one save, writing all along (and each write moves
// its mtime on); what is older than a day is a killed writer's. The day covers clocks of
// other machines sharing a root that run wrong by hours (a clock kept in local time is up
// to 14 hours off), a save of gigabytes over a slow network file system, and a writer
// stopped for a while; a writer stopped for longer than that finds its temporary gone
// and fails with FileNotFoundError, its earlier result untouched.
constexpr time_t stale_temporary_age = 24 * 60 * 60;

// Removes the temporaries of this store in the directory (regular files of exactly the
// name pattern of its temporaries, links not followed) whose mtime is older than
// stale_temporary_age. Never fails: what cannot be listed, examined or removed stays.
void remove_stale_temporaries(const std::string& dir_path);

// unlink(path), for a name that a listing has just shown: where it answers ESTALE, the
// name is looked up again after the pauses of lookup_pauses_ms; a name that its directory
// no longer shows is gone (ENOENT). Returns 0 or errno.
int remove_file(const std::string& path);

}  // namespace runvault::fs
