// Reading a result file whole. Native, safe to run without the GIL but for the bytes
// object it fills; the open, fstat and reads are restarted after an interruption (they do
// the same when made twice).
#pragma once

// Python.h first, before any system header, as it asks.
#include "frame/ref.hpp"

#include <string>

namespace runvault::fs {

// What read_file answers where the name that a listing showed is gone from its directory
// (another process deleted the result meanwhile): no errno, since the caller answers as
// it does when it finds no file, not with an error.
constexpr int file_gone = -1;

// The whole content of a file that a listing has just shown, as a new bytes object, read
// straight into it; the GIL is released around the system calls. The size fstat gives is
// only where the read starts (a file that grows or shrinks meanwhile gives what its reads
// returned up to its end; one whose fstat fails is read to its end all the same). Where
// the open or a read answers ENOENT or ESTALE, the name is looked up again (see
// lookup_pauses_ms) and read afresh. Returns 0, file_gone, or the errno of open or read
// (and `content` stays empty); raises what a signal handler raised.
int read_file(const std::string& path, frame::Ref& content);

}  // namespace runvault::fs
