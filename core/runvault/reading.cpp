#include "core/runvault/reading.hpp"

#include "core/runvault/descriptor.hpp"
#include "core/runvault/lookups.hpp"
#include "core/runvault/system_calls.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace runvault::fs {

namespace {

// read() until `size` bytes are in `buffer` or the file ends; `got` says how many came.
// Returns 0 or errno.
int read_fully(int fd, char* buffer, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = restarted(sys.read, fd, static_cast<void*>(buffer + got), size - got);
        if (n < 0) return errno;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return 0;
}

// What follows the part already read, up to the end of the file: in the common case one
// small read that finds the end at once. Returns 0 or errno.
int read_rest(int fd, std::string& rest) {
    char probe[4096];
    size_t got;
    if (const int error = read_fully(fd, probe, sizeof probe, got)) return error;
    rest.assign(probe, got);
    if (got < sizeof probe) return 0;
    // The file grew since it was measured: on until its end.
    for (size_t chunk = 65536;; chunk = rest.size()) {
        const size_t used = rest.size();
        rest.resize(used + chunk);
        const int error = read_fully(fd, rest.data() + used, chunk, got);
        rest.resize(used + got);
        if (error != 0) return error;
        if (got < chunk) return 0;
    }
}

// One try of read_file.
int read_once(const std::string& path, frame::Ref& content) {
    Descriptor file;
    struct stat st;
    const int error = frame::without_gil([&] {
        file.reset(restarted(sys.openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, mode_t{0}));
        if (file.get() < 0) return errno;
        // Only a hint: where it fails (a FUSE file system that forgot the file behind an
        // open descriptor, as Python's own open tolerates), the file is read to its end.
        if (restarted(sys.fstatat, file.get(), "", &st, AT_EMPTY_PATH) != 0) st.st_size = 0;
        return 0;
    });
    if (error != 0) return error;

    // The bytes object of the announced size is filled without the GIL while nothing but
    // this call knows it. Size 0 gives the shared empty object, which is never written.
    const size_t announced = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    frame::Ref bytes = frame::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(announced)));
    char* const buffer = announced > 0 ? PyBytes_AsString(bytes.get()) : nullptr;
    size_t got = 0;
    std::string rest;
    if (const int read_error = frame::without_gil([&] {
            int failed = read_fully(file.get(), buffer, announced, got);
            if (failed == 0 && got == announced) failed = read_rest(file.get(), rest);
            file.reset();
            return failed;
        })) {
        return read_error;
    }
    if (got == announced && rest.empty()) {
        content = std::move(bytes);
        return 0;
    }
    // The file shrank or grew while it was read: what it gave, in an object of that size.
    const size_t size = got + rest.size();
    content = frame::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (size > 0) {
        char* const out = PyBytes_AsString(content.get());
        if (got > 0) std::memcpy(out, buffer, got);
        if (!rest.empty()) std::memcpy(out + got, rest.data(), rest.size());
    }
    return 0;
}

}  // namespace

int read_file(const std::string& path, frame::Ref& content) {
    int error = read_once(path, content);
    for (const int milliseconds : lookup_pauses_ms) {
        if (error != ENOENT && error != ESTALE) break;
        bool listed = false;
        const bool paused = frame::without_gil([&] { return look_up_again(path, milliseconds, listed); });
        if (!paused) break;
        if (!listed) return file_gone;
        error = read_once(path, content);
    }
    return error;
}

}  // namespace runvault::fs
