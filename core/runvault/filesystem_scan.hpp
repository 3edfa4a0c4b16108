// Template part of filesystem.hpp.
#pragma once

#include <cerrno>
#include <cstring>
#include <string_view>

namespace runvault::fs {

// Passes each entry name except "." and ".." to visit until visit returns true or the entries end;
// returns 0, or the errno of a failed open or read.
template <class Visit>
int scan_dir(const std::string& path, Visit&& visit) {
    const Directory dir(opendir(path.c_str()));
    if (!dir) return errno;
    for (;;) {
        // A null from readdir means end or failure, and only errno, cleared beforehand, tells them
        // apart.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) return errno;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (visit(name, entry->d_type)) return 0;
    }
}

}  // namespace runvault::fs
