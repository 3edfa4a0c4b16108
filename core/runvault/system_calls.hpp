// The store's system calls, every one through this table of function pointers. The
// store's code calls `sys.openat(...)` where it would call `openat(...)`; each entry
// starts out as the C library's function and keeps its contract (a result, or -1 / NULL
// with errno set). The test-only probe links the same file-system code and replaces
// entries of its own copy of the table, so that each failure of each step can be made to
// happen in-process. A wrapper that handles an errno for every caller (retrying EINTR
// once the GIL-holding layer has checked for signals, say) goes here too.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace runvault::fs {

struct SystemCalls {
    // Files and directories by name, relative to a directory descriptor (or AT_FDCWD).
    int (*openat)(int dir, const char* name, int flags, mode_t mode);
    int (*fstatat)(int dir, const char* name, struct stat* st, int flags);
    int (*faccessat)(int dir, const char* name, int mode, int flags);
    int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
    int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
    int (*unlinkat)(int dir, const char* name, int flags);
    int (*mkdirat)(int dir, const char* name, mode_t mode);
    // An open file.
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    int (*fdatasync)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*close)(int fd);
    // Directory listings.
    DIR* (*fdopendir)(int fd);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    // Who the caller is.
    uid_t (*geteuid)();
    gid_t (*getegid)();
    int (*getgroups)(int size, gid_t* groups);
};

extern SystemCalls sys;

// The C library's functions, which `sys` starts out as.
extern const SystemCalls c_library;

}  // namespace runvault::fs
