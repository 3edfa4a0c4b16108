// The store's directories: existence tests, listings and the scans of the type
// directories, and the making of a type directory. Native, errno-returning, safe to run
// without the GIL; every call is restarted after an interruption (the listings, the
// tests and mkdir do the same when made twice: mkdir's EEXIST on a directory is no error).
#pragma once

#include "core/runvault/system_calls.hpp"

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace runvault::fs {

// Whether anything is at `path` (links followed); an error counts as absent.
bool exists(const std::string& path);
// Whether a directory is at `path` (links followed); an error counts as no directory.
bool is_dir(const std::string& path);

// An open directory listing, closed when it goes.
struct CloseDir {
    void operator()(DIR* dir) const { close_listing(dir); }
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
        const dirent* entry = next_entry(dir.get());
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

}  // namespace runvault::fs
