// The store's system calls, every one through a table of function pointers. The store's
// code calls `sys.openat(...)` where it would call `openat(...)`; each entry keeps the
// contract of the C library's function (a result, or -1 / NULL with errno set) and makes
// its call through `kernel`, which starts out as the C library's functions. The test-only
// probe links the same file-system code and replaces entries of its own copy of `kernel`,
// so that each failure of each step can be made to happen in-process.
//
// What `sys` adds for every caller is PEP 475: a call that answers EINTR (a signal arrived
// while it waited) is made again once the signal handlers have run, the GIL taken back
// for them where the caller gave it up (frame::signal_handlers_returned). Where a handler
// raises, the call answers EINTR, the handler's exception is set, and every later
// interrupted call answers EINTR at once: the caller ends its step as on any error (and
// leaves nothing half-done behind), and the GIL-holding layer raises the exception.
// close and closedir are never made again: the descriptor is gone whatever they answer,
// and their EINTR counts as closed.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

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
    // A pause (`sys` sleeps the whole of it, signals or not).
    int (*nanosleep)(const struct timespec* duration, struct timespec* left);
};

// What the store's code calls.
extern const SystemCalls sys;

// Where `sys` makes its calls: the C library's functions, or the probe's.
extern SystemCalls kernel;

// The C library's functions, which `kernel` starts out as.
extern const SystemCalls c_library;

}  // namespace runvault::fs
