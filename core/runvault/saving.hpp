// The save: a result's bytes put at its name, as one decision between three ways.
// Native, errno-returning, safe to run without the GIL.
#pragma once

// Python.h first, before any system header, as it asks.
#include "frame/ref.hpp"

#include <string>
#include <string_view>

namespace runvault::fs {

// Replaces `path` with `content`, as one decision between three ways: an unnamed file
// (O_TMPFILE) in the same directory, linked to the file's name or, over what is there
// already, to a temporary name (one that does not end in ".json") and renamed over it; a
// temporary created exclusively under its name where the file system has no unnamed
// files; and the earlier file written in place where the directory refuses a temporary or
// a rename over that file (a read-only directory, a sticky one where neither it nor the
// file is the caller's and the caller has no CAP_FOWNER). The name is examined itself (a
// link there is not followed) and no file but the one examined is ever written: a link at
// the name is replaced by the new file, and where that replace is refused the save is
// (EPERM or EACCES), everything left as it was. The bytes are written whole and synced
// before the file is linked or renamed, so that no name the store gives points at bytes
// that are not on the disk (but that of a temporary named from the start, while it is
// written). A save over an earlier file is allowed where the in-place write would be, and
// the new file takes over what access.hpp says before its first byte; until then a named
// temporary is private (0600). On failure the temporary is removed and `path` keeps what
// it held, on the in-place way too where the file system reserves the space first. A
// signal handler that raises (EINTR) is such a failure, but for the in-place write once
// its first byte is written, which it does not stop halfway. Returns 0 or errno.
int write_atomically(const std::string& path, std::string_view content);

}  // namespace runvault::fs
