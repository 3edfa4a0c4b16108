// Python.h (through the frame) first, before any system header, as it asks.
#include "frame/call.hpp"

#include "core/runvault/system_calls.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat
#include <unistd.h>

#include <cerrno>
#include <type_traits>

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
    .nanosleep = ::nanosleep,
};

SystemCalls kernel = c_library;

namespace {

// Whether a call that answered EINTR may be made again: the signal handlers have run and
// none raised. errno stays EINTR for the caller where one did.
bool again_after_signals() {
    const bool again = frame::signal_handlers_returned();
    errno = EINTR;
    return again;
}

// Whether a call's result is its failure: -1, or NULL.
template <class Result>
bool failure(Result result) {
    if constexpr (std::is_pointer_v<Result>) {
        return result == nullptr;
    } else {
        return result == -1;
    }
}

// kernel's `entry`, made again for as long as it answers EINTR and the handlers return.
template <auto entry, class... Args>
auto retried(Args... args) {
    for (;;) {
        const auto result = (kernel.*entry)(args...);
        if (!failure(result) || errno != EINTR || !again_after_signals()) return result;
    }
}

// kernel's close or closedir, whose EINTR counts as closed.
template <auto entry, class Handle>
int closed(Handle handle) {
    const int result = (kernel.*entry)(handle);
    return result != 0 && errno == EINTR ? 0 : result;
}

}  // namespace

const SystemCalls sys = {
    .openat = retried<&SystemCalls::openat>,
    .fstatat = retried<&SystemCalls::fstatat>,
    .faccessat = retried<&SystemCalls::faccessat>,
    .linkat = retried<&SystemCalls::linkat>,
    .renameat = retried<&SystemCalls::renameat>,
    .unlinkat = retried<&SystemCalls::unlinkat>,
    .mkdirat = retried<&SystemCalls::mkdirat>,
    .read = retried<&SystemCalls::read>,
    .write = retried<&SystemCalls::write>,
    .fdatasync = retried<&SystemCalls::fdatasync>,
    .fchmod = retried<&SystemCalls::fchmod>,
    .fchown = retried<&SystemCalls::fchown>,
    .close = closed<&SystemCalls::close>,
    .fdopendir = retried<&SystemCalls::fdopendir>,  // its fstat
    // NULL is the end of the listing (errno untouched, 0 here) or a failure (errno set).
    .readdir =
        [](DIR* dir) {
            for (;;) {
                errno = 0;
                struct dirent* entry = kernel.readdir(dir);
                if (entry != nullptr || errno != EINTR || !again_after_signals()) return entry;
            }
        },
    .closedir = closed<&SystemCalls::closedir>,
    .geteuid = [] { return kernel.geteuid(); },
    .getegid = [] { return kernel.getegid(); },
    .getgroups = [](int size, gid_t* groups) { return kernel.getgroups(size, groups); },
    // What is left of the pause after an interruption, slept once the handlers have run.
    .nanosleep =
        [](const struct timespec* duration, struct timespec* left) {
            struct timespec rest = *duration;
            for (;;) {
                const int result = kernel.nanosleep(&rest, &rest);
                if (result == 0 || errno != EINTR || !again_after_signals()) {
                    if (left != nullptr) *left = result == 0 ? timespec{} : rest;
                    return result;
                }
            }
        },
};

}  // namespace runvault::fs
