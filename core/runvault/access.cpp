#include "core/runvault/access.hpp"

#include "core/runvault/descriptor.hpp"
#include "core/runvault/system_calls.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace runvault::fs {

namespace {

constexpr const char* access_acl = "system.posix_acl_access";

// The layout of that attribute: a little-endian version word (2), then 8-byte entries of
// a 16-bit tag, 16-bit permissions (rwx) and a 32-bit id.
constexpr size_t acl_header = 4, acl_entry = 8;
constexpr uint16_t acl_group_obj = 0x04, acl_mask = 0x10;

uint16_t read_u16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                             << 8);
}

// The permissions of the entry tagged `tag`, or -1 where there is none (or the bytes are not
// an ACL of this layout).
int acl_permissions(const std::string& bytes, uint16_t tag) {
    if (bytes.size() < acl_header || (bytes.size() - acl_header) % acl_entry != 0) return -1;
    for (size_t at = acl_header; at < bytes.size(); at += acl_entry) {
        if (read_u16(bytes, at) == tag) return read_u16(bytes, at + 2) & 07;
    }
    return -1;
}

// The ACL with no permissions left for the owning group: for a new file whose group is
// another than the earlier file's.
std::string without_owning_group(std::string bytes) {
    if (acl_permissions(bytes, acl_group_obj) < 0) return bytes;
    for (size_t at = acl_header; at < bytes.size(); at += acl_entry) {
        if (read_u16(bytes, at) == acl_group_obj) bytes[at + 2] = bytes[at + 3] = '\0';
    }
    return bytes;
}

// The owning group's own permission bits (at the group position): the mode's group bits,
// or under an ACL its group entry within the mask; none where the ACL is not known.
mode_t owning_group_bits(const Earlier& earlier) {
    switch (earlier.acl.state) {
        case AccessAcl::State::none: return earlier.mode & S_IRWXG;
        case AccessAcl::State::unknown: return 0;
        case AccessAcl::State::present: break;
    }
    const int group = acl_permissions(earlier.acl.bytes, acl_group_obj);
    const int mask = acl_permissions(earlier.acl.bytes, acl_mask);
    if (group < 0) return 0;
    return static_cast<mode_t>((mask < 0 ? group : group & mask) << 3);
}

// Whether a file system answer means that it keeps no extended attributes or ACLs.
bool keeps_no_acls(int error) { return error == EOPNOTSUPP || error == ENOSYS; }

// The access ACL of the file behind `fd` (an O_PATH descriptor, which the attribute calls
// do not take: reached through /proc/self/fd, which leads to that very file). Returns 0 or
// errno (ENOENT: no /proc, or the file is gone).
int read_acl(int fd, AccessAcl& acl) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    for (;;) {
        const ssize_t size =
            restarted(sys.getxattr, static_cast<const char*>(path), access_acl, static_cast<void*>(nullptr), size_t{0});
        if (size < 0) {
            if (errno != ENODATA && !keeps_no_acls(errno)) return errno;
            acl = AccessAcl{};
            return 0;
        }
        acl.bytes.resize(static_cast<size_t>(size));
        const ssize_t got = restarted(sys.getxattr, static_cast<const char*>(path), access_acl,
                                      static_cast<void*>(acl.bytes.data()), acl.bytes.size());
        if (got >= 0) {
            acl.bytes.resize(static_cast<size_t>(got));
            acl.state = AccessAcl::State::present;
            return 0;
        }
        if (errno != ERANGE) return errno;  // ERANGE: it grew meanwhile
    }
}

bool in_group(gid_t group) {
    if (group == sys.getegid()) return true;
    const int count = sys.getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = sys.getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == group) return true;
    }
    return false;
}

// 0 where the in-place write's open would write the file, else the errno it would meet.
// faccessat answers. Where it cannot (EPERM or ENOSYS: a seccomp policy of a container
// runtime that does not know faccessat2, which the C library asks first, and then gives
// up), the file's mode and the caller's ids decide, and where they refuse, the open itself
// does (it also knows capabilities and ACLs), its descriptor closed at once.
int may_write(int dir, const std::string& name, const struct stat& st) {
    if (restarted(sys.faccessat, dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != EPERM && errno != ENOSYS) return errno;
    const mode_t bit = st.st_uid == sys.geteuid() ? S_IWUSR : in_group(st.st_gid) ? S_IWGRP : S_IWOTH;
    if ((st.st_mode & bit) != 0) return 0;
    Descriptor file(
        restarted(sys.openat, dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode_t{0}));
    return file.get() < 0 ? errno : 0;
}

// One look at what is at the name: through a descriptor of what the name leads to (O_PATH,
// no link followed), so that its mode, owner and ACL are all of one file. Returns 0 or
// errno; `acl_unread` where only the ACL could not be read.
int look_once(int dir, const std::string& name, Earlier& earlier, bool& acl_unread) {
    earlier = Earlier{};
    acl_unread = false;
    const Descriptor at_name(restarted(sys.openat, dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, mode_t{0}));
    if (at_name.get() < 0) return errno == ENOENT ? 0 : errno;
    struct stat st;
    if (restarted(sys.fstatat, at_name.get(), "", &st, AT_EMPTY_PATH) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    const Earlier seen{Earlier::Kind::link, st.st_dev, st.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid, {}};
    if (S_ISLNK(st.st_mode)) {
        earlier = seen;
        return 0;
    }
    if (const int error = may_write(dir, name, st)) return error == ENOENT ? 0 : error;
    earlier = seen;
    earlier.kind = S_ISREG(st.st_mode) ? Earlier::Kind::file : Earlier::Kind::other;
    const int error = read_acl(at_name.get(), earlier.acl);
    acl_unread = error != 0;
    return error;
}

}  // namespace

int look_at_earlier(int dir, const std::string& name, Earlier& earlier) {
    for (int look = 1;; ++look) {
        bool acl_unread = false;
        const int error = look_once(dir, name, earlier, acl_unread);
        if (error != ENOENT && error != ESTALE) return error;
        // The file that the name led to went before it was looked at: replaced through
        // another client of a shared file system (ESTALE), or on a FUSE file system whose
        // nodes go by path (ENOENT). A lookup by name, which the kernel makes afresh where
        // it finds its own gone stale, says whether anything is there now; then it is
        // looked at again. The third time, or without /proc, its ACL is not known; a file
        // that is gone each time it is looked at (other writers replacing it over and over)
        // counts as none, as the lookup by name that met it gone would count it.
        struct stat st;
        if (restarted(sys.fstatat, dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            earlier = Earlier{};
            return 0;
        }
        if (look < 3) continue;
        if (acl_unread) {
            earlier.acl.state = AccessAcl::State::unknown;
            return 0;
        }
        if (error != ENOENT) return error;
        earlier = Earlier{};
        return 0;
    }
}

bool replace_refused(int dir, const Earlier& earlier) {
    const uid_t caller = sys.geteuid();
    if (earlier.owner == caller) return false;
    struct stat st;
    if (restarted(sys.fstatat, dir, "", &st, AT_EMPTY_PATH) != 0) return false;
    return (st.st_mode & S_ISVTX) != 0 && st.st_uid != caller && !may(CAP_FOWNER);
}

mode_t creation_mode(const Earlier& earlier) { return earlier.keeps_access() ? 0600 : 0666; }

mode_t granted_mode(const Earlier& earlier, bool owner_kept, bool group_kept, bool acl_kept) {
    mode_t special = earlier.mode & 07000, group = earlier.mode & S_IRWXG, other = earlier.mode & S_IRWXO;
    const mode_t user = earlier.mode & S_IRWXU;
    const mode_t owning_group = owning_group_bits(earlier);
    if (!acl_kept) group = owning_group;
    if (!group_kept) {
        if (!acl_kept) group = 0;  // a kept ACL's mask stays, its group entry emptied
        other &= owning_group >> 3;
        special &= ~static_cast<mode_t>(S_ISGID);
    }
    if (!owner_kept) special &= ~static_cast<mode_t>(S_ISUID);
    return special | user | group | other;
}

int take_over(int fd, const Earlier& earlier) {
    if (!earlier.keeps_access()) return 0;
    struct stat st;
    if (restarted(sys.fstatat, fd, "", &st, AT_EMPTY_PATH) != 0) return errno;

    // The owner and group, where the writer may set them.
    bool owner_kept = st.st_uid == earlier.owner, group_kept = st.st_gid == earlier.group;
    const auto may_not = [](int error) { return error == EPERM || error == EINVAL; };
    if (!owner_kept || !group_kept) {
        const uid_t owner = owner_kept ? static_cast<uid_t>(-1) : earlier.owner;
        const gid_t group = group_kept ? static_cast<gid_t>(-1) : earlier.group;
        if (restarted(sys.fchown, fd, owner, group) == 0) {
            owner_kept = group_kept = true;
        } else if (!may_not(errno)) {
            return errno;
        } else if (!owner_kept && !group_kept) {
            if (restarted(sys.fchown, fd, static_cast<uid_t>(-1), group) == 0) {
                group_kept = true;
            } else if (!may_not(errno)) {
                return errno;
            }
        }
    }

    // The access ACL: the earlier file's, or none.
    bool acl_kept = false;
    if (earlier.acl.state == AccessAcl::State::present) {
        const std::string acl = group_kept ? earlier.acl.bytes : without_owning_group(earlier.acl.bytes);
        if (restarted(sys.fsetxattr, fd, access_acl, static_cast<const void*>(acl.data()), acl.size(), 0) == 0) {
            acl_kept = true;
        } else if (!keeps_no_acls(errno) && !may_not(errno)) {
            return errno;
        }
    } else if (restarted(sys.fremovexattr, fd, access_acl) != 0 && errno != ENODATA && !keeps_no_acls(errno)) {
        return errno;
    }

    return restarted(sys.fchmod, fd, granted_mode(earlier, owner_kept, group_kept, acl_kept)) == 0 ? 0 : errno;
}

}  // namespace runvault::fs
