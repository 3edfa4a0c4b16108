// Template part of filesystem.hpp.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace runvault::fs {

template <class Visit>
int scan_dir(const std::string& path, Visit&& visit) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return errno;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (visit(name, entry->d_type)) break;
    }
    closedir(dir);
    return error;
}

}  // namespace runvault::fs
