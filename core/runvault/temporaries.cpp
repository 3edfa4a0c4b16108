#include "core/runvault/temporaries.hpp"

#include "core/runvault/directories.hpp"
#include "core/runvault/system_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <vector>

namespace runvault::fs {

std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = std::random_device{}();
    char name[64];
    std::snprintf(name, sizeof name, ".runvault-%d-%llx-%x.tmp", static_cast<int>(getpid()), seed,
                  counter.fetch_add(1));
    return name;
}

bool is_temporary_name(std::string_view name) {
    constexpr std::string_view prefix = ".runvault-", suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // A run of 1 to `most` characters of a kind, then `end` (or the end of the name).
    const auto run = [&](bool hex, size_t most, char end) {
        size_t n = 0;
        while (n < name.size() && ((name[n] >= '0' && name[n] <= '9') || (hex && name[n] >= 'a' && name[n] <= 'f')))
            ++n;
        if (n == 0 || n > most) return false;
        name.remove_prefix(n);
        if (end == '\0') return name.empty();
        if (name.empty() || name.front() != end) return false;
        name.remove_prefix(1);
        return true;
    };
    return run(false, 10, '-') && run(true, 16, '-') && run(true, 8, '\0');
}

void remove_stale_temporaries(const std::string& dir_path) {
    const Directory listing = open_listing(dir_path);
    if (!listing) return;
    const int dir = dirfd(listing.get());
    std::vector<std::string> names;
    while (const dirent* entry = next_entry(listing.get())) {
        if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    const time_t stale_before = time(nullptr) - stale_temporary_age;
    for (const std::string& name : names) {
        // Links are not followed, and only regular files go: a directory or a link of
        // such a name is not the store's. A file that is gone or cannot be removed (another
        // clear was quicker, no permission) is left to whoever has it.
        struct stat st;
        if (restarted(sys.fstatat, dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_mtime < stale_before) unlinked(dir, name.c_str());
    }
}

}  // namespace runvault::fs
