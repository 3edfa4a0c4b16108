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

// The whole content of a file as a new bytes object, read straight into it; the GIL is
// released around the system calls. Returns 0, or the errno of open, fstat or read (and
// `content` stays empty). A file that grows or shrinks meanwhile gives what its reads
// returned up to its end.
int read_file(const std::string& path, frame::Ref& content);

// ---- without the GIL: plain system calls, errors returned as errno --------------------

// Whether anything is at `path` (links followed); an error counts as absent.
bool exists(const std::string& path);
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
// that cannot be listed has no entries.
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
// On failure the temporary is removed and `path` keeps what it held. Returns 0 or errno.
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

// unlink(path). Returns 0 or errno.
int remove_file(const std::string& path);

}  // namespace runvault::fs
