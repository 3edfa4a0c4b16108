// Linked once per target by `make toolchain-warm-up` with the release build's flags, so
// that zig builds its libc++ and glibc stubs for that target into the cache ahead of the
// wheels, which then find them there.
#include <string>
#include <vector>

extern "C" int korvane_toolchain_warm_up(int n) {
    std::vector<std::string> names(static_cast<size_t>(n), "warm");
    return static_cast<int>(names.size());
}
