// The store's system calls, every one through a table of function pointers. The store's
// code calls `sys.openat(...)` where it would call `openat(...)`; each entry keeps the
// contract of the C library's function (a result, or -1 / NULL with errno set). `sys`
// starts out as the C library's functions; the test-only probe links the same
// file-system code and replaces entries of its own copy of the table, so that each
// failure of each step can be made to happen in-process.
//
// The table adds nothing to a call: an interrupted call (EINTR) answers EINTR. PEP 475
// is done at each call site, where it shows: `restarted(sys.read, fd, ...)` for a call
// that an interruption leaves undone or that does the same when made twice, and for the
// calls that a FUSE or network file system may have carried out before it answered EINTR
// (a create, a link, a rename, an unlink), a look at what happened instead of a second
// call (saving.cpp, lookups.cpp). A restart runs the signal handlers first, with the GIL
// taken back where the caller gave it up (frame::signal_handlers_returned); where one
// raises, the call answers EINTR, the handler's exception is set, and every later
// restart answers EINTR at once: the caller ends its step as on any error (and leaves
// nothing half-done behind), and the GIL-holding layer raises the exception.
#pragma once

#include "frame/call.hpp"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <type_traits>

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
    // A file's access ACL, by path (the store's paths are /proc/self/fd/N) and on an open file.
    ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    // An open file.
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*ftruncate)(int fd, off_t length);
    int (*fdatasync)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*close)(int fd);
    // Directory listings.
    DIR* (*fdopendir)(int fd);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    // Who the caller is, and what it may (its capability sets).
    uid_t (*geteuid)();
    gid_t (*getegid)();
    int (*getgroups)(int size, gid_t* groups);
    int (*capget)(cap_user_header_t header, cap_user_data_t data);
    // A pause.
    int (*nanosleep)(const struct timespec* duration, struct timespec* left);
};

// What the store's code calls; the probe swaps it for its own table while a test runs.
extern SystemCalls sys;

// The C library's functions, which `sys` starts out as.
extern const SystemCalls c_library;

// Whether a call's result is its failure: -1, or NULL.
template <class Result>
bool failed_call(Result result) {
    if constexpr (std::is_pointer_v<Result>) {
        return result == nullptr;
    } else {
        return result == -1;
    }
}

// Where a call answered EINTR: whether it may be made again, the signal handlers having
// run and returned. errno stays EINTR for the caller where one raised.
inline bool again_after_signals() {
    const bool again = frame::signal_handlers_returned();
    errno = EINTR;
    return again;
}

// `call(args...)`, made again for as long as it answers EINTR and the signal handlers that
// ran meanwhile return (PEP 475). Only for calls that an interruption leaves undone or that
// do the same when made twice.
template <class Result, class... Params, class... Args>
Result restarted(Result (*call)(Params...), Args... args) {
    for (;;) {
        const Result result = call(args...);
        if (!failed_call(result) || errno != EINTR || !again_after_signals()) return result;
    }
}

// readdir, restarted as above: NULL is the end of the listing (errno 0) or its failure.
inline struct dirent* next_entry(DIR* dir) {
    for (;;) {
        errno = 0;
        struct dirent* entry = sys.readdir(dir);
        if (entry != nullptr || errno != EINTR || !again_after_signals()) return entry;
    }
}

// A call that a FUSE or network file system may have carried out before it answered EINTR
// (a link, a rename, an unlink): `call()` (0, or -1 with errno), and after an EINTR the
// signal handlers, then `done()`, whether the interrupted call did its work all the same.
// It is made again only where it did not and the handlers returned. Returns 0 or errno.
template <class Call, class Done>
int done_or_made_again(Call&& call, Done&& done) {
    for (;;) {
        if (call() == 0) return 0;
        if (errno != EINTR) return errno;
        const bool again = again_after_signals();
        if (done()) return 0;
        if (!again) return EINTR;
    }
}

// Whether nothing is at `name` in `dir` (a link there not followed).
bool gone(int dir, const char* name);

// unlinkat, made again after an interruption only where the name is still there.
// Returns 0 or errno.
inline int unlinked(int dir, const char* name, int flags = 0) {
    return done_or_made_again([&] { return sys.unlinkat(dir, name, flags); }, [&] { return gone(dir, name); });
}

// close and closedir: never made again, the descriptor is gone whatever they answer, and
// their EINTR counts as closed. Return 0 or -1 with errno.
inline int close_descriptor(int fd) { return sys.close(fd) != 0 && errno != EINTR ? -1 : 0; }
inline int close_listing(DIR* dir) { return sys.closedir(dir) != 0 && errno != EINTR ? -1 : 0; }

// A pause of `duration` in whole: what an interruption leaves of it is slept once the
// signal handlers have returned. Returns 0, or -1 with EINTR where a handler raised.
int pause_whole(const struct timespec& duration);

// Whether the caller's effective capabilities hold `capability` (CAP_FOWNER ...); true where
// the kernel does not say, so that nothing is refused on a guess.
bool may(int capability);

}  // namespace runvault::fs
