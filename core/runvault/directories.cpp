/*
 * Answers what stands at a path, lists directories and makes missing ones, through system calls
 * that report failure by errno. Listings start from open_listing: list_dir collects a whole
 * directory, while SuffixScan::next keeps one open between calls and opens the next when it runs
 * out. The root must be listed before the first next(), which otherwise finds no directories.
 */
#include "core/runvault/directories.hpp"

#include "core/runvault/path_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace runvault::fs {

bool exists(const std::string& path) {
    struct stat st;
    return restarted(sys.fstatat, AT_FDCWD, path.c_str(), &st, 0) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return restarted(sys.fstatat, AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

Directory open_listing(const std::string& path) {
    const int fd = restarted(sys.openat, AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, mode_t{0});
    if (fd < 0) return nullptr;
    Directory listing(restarted(sys.fdopendir, fd));  // its fstat
    if (!listing) {
        // Closing the descriptor may overwrite errno, which callers read to learn why the listing
        // failed.
        const int error = errno;
        close_descriptor(fd);
        errno = error;
    }
    return listing;
}

int list_dir(const std::string& path, std::vector<Entry>& entries) {
    return scan_dir(path, [&](std::string_view name, unsigned char type) {
        entries.push_back(Entry{std::string(name), type});
        // False keeps scan_dir going to the last entry.
        return false;
    });
}

bool entry_is_dir(const std::string& dir, const Entry& entry) {
    if (entry.type == DT_DIR) return true;
    // Only a link or an unknown type needs the extra stat; a dangling link then counts as no
    // directory.
    if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) return false;
    return is_dir(dir + "/" + entry.name);
}

bool SuffixScan::next() {
    for (;;) {
        if (dir_) {
            // The end of the listing and a failed read alike end this directory.
            while (const dirent* entry = next_entry(dir_.get())) {
                const std::string_view name(entry->d_name);
                if (name == "." || name == ".." || !name.ends_with(suffix_)) continue;
                // Copied because the entry's memory may be reused by the next read or freed with
                // the listing.
                name_.assign(name);
                return true;
            }
            dir_.reset();
            if (!frame::signal_handlers_returned()) return false;
        }
        while (index_ < entries_.size() && !entry_is_dir(root_, entries_[index_])) ++index_;
        if (index_ == entries_.size()) return false;
        // The index moves on even where the open fails, so an unreadable directory is skipped on
        // the next round.
        dir_ = open_listing(root_ + "/" + entries_[index_++].name);
    }
}

namespace {

int make_dir(const std::string& path) {
    return restarted(sys.mkdirat, AT_FDCWD, path.c_str(), mode_t{0777}) == 0 ? 0 : errno;
}

}  // namespace

int make_dirs(const std::string& path, std::string& failed) {
    // The common case, a type directory that exists, costs one stat.
    if (is_dir(path)) return 0;
    int error = make_dir(path);
    if (error == ENOENT) {
        const std::string parent = parent_of(path);
        // A path that is its own parent, such as "/", ends the recursion.
        if (parent == path) {
            failed = path;
            return error;
        }
        if (const int parent_error = make_dirs(parent, failed)) return parent_error;
        // With only /a present, /a/b/c fails first, the recursion makes /a/b, and this second try
        // makes c.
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

}  // namespace runvault::fs
