// _runvaultprobe: the store with its system calls in a test's hand. It links the store's
// own code (its functions, made and bound here as the module's import makes them, and its
// file-system code) and, while a probed call runs, every entry of its copy of the
// system-call table first asks a Python hook what to do. Built for the tests only, never installed;
// the installed module's table is out of its reach.
//
//   write_atomically(path, content, hook) -> None, or the OSError the save raises
//   probed(hook, call, *args) -> call(*args), with this module's functions probed
//   save_simulation_result, load_simulation_result, ...: the store's functions, bound in
//       this module (they look up their names here, and call one another here)
//
// hook(call, what, detail) is called before each system call, with the GIL (taken back
// for it where the store gave it up; an exception that is set meanwhile, a signal
// handler's, is kept aside while it runs):
//   call    the table entry: "openat", "linkat", "fdatasync", "readdir", "nanosleep" ...
//   what    what the call is about: "result" (a name ending in ".json"), "temporary" (a
//           name of the store's temporaries), "unnamed" (an O_TMPFILE open, and its
//           descriptor), "directory" (any other name: the root, a type directory), "caller"
//           (the ids and capabilities), "pause" (nanosleep); a descriptor or listing, or
//           a path /proc/self/fd/N, is about what it was opened as ("other" where it was
//           not opened here)
//   detail  openat: (flags, mode); fchmod: the mode; fchown: (owner, group), -1 where
//           unchanged; read, write: the byte count; linkat: "descriptor" (AT_EMPTY_PATH)
//           or "proc"; renameat: what the target is; fstatat: its flags; nanosleep: the
//           pause in milliseconds; getxattr, fsetxattr, fremovexattr: the attribute's
//           name; fallocate: (mode, length); ftruncate: the length; else None
// and answers:
//   None        the call goes to the kernel
//   an errno    the call fails with it, the kernel untouched
//   0           the call succeeds, the kernel untouched (for calls that return 0; a
//               listing's readdir ends there; a nanosleep does not sleep)
//   -N          signal N arrives during the call: it is raised (its Python handler runs
//               when the store next checks for signals) and the call answers EINTR
//   ("signal", N)  signal N arrives during the call, which goes to the kernel
//   ("after", N)   the call goes to the kernel, then signal N arrives and it answers
//               EINTR all the same (a FUSE or network file system that did the call):
//               openat, linkat, renameat, unlinkat (an opened descriptor is closed)
//   geteuid and getegid: an int is the id they answer
//   fstatat: (owner, group) goes to the kernel and reports that owner and group
//   capget: 0 answers no capability at all; (low, high) the effective set's two words
// An exception of the hook stops the hook: every later call goes to the kernel, and the
// probed call raises it once it has returned.
#include "core/runvault/functions.hpp"
#include "core/runvault/path_text.hpp"
#include "core/runvault/saving.hpp"
#include "core/runvault/system_calls.hpp"
#include "frame/call.hpp"
#include "frame/module.hpp"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace fs = runvault::fs;

namespace names {
FRAME_NAME(write_atomically);
FRAME_NAME(probed);
}  // namespace names

// The probed call: the hook, and what the descriptors were opened as.
struct Probe {
    PyObject* hook = nullptr;
    std::unique_ptr<frame::SavedError> hook_error;  // the hook's exception, kept aside
    std::map<int, std::string> opened;              // descriptor -> what it was opened as
};
Probe probe;

std::string what_name(const char* name) {
    const std::string_view path(name);
    const size_t slash = path.rfind('/');
    const std::string_view text = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (text.ends_with(".json")) return "result";
    if (text.starts_with(".runvault-") && text.ends_with(".tmp")) return "temporary";
    return "directory";
}

std::string what_descriptor(int fd) {
    const auto found = probe.opened.find(fd);
    return found == probe.opened.end() ? "other" : found->second;
}

// What a path is about: the file of a descriptor where it is /proc/self/fd/N.
std::string what_path(const char* path) {
    constexpr std::string_view proc = "/proc/self/fd/";
    const std::string_view text(path);
    if (text.starts_with(proc) && text.find('/', proc.size()) == std::string_view::npos) {
        return what_descriptor(std::atoi(path + proc.size()));
    }
    return what_name(path);
}

// What the hook answered, read while it still had the GIL (the probed calls may run
// without it).
struct Answer {
    bool number = false;  // an int: `value`
    long value = 0;
    int signal = 0;       // ("signal", N): N
    int after = 0;        // ("after", N): N
    bool pair = false;    // (first, second), of ints
    long long first = 0, second = 0;
};

Answer read_answer(PyObject* answer) {
    Answer read;
    if (PyLong_Check(answer)) {
        read.number = true;
        read.value = PyLong_AsLong(answer);
    } else if (PyTuple_Check(answer) && PyTuple_GET_SIZE(answer) == 2) {
        PyObject* const first = PyTuple_GET_ITEM(answer, 0);
        PyObject* const second = PyTuple_GET_ITEM(answer, 1);
        if (PyUnicode_Check(first) && PyUnicode_CompareWithASCIIString(first, "signal") == 0) {
            read.signal = static_cast<int>(PyLong_AsLong(second));
        } else if (PyUnicode_Check(first) && PyUnicode_CompareWithASCIIString(first, "after") == 0) {
            read.after = static_cast<int>(PyLong_AsLong(second));
        } else if (PyLong_Check(first) && PyLong_Check(second)) {
            read.pair = true;
            read.first = PyLong_AsLongLong(first);
            read.second = PyLong_AsLongLong(second);
        }
    }
    PyErr_Clear();  // an answer out of range reads as the kernel's
    return read;
}

// The hook's answer (nothing where the call goes to the kernel as it is). `detail` makes
// the detail object (or nullptr for None), only when the hook is asked. errno is kept
// across the hook, and so is an exception set before it (a signal handler's).
template <class Detail>
Answer ask(const char* call, const std::string& what, Detail&& detail) {
    if (probe.hook == nullptr || probe.hook_error) return {};
    const int saved_errno = errno;
    const frame::GilAgain gil;
    Answer read;
    {
        const frame::SavedError pending;
        frame::Ref call_text = frame::Ref::steal(PyUnicode_FromString(call));
        frame::Ref what_text =
            frame::Ref::steal(PyUnicode_FromStringAndSize(what.data(), static_cast<Py_ssize_t>(what.size())));
        frame::Ref detail_object = call_text && what_text ? detail() : frame::Ref();
        frame::Ref answer;
        if (call_text && what_text && (detail_object || !PyErr_Occurred())) {
            PyObject* args[] = {call_text.get(), what_text.get(), detail_object ? detail_object.get() : Py_None};
            answer = frame::Ref::steal(PyObject_Vectorcall(probe.hook, args, 3, nullptr));
        }
        if (!answer) {
            probe.hook_error = std::make_unique<frame::SavedError>();
        } else if (answer.get() != Py_None) {
            read = read_answer(answer.get());
        }
    }
    errno = saved_errno;
    return read;
}

Answer ask(const char* call, const std::string& what) {
    return ask(call, what, [] { return frame::Ref(); });
}

// An errno answer: -1 with errno set, or 0; -N: signal N raised, -1 with EINTR; false
// otherwise (the call goes to the kernel; a ("signal", N) answer raises N first).
template <class Result>
bool answered(const Answer& answer, Result& result) {
    if (answer.signal != 0) {
        const int saved_errno = errno;
        std::raise(answer.signal);
        errno = saved_errno;
        return false;
    }
    if (!answer.number) return false;
    if (answer.value == 0) {
        result = 0;
        return true;
    }
    if (answer.value < 0) {
        std::raise(static_cast<int>(-answer.value));
        errno = EINTR;
    } else {
        errno = static_cast<int>(answer.value);
    }
    result = -1;
    return true;
}

// What the kernel's call gave, or, after an ("after", N) answer, -1 with EINTR once signal
// N is raised.
int reported(const Answer& answer, int result) {
    if (answer.after == 0) return result;
    std::raise(answer.after);
    errno = EINTR;
    return -1;
}

frame::Ref number(long long value) { return frame::Ref::steal(PyLong_FromLongLong(value)); }
frame::Ref text(const std::string& value) {
    return frame::Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}
frame::Ref pair(long long a, long long b) { return frame::Ref::steal(Py_BuildValue("(LL)", a, b)); }

int probed_openat(int dir, const char* name, int flags, mode_t mode) {
    const std::string what = (flags & O_TMPFILE) == O_TMPFILE ? "unnamed" : what_name(name);
    const Answer answer = ask("openat", what, [&] { return pair(flags, mode); });
    int result;
    if (answered(answer, result)) return result;
    const int fd = fs::c_library.openat(dir, name, flags, mode);
    if (fd >= 0 && answer.after != 0) fs::c_library.close(fd);
    if (fd >= 0 && answer.after == 0) probe.opened[fd] = what;
    return fd >= 0 ? reported(answer, fd) : fd;
}

int probed_fstatat(int dir, const char* name, struct stat* st, int flags) {
    const std::string what = *name == '\0' && (flags & AT_EMPTY_PATH) ? what_descriptor(dir) : what_name(name);
    const Answer answer = ask("fstatat", what, [&] { return number(flags); });
    int result;
    if (answered(answer, result)) return result;
    result = fs::c_library.fstatat(dir, name, st, flags);
    if (result == 0 && answer.pair) {
        st->st_uid = static_cast<uid_t>(answer.first);
        st->st_gid = static_cast<gid_t>(answer.second);
    }
    return result;
}

int probed_faccessat(int dir, const char* name, int mode, int flags) {
    int result;
    if (answered(ask("faccessat", what_name(name)), result)) return result;
    return fs::c_library.faccessat(dir, name, mode, flags);
}

int probed_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    const Answer answer =
        ask("linkat", what_name(to), [&] { return text(flags & AT_EMPTY_PATH ? "descriptor" : "proc"); });
    int result;
    if (answered(answer, result)) return result;
    result = fs::c_library.linkat(from_dir, from, to_dir, to, flags);
    return result == 0 ? reported(answer, result) : result;
}

int probed_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    const Answer answer = ask("renameat", what_name(from), [&] { return text(what_name(to)); });
    int result;
    if (answered(answer, result)) return result;
    result = fs::c_library.renameat(from_dir, from, to_dir, to);
    return result == 0 ? reported(answer, result) : result;
}

int probed_unlinkat(int dir, const char* name, int flags) {
    const Answer answer = ask("unlinkat", what_name(name));
    int result;
    if (answered(answer, result)) return result;
    result = fs::c_library.unlinkat(dir, name, flags);
    return result == 0 ? reported(answer, result) : result;
}

int probed_mkdirat(int dir, const char* name, mode_t mode) {
    int result;
    if (answered(ask("mkdirat", what_name(name)), result)) return result;
    return fs::c_library.mkdirat(dir, name, mode);
}

ssize_t probed_getxattr(const char* path, const char* name, void* value, size_t size) {
    ssize_t result;
    if (answered(ask("getxattr", what_path(path), [&] { return text(name); }), result)) return result;
    return fs::c_library.getxattr(path, name, value, size);
}

int probed_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    int result;
    if (answered(ask("fsetxattr", what_descriptor(fd), [&] { return text(name); }), result)) return result;
    return fs::c_library.fsetxattr(fd, name, value, size, flags);
}

int probed_fremovexattr(int fd, const char* name) {
    int result;
    if (answered(ask("fremovexattr", what_descriptor(fd), [&] { return text(name); }), result)) return result;
    return fs::c_library.fremovexattr(fd, name);
}

int probed_fallocate(int fd, int mode, off_t offset, off_t length) {
    int result;
    if (answered(ask("fallocate", what_descriptor(fd), [&] { return pair(mode, length); }), result)) return result;
    return fs::c_library.fallocate(fd, mode, offset, length);
}

int probed_ftruncate(int fd, off_t length) {
    int result;
    if (answered(ask("ftruncate", what_descriptor(fd), [&] { return number(length); }), result)) return result;
    return fs::c_library.ftruncate(fd, length);
}

ssize_t probed_read(int fd, void* buffer, size_t size) {
    ssize_t result;
    if (answered(ask("read", what_descriptor(fd), [&] { return number(static_cast<long long>(size)); }), result))
        return result;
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
        const int error = errno;
        fs::c_library.close(fd);  // a descriptor is gone after close, whatever it answers
        errno = error;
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
    if (answered(ask("readdir", what_descriptor(dirfd(dir))), result)) {
        if (result == 0) errno = 0;  // the end of the listing
        return nullptr;
    }
    return fs::c_library.readdir(dir);
}

int probed_closedir(DIR* dir) {
    probe.opened.erase(dirfd(dir));
    return fs::c_library.closedir(dir);
}

template <class Id>
Id probed_id(const char* call, Id (*real)()) {
    const Answer answer = ask(call, "caller");
    return answer.number ? static_cast<Id>(answer.value) : real();
}

int probed_getgroups(int size, gid_t* groups) {
    int result;
    if (answered(ask("getgroups", "caller"), result)) return result;
    return fs::c_library.getgroups(size, groups);
}

int probed_capget(cap_user_header_t header, cap_user_data_t data) {
    const Answer answer = ask("capget", "caller");
    int result;
    if (answered(answer, result)) return result;
    result = fs::c_library.capget(header, data);
    if (result == 0 && answer.pair) {
        data[0].effective = static_cast<__u32>(answer.first);
        data[1].effective = static_cast<__u32>(answer.second);
    }
    return result;
}

int probed_nanosleep(const struct timespec* duration, struct timespec* left) {
    const double milliseconds =
        static_cast<double>(duration->tv_sec) * 1e3 + static_cast<double>(duration->tv_nsec) / 1e6;
    int result;
    if (answered(ask("nanosleep", "pause", [&] { return frame::Ref::steal(PyFloat_FromDouble(milliseconds)); }),
                 result)) {
        if (left != nullptr) *left = result == 0 ? timespec{} : *duration;
        return result;
    }
    return fs::c_library.nanosleep(duration, left);
}

constexpr fs::SystemCalls probed_calls = {
    .openat = probed_openat,
    .fstatat = probed_fstatat,
    .faccessat = probed_faccessat,
    .linkat = probed_linkat,
    .renameat = probed_renameat,
    .unlinkat = probed_unlinkat,
    .mkdirat = probed_mkdirat,
    .getxattr = probed_getxattr,
    .fsetxattr = probed_fsetxattr,
    .fremovexattr = probed_fremovexattr,
    .read = probed_read,
    .write = probed_write,
    .fallocate = probed_fallocate,
    .ftruncate = probed_ftruncate,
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
    .capget = probed_capget,
    .nanosleep = probed_nanosleep,
};

// The probed table for as long as it lives; the C library's again after. The hook's
// exception, if it raised, is set when it goes (in place of the call's outcome).
class Probing {
public:
    explicit Probing(PyObject* hook) {
        if (probe.hook != nullptr) frame::raise(PyExc_RuntimeError, "a probed call is running already");
        probe = Probe{hook, nullptr, {}};
        fs::sys = probed_calls;
    }
    ~Probing() {
        fs::sys = fs::c_library;
        probe = Probe{};
    }
    // Whether the hook raised; its exception is then set in place of any other.
    bool hook_raised() {
        if (!probe.hook_error) return false;
        PyErr_Clear();
        probe.hook_error.reset();
        return true;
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
    Probing probing(hook);
    const int error = fs::write_atomically(encoded, bytes);
    if (probing.hook_raised() || PyErr_Occurred()) frame::propagate();
    if (error != 0) {
        frame::Ref filename = frame::str(path);
        frame::raise_os_error(error, filename.get());
    }
    return frame::none();
}

frame::Ref probed(const frame::Namespace&, const frame::Args<3>& args) {
    auto [hook, call, call_args] = args.values();
    if (!PyCallable_Check(hook)) frame::raise(PyExc_TypeError, "hook must be callable");
    Probing probing(hook);
    PyObject* const result = PyObject_Call(call, call_args, nullptr);
    if (probing.hook_raised()) {
        Py_XDECREF(result);
        frame::propagate();
    }
    return frame::check(result);
}

constexpr frame::Param write_params[] = {
    {"path", frame::Kind::PositionalOrKeyword, "str"},
    {"content", frame::Kind::PositionalOrKeyword, "bytes"},
    {"hook", frame::Kind::PositionalOrKeyword, "Callable[[str, str, Any], Any]"},
};

constexpr frame::Param probed_params[] = {
    {"hook", frame::Kind::PositionalOrKeyword, "Callable[[str, str, Any], Any]"},
    {"call", frame::Kind::PositionalOrKeyword, "Callable[..., Any]"},
    {"args", frame::Kind::VarPositional, "Any"},
};

const frame::Signature write{.name = names::write_atomically,
                             .returns = "None",
                             .doc = "The store's save of `content` at `path`, each system call asked of `hook` first.",
                             .body = frame::body<write_params, write_atomically>};

const frame::Signature probed_call{.name = names::probed,
                                   .returns = "Any",
                                   .doc = "call(*args), each system call of this module's store asked of `hook` first.",
                                   .body = frame::body<probed_params, probed>};

const frame::Signature* const functions[] = {&write, &probed_call};

void import_steps(frame::ModuleBuilder& m) {
    runvault::import_steps(m);
    m.functions(functions);
}

}  // namespace

FRAME_MODULE(_runvaultprobe, "The store with its system calls in a test's hand.", import_steps)
