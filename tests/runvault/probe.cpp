// _runvaultprobe: the store's save with its system calls in a test's hand. It links the
// store's own file-system code, and while write_atomically runs, every entry of its copy
// of the system-call table first asks a Python hook what to do. Built for the tests only,
// never installed; the installed module's table is out of its reach.
//
//   write_atomically(path, content, hook) -> None, or the OSError the save raises
//
// hook(call, what, detail) is called before each system call, with the GIL held (the
// probe does not release it):
//   call    the table entry: "openat", "linkat", "fdatasync", ...
//   what    what the call is about: "result" (the file's name), "temporary" (a name of the
//           store's temporaries), "unnamed" (an O_TMPFILE open, and its descriptor),
//           "directory", or "other"; a descriptor is about what it was opened as
//   detail  openat: (flags, mode); fchmod: the mode; fchown: (owner, group), -1 where
//           unchanged; write: the byte count; linkat: "descriptor" (AT_EMPTY_PATH) or
//           "proc"; renameat: what the target is; fstatat: its flags; else None
// and answers:
//   None        the call goes to the kernel
//   an errno    the call fails with it, the kernel untouched
//   0           the call succeeds, the kernel untouched (for calls that return 0)
//   geteuid and getegid: an int is the id they answer
//   fstatat: (owner, group) goes to the kernel and reports that owner and group
// An exception of the hook stops the hook: every later call goes to the kernel, and
// write_atomically raises it once the save has returned.
#include "core/runvault/filesystem.hpp"
#include "core/runvault/system_calls.hpp"
#include "frame/call.hpp"
#include "frame/module.hpp"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>

namespace {

namespace fs = runvault::fs;

namespace names {
FRAME_NAME(write_atomically);
}  // namespace names

// The save being probed: the hook, and what its names are.
struct Probe {
    PyObject* hook = nullptr;
    bool hook_failed = false;
    std::string result_name;
    std::string directory;
    std::map<int, std::string> opened;  // descriptor -> what it was opened as
};
Probe probe;

std::string what_name(const char* name) {
    const std::string_view text(name);
    if (text == probe.result_name) return "result";
    if (text.starts_with(".runvault-") && text.ends_with(".tmp")) return "temporary";
    if (text == probe.directory || text == ".") return "directory";
    return "other";
}

std::string what_descriptor(int fd) {
    const auto found = probe.opened.find(fd);
    return found == probe.opened.end() ? "other" : found->second;
}

// The hook's answer, a new reference; an empty Ref where the call goes to the kernel as
// it is. `detail` makes the detail object (or nullptr for None), only when the hook is
// asked. errno is kept across the hook.
template <class Detail>
frame::Ref ask(const char* call, const std::string& what, Detail&& detail) {
    if (probe.hook_failed) return {};
    const int saved_errno = errno;
    frame::Ref call_text = frame::Ref::steal(PyUnicode_FromString(call));
    frame::Ref what_text = frame::Ref::steal(PyUnicode_FromStringAndSize(what.data(), static_cast<Py_ssize_t>(what.size())));
    frame::Ref detail_object = call_text && what_text ? detail() : frame::Ref();
    frame::Ref answer;
    if (call_text && what_text && (detail_object || !PyErr_Occurred())) {
        PyObject* args[] = {call_text.get(), what_text.get(), detail_object ? detail_object.get() : Py_None};
        answer = frame::Ref::steal(PyObject_Vectorcall(probe.hook, args, 3, nullptr));
    }
    errno = saved_errno;
    if (!answer) {
        probe.hook_failed = true;
        return {};
    }
    if (answer.get() == Py_None) return {};
    return answer;
}

frame::Ref ask(const char* call, const std::string& what) {
    return ask(call, what, [] { return frame::Ref(); });
}

// An errno answer: -1 with errno set, or 0; `passed` otherwise (None, or an answer of
// another kind, which the caller reads).
template <class Result>
bool answered(const frame::Ref& answer, Result& result) {
    if (!answer || !PyLong_Check(answer.get())) return false;
    const long error = PyLong_AsLong(answer.get());
    if (error == 0) {
        result = 0;
    } else {
        errno = static_cast<int>(error);
        result = -1;
    }
    return true;
}

frame::Ref number(long long value) { return frame::Ref::steal(PyLong_FromLongLong(value)); }
frame::Ref text(const std::string& value) {
    return frame::Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}
frame::Ref pair(long long a, long long b) { return frame::Ref::steal(Py_BuildValue("(LL)", a, b)); }

int probed_openat(int dir, const char* name, int flags, mode_t mode) {
    const std::string what = (flags & O_TMPFILE) == O_TMPFILE ? "unnamed" : what_name(name);
    int result;
    if (answered(ask("openat", what, [&] { return pair(flags, mode); }), result)) return result;
    const int fd = fs::c_library.openat(dir, name, flags, mode);
    if (fd >= 0) probe.opened[fd] = what;
    return fd;
}

int probed_fstatat(int dir, const char* name, struct stat* st, int flags) {
    const std::string what = *name == '\0' && (flags & AT_EMPTY_PATH) ? what_descriptor(dir) : what_name(name);
    const frame::Ref answer = ask("fstatat", what, [&] { return number(flags); });
    int result;
    if (answered(answer, result)) return result;
    result = fs::c_library.fstatat(dir, name, st, flags);
    long long owner, group;
    if (result == 0 && answer && PyArg_ParseTuple(answer.get(), "LL", &owner, &group)) {
        st->st_uid = static_cast<uid_t>(owner);
        st->st_gid = static_cast<gid_t>(group);
    } else if (answer) {
        PyErr_Clear();
    }
    return result;
}

int probed_faccessat(int dir, const char* name, int mode, int flags) {
    int result;
    if (answered(ask("faccessat", what_name(name)), result)) return result;
    return fs::c_library.faccessat(dir, name, mode, flags);
}

int probed_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    int result;
    if (answered(ask("linkat", what_name(to), [&] { return text(flags & AT_EMPTY_PATH ? "descriptor" : "proc"); }), result)) {
        return result;
    }
    return fs::c_library.linkat(from_dir, from, to_dir, to, flags);
}

int probed_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    int result;
    if (answered(ask("renameat", what_name(from), [&] { return text(what_name(to)); }), result)) return result;
    return fs::c_library.renameat(from_dir, from, to_dir, to);
}

int probed_unlinkat(int dir, const char* name, int flags) {
    int result;
    if (answered(ask("unlinkat", what_name(name)), result)) return result;
    return fs::c_library.unlinkat(dir, name, flags);
}

int probed_mkdirat(int dir, const char* name, mode_t mode) {
    int result;
    if (answered(ask("mkdirat", what_name(name)), result)) return result;
    return fs::c_library.mkdirat(dir, name, mode);
}

ssize_t probed_read(int fd, void* buffer, size_t size) {
    ssize_t result;
    if (answered(ask("read", what_descriptor(fd), [&] { return number(static_cast<long long>(size)); }), result)) return result;
    return fs::c_library.read(fd, buffer, size);
}

ssize_t probed_write(int fd, const void* buffer, size_t size) {
    ssize_t result;
    if (answered(ask("write", what_descriptor(fd), [&] { return number(static_cast<long long>(size)); }), result)) {
        return result;
    }
    return fs::c_library.write(fd, buffer, size);
}

int probed_fdatasync(int fd) {
    int result;
    if (answered(ask("fdatasync", what_descriptor(fd)), result)) return result;
    return fs::c_library.fdatasync(fd);
}

int probed_fchmod(int fd, mode_t mode) {
    int result;
    if (answered(ask("fchmod", what_descriptor(fd), [&] { return number(mode); }), result)) return result;
    return fs::c_library.fchmod(fd, mode);
}

int probed_fchown(int fd, uid_t owner, gid_t group) {
    const long long as_owner = owner == static_cast<uid_t>(-1) ? -1LL : static_cast<long long>(owner);
    const long long as_group = group == static_cast<gid_t>(-1) ? -1LL : static_cast<long long>(group);
    int result;
    if (answered(ask("fchown", what_descriptor(fd), [&] { return pair(as_owner, as_group); }), result)) return result;
    return fs::c_library.fchown(fd, owner, group);
}

int probed_close(int fd) {
    const std::string what = what_descriptor(fd);
    probe.opened.erase(fd);
    int result;
    if (answered(ask("close", what), result)) {
        fs::c_library.close(fd);  // a descriptor is gone after close, whatever it answers
        return result;
    }
    return fs::c_library.close(fd);
}

DIR* probed_fdopendir(int fd) {
    int result;
    if (answered(ask("fdopendir", what_descriptor(fd)), result)) return nullptr;
    return fs::c_library.fdopendir(fd);
}

struct dirent* probed_readdir(DIR* dir) {
    int result;
    if (answered(ask("readdir", what_descriptor(dirfd(dir))), result)) return nullptr;
    return fs::c_library.readdir(dir);
}

int probed_closedir(DIR* dir) {
    probe.opened.erase(dirfd(dir));
    return fs::c_library.closedir(dir);
}

template <class Id>
Id probed_id(const char* call, Id (*real)()) {
    const frame::Ref answer = ask(call, "caller");
    if (answer && PyLong_Check(answer.get())) return static_cast<Id>(PyLong_AsLong(answer.get()));
    return real();
}

int probed_getgroups(int size, gid_t* groups) {
    int result;
    if (answered(ask("getgroups", "caller"), result)) return result;
    return fs::c_library.getgroups(size, groups);
}

constexpr fs::SystemCalls probed = {
    .openat = probed_openat,
    .fstatat = probed_fstatat,
    .faccessat = probed_faccessat,
    .linkat = probed_linkat,
    .renameat = probed_renameat,
    .unlinkat = probed_unlinkat,
    .mkdirat = probed_mkdirat,
    .read = probed_read,
    .write = probed_write,
    .fdatasync = probed_fdatasync,
    .fchmod = probed_fchmod,
    .fchown = probed_fchown,
    .close = probed_close,
    .fdopendir = probed_fdopendir,
    .readdir = probed_readdir,
    .closedir = probed_closedir,
    .geteuid = [] { return probed_id("geteuid", fs::c_library.geteuid); },
    .getegid = [] { return probed_id("getegid", fs::c_library.getegid); },
    .getgroups = probed_getgroups,
};

// The probed table for as long as it lives; the C library's again after.
struct Probing {
    Probing(PyObject* hook, const std::string& path) {
        const size_t slash = path.rfind('/');
        probe = Probe{hook, false, slash == std::string::npos ? path : path.substr(slash + 1),
                      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash), {}};
        fs::sys = probed;
    }
    ~Probing() {
        fs::sys = fs::c_library;
        probe = Probe{};
    }
    Probing(const Probing&) = delete;
    Probing& operator=(const Probing&) = delete;
};

frame::Ref write_atomically(const frame::Namespace&, const frame::Args<3>& args) {
    auto [path, content, hook] = args.values();
    if (!PyBytes_Check(content)) frame::raise(PyExc_TypeError, "content must be bytes");
    if (!PyCallable_Check(hook)) frame::raise(PyExc_TypeError, "hook must be callable");
    const std::string encoded = fs::encode_path(path);
    const std::string_view bytes(PyBytes_AS_STRING(content), static_cast<size_t>(PyBytes_GET_SIZE(content)));
    int error;
    bool hook_failed;
    {
        const Probing probing(hook, encoded);
        error = fs::write_atomically(encoded, bytes);
        hook_failed = probe.hook_failed;
    }
    if (hook_failed) frame::propagate();
    if (error != 0) {
        frame::Ref filename = frame::str(path);
        frame::raise_os_error(error, filename.get());
    }
    return frame::none();
}

constexpr frame::Param write_params[] = {
    {"path", frame::Kind::PositionalOrKeyword, "str"},
    {"content", frame::Kind::PositionalOrKeyword, "bytes"},
    {"hook", frame::Kind::PositionalOrKeyword, "Callable[[str, str, Any], Any]"},
};

const frame::Signature write{.name = names::write_atomically, .returns = "None",
                             .doc = "The store's save of `content` at `path`, each system call asked of `hook` first.",
                             .body = frame::body<write_params, write_atomically>};

const frame::Signature* const functions[] = {&write};

void import_steps(frame::ModuleBuilder& m) { m.functions(functions); }

}  // namespace

FRAME_MODULE(_runvaultprobe,
             "The store's save with its system calls in a test's hand.",
             import_steps)
