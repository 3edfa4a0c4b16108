#include "core/runvault/lookups.hpp"

#include "core/runvault/directories.hpp"
#include "core/runvault/path_text.hpp"
#include "core/runvault/system_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace runvault::fs {

namespace {

// One of the pauses of lookup_pauses_ms: false where a signal handler raised meanwhile.
bool pause(int milliseconds) { return pause_whole({0, milliseconds * 1000000L}) == 0; }

// Whether a listing of the name's directory, made now, shows the name.
bool still_listed(const std::string& path) {
    const std::string_view name = file_name_of(path);
    bool listed = false;
    scan_dir(parent_of(path), [&](std::string_view entry, unsigned char) { return listed = entry == name; });
    return listed;
}

// `look` (0 or an errno) made again after each pause while it answers ESTALE or, with
// `gone_too`, ENOENT, and the name is still listed; the last answer, or ENOENT where the
// directory no longer shows the name (it is gone, whatever the stale handle said).
template <class Look>
int looked_up_again(const std::string& path, bool gone_too, Look&& look) {
    int error = look();
    for (const int milliseconds : lookup_pauses_ms) {
        if (error != ESTALE && !(gone_too && error == ENOENT)) break;
        if (!pause(milliseconds)) break;
        if (!still_listed(path)) return ENOENT;
        error = look();
    }
    return error;
}

}  // namespace

bool look_up_again(const std::string& path, int milliseconds, bool& listed) {
    if (!pause(milliseconds)) return false;
    listed = still_listed(path);
    return true;
}

bool listed_name_exists(const std::string& path) {
    struct stat st;
    return looked_up_again(path, true, [&] {
               return restarted(sys.fstatat, AT_FDCWD, path.c_str(), &st, 0) == 0 ? 0 : errno;
           }) == 0;
}

int remove_file(const std::string& path) {
    return looked_up_again(path, false, [&] { return unlinked(AT_FDCWD, path.c_str()); });
}

}  // namespace runvault::fs
