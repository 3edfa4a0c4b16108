// Names that a listing has just shown, where the file system answers as if they had gone
// (ENOENT) or gone stale (ESTALE): looked up again before the store believes it.
#pragma once

// Python.h first, before any system header, as it asks.
#include "frame/ref.hpp"

#include <string>

namespace runvault::fs {

// The pauses, in milliseconds, after which a name that a listing has just shown is looked
// up again where the file system answers as if it had gone (ENOENT) or gone stale (ESTALE).
// A save replaces a result atomically by a rename over it; on a network or FUSE file
// system a reader that looked the name up just before the rename reaches the replaced
// file, which is gone (GlusterFS: ESTALE or ENOENT; path-based FUSE: ENOENT). The last
// try's answer stands: a file that is really gone is then reported as gone.
constexpr int lookup_pauses_ms[] = {1, 2, 4, 8};

// One of those pauses, then the name looked up again: its directory listed afresh. A
// lookup by name would not do: another machine's rename is news to this client, which
// keeps leading the name to the replaced file for about a second (measured on GlusterFS:
// 1.0-1.1 s of retries by name, against one or two after a listing); a listing asks the
// server, and the client takes the names it shows. Runs without the GIL; `listed` says
// whether the listing shows the name. False where a signal handler raised during the
// pause (nothing is listed then).
bool look_up_again(const std::string& path, int milliseconds, bool& listed);

// Whether anything is at a name that a listing has just shown (links followed): where the
// file system answers ENOENT or ESTALE, the name is looked up again after the pauses of
// lookup_pauses_ms. An error counts as absent.
bool listed_name_exists(const std::string& path);

// unlink(path), for a name that a listing has just shown: where it answers ESTALE, the
// name is looked up again after the pauses of lookup_pauses_ms; a name that its directory
// no longer shows is gone (ENOENT). An interrupted unlink is not made blindly again
// (fs::unlinked). Returns 0 or errno.
int remove_file(const std::string& path);

}  // namespace runvault::fs
