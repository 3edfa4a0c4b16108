// Python.h (through the frame) first, before any system header, as it asks.
#include "core/runvault/system_calls.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace runvault::fs {

// Lambdas where the C library's name may be a macro or an inline wrapper (open's mode is a
// variadic argument; fstatat was __fxstatat before glibc 2.33), or where it has no wrapper
// (capget's is libcap's).
constexpr SystemCalls c_library = {
    .openat = [](int dir, const char* name, int flags, mode_t mode) { return ::openat(dir, name, flags, mode); },
    .fstatat = [](int dir, const char* name, struct stat* st, int flags) { return ::fstatat(dir, name, st, flags); },
    .faccessat = ::faccessat,
    .linkat = ::linkat,
    .renameat = ::renameat,
    .unlinkat = ::unlinkat,
    .mkdirat = ::mkdirat,
    .getxattr = ::getxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .read = ::read,
    .write = ::write,
    .fallocate = [](int fd, int mode, off_t offset, off_t length) { return ::fallocate(fd, mode, offset, length); },
    .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
    .fdatasync = ::fdatasync,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .close = ::close,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .geteuid = ::geteuid,
    .getegid = ::getegid,
    .getgroups = ::getgroups,
    .capget = [](cap_user_header_t header,
                 cap_user_data_t data) { return static_cast<int>(::syscall(SYS_capget, header, data)); },
    .nanosleep = ::nanosleep,
};

SystemCalls sys = c_library;

bool gone(int dir, const char* name) {
    struct stat st;
    return restarted(sys.fstatat, dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

int pause_whole(const struct timespec& duration) {
    struct timespec rest = duration;
    while (sys.nanosleep(&rest, &rest) != 0) {
        if (errno != EINTR || !again_after_signals()) return -1;
    }
    return 0;
}

bool may(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (sys.capget(&header, data) != 0) return true;
    return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
}

}  // namespace runvault::fs
