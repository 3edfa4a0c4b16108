// The store's temporaries: the names a save gives a file before it takes a result's name,
// and the pruning of those that a killed writer left. Native, safe to run without the GIL.
#pragma once

// Python.h first, before any system header, as it asks.
#include "frame/ref.hpp"

#include <ctime>
#include <string>
#include <string_view>

namespace runvault::fs {

// A name for a new temporary: ".runvault-<pid>-<seed>-<n>.tmp". No ".json" ending, so that
// no listing takes it for a result; the seed tells apart processes of one pid on machines
// sharing a root, the counter the saves of one process.
std::string temporary_name();

// Whether `name` is one that temporary_name() gives, digit for digit.
bool is_temporary_name(std::string_view name);

// How old a temporary of the store must be before a clear removes it. The store's own
// writers hold theirs for the length of one save, writing all along (and each write moves
// its mtime on); what is older than a day is a killed writer's. The day covers clocks of
// other machines sharing a root that run wrong by hours (a clock kept in local time is up
// to 14 hours off), a save of gigabytes over a slow network file system, and a writer
// stopped for a while; a writer stopped for longer than that finds its temporary gone
// and fails with FileNotFoundError, its earlier result untouched.
constexpr time_t stale_temporary_age = 24 * 60 * 60;

// Removes the temporaries of this store in the directory (regular files of exactly the
// name pattern of its temporaries, links not followed) whose mtime is older than
// stale_temporary_age. Never fails: what cannot be listed, examined or removed stays. An
// interrupted unlink is not made blindly again (fs::unlinked).
void remove_stale_temporaries(const std::string& dir_path);

}  // namespace runvault::fs
