// What stands at a result's name before a save, and what a new file keeps of it: whether
// the caller may replace it, and the owner, group, mode and access ACL the new file takes
// over, so that a replace grants nobody access the earlier file did not. Native,
// errno-returning, safe to run without the GIL; every call is restarted after an
// interruption (they do the same when made twice).
#pragma once

// Python.h first, before any system header, as it asks.
#include "frame/ref.hpp"

#include <sys/types.h>

#include <string>

namespace runvault::fs {

// A file's access ACL as the kernel stores it (the system.posix_acl_access attribute).
struct AccessAcl {
    enum class State {
        none,     // the file has none, or the file system keeps none
        present,  // `bytes`
        unknown,  // it could not be read (no /proc to reach it through)
    };
    State state = State::none;
    std::string bytes;
};

// What is at the name, as the name itself shows it (a link is not followed). No descriptor
// is kept on it: another machine of a shared file system may replace it meanwhile (a kept
// descriptor then answers ESTALE), and an overlay would copy a lower file up only to have
// it replaced.
struct Earlier {
    enum class Kind {
        none,   // nothing: a new result
        file,   // a regular file, which the caller may write (and so in place)
        other,  // a FIFO, socket or device the caller may write: replaced, never written
        link,   // a symbolic link: replaced by the new file, never written through
    };
    Kind kind = Kind::none;
    dev_t device = 0;  // which file it is
    ino_t inode = 0;
    mode_t mode = 0;  // its permission bits (with set-id and sticky bits)
    uid_t owner = 0;
    gid_t group = 0;
    AccessAcl acl;

    bool exists() const { return kind != Kind::none; }
    // Whether the new file takes over its access: an earlier file's, never a link's.
    bool keeps_access() const { return kind == Kind::file || kind == Kind::other; }
};

// Looks at what is at `name` in `dir`: nothing, a link, or a file that the caller may
// write, else the error the in-place write would meet (EISDIR, EACCES, EROFS, ETXTBSY
// ...). Returns 0 or that errno.
int look_at_earlier(int dir, const std::string& name, Earlier& earlier);

// Whether a rename over what is at the name is refused before it is tried: in a sticky
// directory (a shared, world-writable one) only the owner of the file (or link) or of the
// directory, or a caller with CAP_FOWNER, may replace it. Where the directory cannot be
// examined or the capabilities are not known, the rename will say.
bool replace_refused(int dir, const Earlier& earlier);

// The mode a new file is created with: a replace's is private (0600) until it takes the
// earlier file's; a new result's, or the file over a link, is the one the in-place write's
// open would give a new file (umask, default ACL).
mode_t creation_mode(const Earlier& earlier);

// Gives a new file, before its first byte, what it keeps of the earlier one: the owner
// and group where the writer may set them (a privileged writer both, a member of the
// earlier group that group; EPERM or EINVAL, an id the user namespace does not map, means
// it may not), then the earlier access ACL or none (not one that a default ACL of the
// directory gave it), then the mode of granted_mode, last, since an owner's change clears
// set-id bits. A new result, or a file over a link, keeps what its open gave it. Returns 0
// or errno.
int take_over(int fd, const Earlier& earlier);

// The earlier file's mode as far as the new file may have it: where its group could not be
// kept, no group bits (the new group had none of its access) and no other bits beyond what
// its group had (its members are now among the others), nor set-group-id; where its ACL
// could not be kept, the group bits of its owning group alone (the mode's group bits are
// the ACL's mask); where its owner could not be kept, no set-user-id.
mode_t granted_mode(const Earlier& earlier, bool owner_kept, bool group_kept, bool acl_kept);

}  // namespace runvault::fs
