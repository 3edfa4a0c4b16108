#include "core/runvault/system_calls.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat
#include <unistd.h>

namespace runvault::fs {

// Lambdas where the C library's name may be a macro or an inline wrapper (open's mode is a
// variadic argument; fstatat was __fxstatat before glibc 2.33).
constexpr SystemCalls c_library = {
    .openat = [](int dir, const char* name, int flags, mode_t mode) { return ::openat(dir, name, flags, mode); },
    .fstatat = [](int dir, const char* name, struct stat* st, int flags) { return ::fstatat(dir, name, st, flags); },
    .faccessat = ::faccessat,
    .linkat = ::linkat,
    .renameat = ::renameat,
    .unlinkat = ::unlinkat,
    .mkdirat = ::mkdirat,
    .read = ::read,
    .write = ::write,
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
};

SystemCalls sys = c_library;

}  // namespace runvault::fs
