"""What a save over an earlier result keeps of its access: its access ACL with its mode,
and where the group or the ACL cannot be kept, none of the bits that would now reach
someone else. In-process through the probe, on the file system under tmp_path (skipped
where it keeps no ACLs)."""

import errno
import os
import stat
import struct

import pytest

from tests.runvault.probing import Hook, Rule, probe

OLD, NEW = b'{\n  "n": 1\n}', b'{\n  "n": 2\n}'
NAME = "wg_0123456789abcdef.json"
ACCESS, DEFAULT = "system.posix_acl_access", "system.posix_acl_default"
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF
NAMED = 1003  # a user the ACL names
SOMEONE, SOMEONES_GROUP = 4242, 4343


def acl(**entries):
    """The attribute's bytes: user, group, mask, other as "rw-"-style texts, and named
    users as user_<uid>."""
    tags = {"user": USER_OBJ, "group": GROUP_OBJ, "mask": MASK, "other": OTHER}
    parts = []
    for key, text in entries.items():
        perm = sum(bit for bit, letter in zip((4, 2, 1), text) if letter != "-")
        tag, uid = (USER, int(key.split("_")[1])) if key.startswith("user_") else (tags[key], NO_ID)
        parts.append((tag, perm, uid))
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *part) for part in sorted(parts))


def entries(path):
    """The file's access ACL as {(tag, id): perm}, or None where it has none."""
    try:
        data = os.getxattr(path, ACCESS, follow_symlinks=False)
    except OSError as error:
        if error.errno == errno.ENODATA:
            return None
        raise
    return {(tag, uid): perm for tag, perm, uid in struct.iter_unpack("<HHI", data[4:])}


@pytest.fixture
def type_dir(tmp_path):
    directory = tmp_path / "circuit"
    directory.mkdir()
    try:
        os.setxattr(directory, DEFAULT, acl(user="rwx", group="r-x", other="r-x"))
        os.removexattr(directory, DEFAULT)
    except OSError as error:
        if error.errno not in (errno.EOPNOTSUPP, errno.ENOTSUP):
            raise
        pytest.skip("the file system keeps no ACLs")
    return directory


def earlier(type_dir, mode, access=None):
    path = type_dir / NAME
    path.write_bytes(OLD)
    os.chmod(path, mode)
    if access is not None:
        os.setxattr(path, ACCESS, access)
    return path


# The earlier file of the report: user 1003 may write it through the ACL, its group only read.
SHARED = acl(user="rw-", user_1003="rw-", group="r--", mask="rw-", other="---")
# Its group may read it, everyone else too.
READABLE = acl(user="rw-", user_1003="rw-", group="r--", mask="rw-", other="r--")
# Its owner and group as another user's, which the writer may not set.
NOT_KEPT = (Rule("fstatat", "result", (SOMEONE, SOMEONES_GROUP)), Rule("fchown", None, errno.EPERM))

CASES = {
    # name: (the earlier file's mode and ACL, rules, the new file's mode and ACL entries)
    "the ACL kept with the mode": (
        (0o660, SHARED),
        (),
        (0o660, {(USER_OBJ, NO_ID): 6, (USER, NAMED): 6, (GROUP_OBJ, NO_ID): 4, (MASK, NO_ID): 6, (OTHER, NO_ID): 0}),
    ),
    "the group not kept: its entry emptied, the mask and named users kept": (
        (0o660, SHARED),
        NOT_KEPT,
        (0o660, {(USER_OBJ, NO_ID): 6, (USER, NAMED): 6, (GROUP_OBJ, NO_ID): 0, (MASK, NO_ID): 6, (OTHER, NO_ID): 0}),
    ),
    "the ACL refused: the group's own bits, not the mask": ((0o660, SHARED), (Rule("fsetxattr", None, errno.EOPNOTSUPP),), (0o640, None)),
    "the ACL not known (no /proc): no group bits": ((0o664, READABLE), (Rule("getxattr", "result", errno.ENOENT),), (0o604, None)),
    "no ACL: the mode": ((0o640, None), (), (0o640, None)),
    "no ACL, the group not kept: no group bits, the others' no more than the group's": ((0o604, None), NOT_KEPT, (0o600, None)),
    "no ACL, the group not kept, others as the group": ((0o644, None), NOT_KEPT, (0o604, None)),
}


@pytest.mark.parametrize("way", ["unnamed", "named"])
@pytest.mark.parametrize("case", CASES)
def test_a_replace_grants_nobody_access_the_earlier_file_did_not(type_dir, case, way):
    (mode, access), rules, (new_mode, new_entries) = CASES[case]
    path = earlier(type_dir, mode, access)
    inode = path.stat().st_ino
    rules = [*rules, *((Rule("openat", "unnamed", errno.EOPNOTSUPP),) if way == "named" else ())]
    probe.write_atomically(path, NEW, Hook(rules))
    assert path.read_bytes() == NEW and path.stat().st_ino != inode
    assert (oct(stat.S_IMODE(path.stat().st_mode)), entries(path)) == (oct(new_mode), new_entries)


def test_a_default_acl_of_the_directory_reaches_a_new_result_but_not_a_replace(type_dir):
    # What the directory's default ACL gives a new file the earlier result did not have.
    os.setxattr(type_dir, DEFAULT, acl(user="rw-", user_1003="rw-", group="r--", mask="rw-", other="---"))
    path = earlier(type_dir, 0o640)
    assert entries(path) is not None  # written after the default came: it has one
    os.removexattr(path, ACCESS)
    os.chmod(path, 0o640)
    probe.write_atomically(path, NEW, Hook())
    assert (oct(stat.S_IMODE(path.stat().st_mode)), entries(path)) == ("0o640", None)
    fresh = type_dir / "other_0123456789abcdef.json"
    probe.write_atomically(fresh, NEW, Hook())
    assert (USER, NAMED) in entries(fresh)
