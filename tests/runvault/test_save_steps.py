"""The save's one decision, step by step, in-process: the probe module runs the store's own
save with each of its system calls first put to a hook, which fails it, answers it
otherwise or looks at the directory at that moment (what a kill there would leave). No
root and no kernel feature needed, on any architecture."""

import errno
import os
import signal
import stat
from dataclasses import dataclass

import pytest

from tests.runvault.probing import Hook, Rule, probe

OLD = b'{\n  "n": 1\n}'
NEW = b'{\n  "n": 2,\n  "samples": [\n' + b",\n".join(b"    0.%d" % k for k in range(2000)) + b"\n  ]\n}"
THEIRS = b'{\n  "n": 3\n}'
NAME = "wg_0123456789abcdef.json"
AT_EMPTY_PATH = 0x1000  # fstatat's flag for a descriptor's own file
SOMEONE, SOMEONES_GROUP = 4242, 4343


# Where the file system or kernel has no unnamed files, or cannot name one through its
# descriptor (Linux before 6.10 without CAP_DAC_READ_SEARCH), as the hook makes it answer.
WAYS = {
    "unnamed": (),
    "proc": (Rule("linkat", None, errno.ENOENT, detail="descriptor"),),
    "named": (Rule("openat", "unnamed", errno.EOPNOTSUPP),),
}


def way_here(directory, way):
    """Skips a case of the unnamed file's ways where the file system makes no unnamed files
    (FUSE): the kernel's answer would send the save the named way whatever the hook says."""
    if way == "named":
        return
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY))
    except OSError as error:
        if error.errno != errno.EOPNOTSUPP:
            raise
        pytest.skip("no unnamed files on this file system (the cases of the named way run)")


def listing(type_dir):
    """{name: bytes} of the directory, temporaries under the name "temporary"."""
    found = {}
    for name in sorted(os.listdir(type_dir)):
        key = "temporary" if name.startswith(".runvault-") and name.endswith(".tmp") else name
        assert key not in found, sorted(os.listdir(type_dir))
        found[key] = (type_dir / name).read_bytes()
    return found


@pytest.fixture
def type_dir(tmp_path):
    os.umask(umask := os.umask(0o022))
    yield tmp_path / "circuit"
    os.umask(umask)


def save(path, rules=(), watch=None):
    hook = Hook(rules, watch)
    try:
        probe.write_atomically(path, NEW, hook)
        return hook, None
    except OSError as error:
        return hook, error


def names_given_after_their_sync(calls):
    """Whether every call that gives the new bytes a name (a link, a rename) comes after a
    successful-looking sync of the file that holds them."""
    synced = set()
    for call, what, _detail in calls:
        if call == "fdatasync":
            synced.add(what)
        elif call == "linkat" and "unnamed" not in synced:
            return False
        elif call == "renameat" and "temporary" not in synced and "unnamed" not in synced:
            return False
    return True


@dataclass(frozen=True)
class Case:
    rules: tuple = ()
    raised: int | None = None  # the errno of the OSError the save raises
    # The type directory afterwards: "new", "old", "none", "in place", "old, temporary", or
    # "theirs" (the name holds what a link or another writer put there, untouched).
    after: str = "new"
    way: str = "unnamed"
    over: bool = True  # over an earlier result (0640), or a new one
    link: bool = False  # the name is a link to another file of the caller's, outside the store
    sticky: bool = False  # the type directory is sticky and world-writable
    mode: int | None = None  # the new file's mode, where it is not the earlier file's (or the umask's)
    shows: tuple = ()  # "call what" that the calls hold, in this order
    never: tuple = ()  # "call what" that the calls never hold


EPERM_FROM_FACCESSAT = Rule("faccessat", "result", errno.EPERM)
ANOTHERS_RESULT = Rule("fstatat", "result", (SOMEONE, SOMEONES_GROUP))
ANOTHER_CALLER = Rule("geteuid", "caller", SOMEONE)
NO_CAPABILITIES = Rule("capget", "caller", 0)
CAP_FOWNER = Rule("capget", "caller", (1 << 3, 0))
# The earlier file refused its rename: the in-place way (its open is the second of the
# result's, after the look at it).
IN_PLACE = Rule("renameat", "temporary", errno.EACCES)
WRITE_OPEN = 2
# A file system that did the call and still answered EINTR (the test's SIGUSR1 handler returns).
DONE_THEN_INTERRUPTED = ("after", signal.SIGUSR1)


def another_writer_saves(path):
    def write():
        path.write_bytes(THEIRS)
        return None  # and the call goes on to the kernel

    return write


def swapped_for(path, kind):
    """An answer that puts a link (to a file outside the store) or another file at the name
    just before the call, which then goes on to the kernel."""

    def swap():
        path.unlink()
        if kind == "link":
            path.symlink_to(path.parent.parent / "outside")
        else:
            path.write_bytes(THEIRS)

    return swap


CASES = {
    # Over an earlier result: the look at it.
    "the earlier file cannot be examined": Case((Rule("fstatat", "result", errno.EIO),), errno.EIO, "old"),
    "faccessat refuses": Case((Rule("faccessat", "result", errno.EACCES),), errno.EACCES, "old"),
    "faccessat answers EPERM and the mode allows": Case((EPERM_FROM_FACCESSAT,), never=("openat result",)),
    "the earlier file cannot be looked at": Case((Rule("openat", "result", errno.EIO),), errno.EIO, "old"),
    "its ACL cannot be read": Case((Rule("getxattr", "result", errno.EIO),), errno.EIO, "old"),
    # The file the name led to gone before it was looked at (another client replaced it:
    # ESTALE; a FUSE file system whose nodes go by path: ENOENT).
    "the earlier file went stale before the look at it: looked at again": Case(
        (Rule("fstatat", "result", errno.ESTALE, 1),),
        shows=("openat result (O_PATH)", "fstatat result", "fstatat result", "openat result (O_PATH)", "fstatat result", "renameat temporary"),
    ),
    "the earlier file gone at every look, its name still there: a new result": Case(
        (Rule("fstatat", "result", errno.ENOENT, detail=AT_EMPTY_PATH),),
        mode=0o644,
        shows=(
            "openat result (O_PATH)",
            "openat result (O_PATH)",
            "openat result (O_PATH)",
            "linkat result",
            "linkat temporary",
            "renameat temporary",
        ),
    ),
    "the earlier file stale at every look: the save fails": Case(
        (Rule("fstatat", "result", errno.ESTALE, detail=AT_EMPTY_PATH),), errno.ESTALE, "old", never=("openat unnamed", "openat temporary")
    ),
    "the earlier file gone, and its name by a lookup too: a new result": Case(
        (Rule("fstatat", "result", errno.ENOENT, 1), Rule("fstatat", "result", errno.ENOENT, 2)),
        mode=0o644,
        shows=("linkat result", "linkat temporary", "renameat temporary"),
    ),
    "faccessat answers ENOSYS and the mode allows": Case((Rule("faccessat", "result", errno.ENOSYS),)),
    "faccessat answers EPERM, the mode refuses, the open refuses": Case(
        (EPERM_FROM_FACCESSAT, Rule("geteuid", "caller", SOMEONE), Rule("openat", "result", errno.EACCES)), errno.EACCES, "old"
    ),
    "faccessat answers EPERM, the mode refuses, the open allows": Case(
        (EPERM_FROM_FACCESSAT, Rule("geteuid", "caller", SOMEONE)), shows=("openat result", "close result")
    ),
    # The unnamed file.
    "the unnamed open fails: the named way": Case((Rule("openat", "unnamed", errno.ENOSPC),), shows=("openat temporary", "renameat temporary")),
    "the new file cannot be examined": Case((Rule("fstatat", "unnamed", errno.EIO),), errno.EIO, "old"),
    "the mode cannot be set": Case((Rule("fchmod", "unnamed", errno.EIO),), errno.EIO, "old"),
    "a default ACL cannot be dropped": Case((Rule("fremovexattr", "unnamed", errno.EIO),), errno.EIO, "old"),
    "no space for the bytes": Case((Rule("write", "unnamed", errno.ENOSPC),), errno.ENOSPC, "old"),
    "a write that takes nothing": Case((Rule("write", "unnamed", 0),), errno.EIO, "old"),
    "a write interrupted": Case((Rule("write", "unnamed", errno.EINTR, 1),), shows=("write unnamed", "write unnamed")),
    "the sync fails": Case((Rule("fdatasync", "unnamed", errno.EIO),), errno.EIO, "old", never=("linkat temporary",)),
    "a descriptor that cannot be synced": Case((Rule("fdatasync", "unnamed", errno.EINVAL),)),
    "a temporary name taken": Case((Rule("linkat", "temporary", errno.EEXIST, 1),), shows=("linkat temporary", "linkat temporary")),
    "every temporary name taken": Case((Rule("linkat", "temporary", errno.EEXIST),), errno.EEXIST, "old"),
    "the temporary link fails otherwise: the named way": Case((Rule("linkat", "temporary", errno.ENOSPC),), shows=("openat temporary",)),
    "the close before the rename fails": Case((Rule("close", "unnamed", errno.EIO),), errno.EIO, "old"),
    "the rename fails": Case((Rule("renameat", "temporary", errno.EIO),), errno.EIO, "old"),
    "the rename refused: in place": Case((Rule("renameat", "temporary", errno.EACCES),), after="in place"),
    "the temporary's link done, then interrupted": Case(
        (Rule("linkat", "temporary", DONE_THEN_INTERRUPTED),),
        shows=("linkat temporary", "fstatat temporary", "renameat temporary"),
        never=("unlinkat temporary",),
    ),
    "the rename done, then interrupted": Case(
        (Rule("renameat", "temporary", DONE_THEN_INTERRUPTED),), shows=("renameat temporary", "fstatat temporary"), never=("unlinkat temporary",)
    ),
    "the rename and the temporary's removal fail": Case(
        (Rule("renameat", "temporary", errno.EIO), Rule("unlinkat", "temporary", errno.EIO)), errno.EIO, "old, temporary"
    ),
    # The same steps of the named temporary.
    "named: the directory refuses a temporary: in place": Case((Rule("openat", "temporary", errno.EACCES),), after="in place", way="named"),
    "named: a temporary name taken": Case(
        (Rule("openat", "temporary", errno.EEXIST, 1),), way="named", shows=("openat temporary", "openat temporary")
    ),
    "named: no space for a temporary": Case((Rule("openat", "temporary", errno.ENOSPC),), errno.ENOSPC, "old", way="named"),
    "named: the new file cannot be examined": Case((Rule("fstatat", "temporary", errno.EIO),), errno.EIO, "old", way="named"),
    "named: no space for the bytes": Case((Rule("write", "temporary", errno.ENOSPC),), errno.ENOSPC, "old", way="named"),
    "named: the sync fails": Case((Rule("fdatasync", "temporary", errno.EIO),), errno.EIO, "old", way="named"),
    "named: the close fails": Case((Rule("close", "temporary", errno.EIO),), errno.EIO, "old", way="named"),
    "named: the rename fails": Case((Rule("renameat", "temporary", errno.EIO),), errno.EIO, "old", way="named"),
    "named: the rename refused: in place": Case((Rule("renameat", "temporary", errno.EPERM),), after="in place", way="named"),
    "named: the create done, then interrupted: its file removed, another name taken": Case(
        (Rule("openat", "temporary", DONE_THEN_INTERRUPTED, 1),),
        way="named",
        shows=("openat temporary", "unlinkat temporary", "openat temporary", "renameat temporary"),
    ),
    "named: the rename done, then interrupted": Case(
        (Rule("renameat", "temporary", DONE_THEN_INTERRUPTED),),
        way="named",
        shows=("renameat temporary", "fstatat temporary"),
        never=("unlinkat temporary",),
    ),
    # Naming the unnamed file through /proc/self/fd.
    "proc: a replace": Case(way="proc", shows=("linkat temporary", "linkat temporary", "renameat temporary")),
    "proc: no /proc either: the named way": Case((Rule("linkat", None, errno.ENOENT),), way="proc", shows=("openat temporary",)),
    # A new result.
    "new: a result": Case(over=False, shows=("linkat result",), never=("renameat temporary",)),
    "new: the link done, then interrupted": Case(
        (Rule("linkat", "result", DONE_THEN_INTERRUPTED),), over=False, shows=("linkat result", "fstatat result"), never=("linkat temporary",)
    ),
    "new: another writer's result between the look and the link": Case(
        over=False, shows=("linkat result", "linkat temporary", "renameat temporary")
    ),
    "new: the link fails otherwise: the named way": Case((Rule("linkat", "result", errno.ENOSPC),), over=False, shows=("openat temporary",)),
    "new: no space for the bytes": Case((Rule("write", "unnamed", errno.ENOSPC),), errno.ENOSPC, "none", over=False),
    "new: the sync fails": Case((Rule("fdatasync", "unnamed", errno.EIO),), errno.EIO, "none", over=False),
    "new: the close after the link fails": Case((Rule("close", "unnamed", errno.EIO),), over=False),
    "new, named: the rename fails": Case((Rule("renameat", "temporary", errno.EIO),), errno.EIO, "none", way="named", over=False),
    "new, named: the directory refuses a temporary": Case(
        (Rule("openat", "temporary", errno.EACCES),), errno.EACCES, "none", way="named", over=False
    ),
    "new, named: another writer's result between the look and the rename": Case(way="named", over=False),
    # Another user's result: its owner and group where the writer may set them.
    "another's result: owner and group kept": Case(
        (ANOTHERS_RESULT, Rule("fchown", "unnamed", 0)), shows=("fchown unnamed", "fchmod unnamed", "write unnamed")
    ),
    "another's result: only the group may be set": Case(
        (ANOTHERS_RESULT, Rule("fchown", "unnamed", errno.EPERM, 1), Rule("fchown", "unnamed", 0)),
        shows=("fchown unnamed", "fchown unnamed", "fchmod unnamed", "write unnamed"),
    ),
    # The group not kept: its bits go (0640 gives 0600), and the others' beyond the group's.
    "another's result: neither may be set": Case(
        (ANOTHERS_RESULT, Rule("fchown", "unnamed", errno.EPERM)), mode=0o600, shows=("fchown unnamed", "fchown unnamed", "write unnamed")
    ),
    "another's result: an id the user namespace does not map": Case(
        (ANOTHERS_RESULT, Rule("fchown", "unnamed", errno.EINVAL)), mode=0o600, shows=("fchown unnamed", "fchown unnamed")
    ),
    "another's result: the owner cannot be set for another reason": Case(
        (ANOTHERS_RESULT, Rule("fchown", "unnamed", errno.EIO)), errno.EIO, "old"
    ),
    "another's result, named: kept before the first byte": Case(
        (ANOTHERS_RESULT, Rule("fchown", "temporary", 0)),
        way="named",
        shows=("openat temporary", "fchown temporary", "fchmod temporary", "write temporary"),
    ),
    # A sticky directory.
    "sticky: neither it nor the result the caller's: in place at once": Case(
        (ANOTHER_CALLER, NO_CAPABILITIES), after="in place", sticky=True, never=("openat unnamed", "openat temporary")
    ),
    "sticky: neither the caller's, but it has CAP_FOWNER: replaced": Case((ANOTHER_CALLER, CAP_FOWNER), sticky=True),
    "sticky: neither the caller's, its capabilities unknown: replaced": Case(
        (ANOTHER_CALLER, Rule("capget", "caller", errno.EPERM)), sticky=True
    ),
    "sticky: the result the caller's: replaced": Case(sticky=True),
    "sticky: the directory the caller's: replaced": Case((ANOTHERS_RESULT, Rule("fchown", "unnamed", 0)), sticky=True),
    # The in-place way: only into the file it looked at, and no byte dropped before the new
    # ones are known to fit.
    "in place: its space reserved first": Case(
        (IN_PLACE,), after="in place", shows=("fallocate result", "write result", "ftruncate result", "fdatasync result")
    ),
    "in place: a link there since the look": Case((IN_PLACE,), errno.EPERM, "theirs", never=("write result",)),
    # Another user's new file, which the file system may give the inode number of the one
    # removed (ext4 does at once): its owner tells it apart.
    "in place: another file there since the look": Case(
        (IN_PLACE, Rule("fstatat", "result", (SOMEONE, SOMEONES_GROUP), WRITE_OPEN)), errno.EPERM, "theirs", never=("write result",)
    ),
    "in place: no space": Case((IN_PLACE, Rule("fallocate", "result", errno.ENOSPC)), errno.ENOSPC, "old", never=("write result",)),
    "in place: over quota": Case((IN_PLACE, Rule("fallocate", "result", errno.EDQUOT)), errno.EDQUOT, "old", never=("write result",)),
    "in place: nothing reserved, no space at the first write": Case(
        (IN_PLACE, Rule("fallocate", "result", errno.EOPNOTSUPP), Rule("write", "result", errno.ENOSPC)), errno.ENOSPC, "old"
    ),
    "in place: nothing reserved": Case((IN_PLACE, Rule("fallocate", "result", errno.EOPNOTSUPP)), after="in place"),
    "in place: a write that takes nothing": Case((IN_PLACE, Rule("write", "result", 0)), errno.EIO, "old"),
    # A link at the name: replaced by a new file of the caller's, never written through.
    "a link: replaced": Case(link=True, never=("openat result",)),
    "a link, named: replaced": Case(link=True, way="named"),
    "a link whose replace the kernel refuses": Case((Rule("renameat", "temporary", errno.EPERM),), errno.EPERM, "theirs", link=True),
    "a link in a sticky directory, neither the caller's: refused at once": Case(
        (ANOTHER_CALLER, NO_CAPABILITIES), errno.EPERM, "theirs", link=True, sticky=True, never=("openat unnamed", "openat temporary")
    ),
    "a link in a sticky directory, the caller has CAP_FOWNER: replaced": Case((ANOTHER_CALLER, CAP_FOWNER), link=True, sticky=True),
}

# The errno of the other writer's race rows is the kernel's own: their rule runs at the call.
RACES = {
    "new: another writer's result between the look and the link": ("linkat", "result"),
    "new, named: another writer's result between the look and the rename": ("renameat", "temporary"),
}
# What another user puts at the name between the save's look at it and its open for the
# in-place write.
SWAPS = {"in place: a link there since the look": "link", "in place: another file there since the look": "file"}


@pytest.fixture
def returning_handler():
    """A SIGUSR1 handler that returns, for the calls answered DONE_THEN_INTERRUPTED."""
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: None)
    yield
    signal.signal(signal.SIGUSR1, previous)


@pytest.mark.parametrize("name", CASES)
def test_each_step_of_a_save(type_dir, returning_handler, name):
    case = CASES[name]
    type_dir.mkdir()
    way_here(type_dir, case.way)
    path, outside = type_dir / NAME, type_dir.parent / "outside"
    outside.write_bytes(THEIRS)  # the caller's own file, outside the store
    if case.link:
        path.symlink_to(outside)
    elif case.over:
        path.write_bytes(OLD)
        path.chmod(0o640)
        before = path.stat()
    if case.sticky:
        type_dir.chmod(0o1777)
    rules = [*case.rules, *WAYS[case.way]]
    if name in RACES:
        rules.insert(0, Rule(*RACES[name], another_writer_saves(path), nth=1))
    if name in SWAPS:
        rules.insert(0, Rule("openat", "result", swapped_for(path, SWAPS[name]), WRITE_OPEN))

    hook, error = save(path, rules)

    calls = hook.names()
    raised = None if error is None else [type(error), error.errno, error.filename]
    assert raised == (None if case.raised is None else [type(OSError(case.raised, "")), case.raised, str(path)]), calls
    expected = {
        "new": {NAME: NEW},
        "in place": {NAME: NEW},
        "old": {NAME: OLD},
        "none": {},
        "old, temporary": {NAME: OLD, "temporary": NEW},
        "theirs": {NAME: THEIRS},
    }[case.after]
    assert listing(type_dir) == expected, calls
    assert outside.read_bytes() == THEIRS, calls  # never written through a link
    assert path.is_symlink() == (case.after == "theirs" and (case.link or SWAPS.get(name) == "link")), calls
    if case.after in ("new", "in place"):
        after = path.stat()
        # The earlier file's, or the umask's (a new result, or the file over a link).
        mode = case.mode or (0o640 if case.over and not case.link else 0o644)
        assert oct(stat.S_IMODE(after.st_mode)) == oct(mode)
        if case.over and not case.link:
            assert (after.st_ino == before.st_ino) == (case.after == "in place"), calls
    assert names_given_after_their_sync(hook.calls), calls
    shown = iter(calls)
    assert all(step in shown for step in case.shows), calls
    assert not set(case.never) & set(calls), calls


@pytest.mark.parametrize("way", ["unnamed", "named"])
def test_another_users_result_asks_for_its_owner_and_group_then_for_its_group_only(type_dir, way):
    type_dir.mkdir()
    way_here(type_dir, way)
    path = type_dir / NAME
    path.write_bytes(OLD)
    what = "unnamed" if way == "unnamed" else "temporary"
    hook, error = save(path, [ANOTHERS_RESULT, Rule("fchown", what, errno.EPERM, 1), Rule("fchown", what, 0), *WAYS[way]])
    assert error is None
    assert [detail for call, _, detail in hook.calls if call == "fchown"] == [(SOMEONE, SOMEONES_GROUP), (-1, SOMEONES_GROUP)]
    # Its own group on another user's result: the group alone.
    hook, error = save(path, [Rule("fstatat", "result", (SOMEONE, os.getegid())), Rule("fchown", what, 0), *WAYS[way]])
    assert error is None
    assert [detail for call, _, detail in hook.calls if call == "fchown"] == [(SOMEONE, -1)]


@pytest.mark.parametrize("over", [True, False], ids=["over an earlier result", "a new result"])
def test_a_named_temporary_is_private_until_it_takes_its_final_mode_before_its_first_byte(type_dir, over):
    type_dir.mkdir()
    path = type_dir / NAME
    if over:
        path.write_bytes(OLD)
        path.chmod(0o600)
    modes = []

    def at_a_call():
        call, what, _ = hook_calls[-1]
        if what == "temporary" and call in ("fstatat", "write"):
            (temporary,) = (name for name in os.listdir(type_dir) if name.startswith(".runvault-"))
            modes.append(f"{call} {oct(stat.S_IMODE((type_dir / temporary).stat().st_mode))}")

    hook = Hook(WAYS["named"], at_a_call)
    hook_calls = hook.calls
    probe.write_atomically(path, NEW, hook)
    # Created 0600 (0644 for a new result: the umask's, as the in-place write's open gives it).
    assert modes == (["fstatat 0o600", "write 0o600"] if over else ["write 0o644"])
    assert listing(type_dir) == {NAME: NEW}


KILLED_WAYS = [("unnamed", True), ("unnamed", False), ("proc", True), ("proc", False), ("named", True), ("named", False)]


@pytest.mark.parametrize("way, over", KILLED_WAYS, ids=[f"{w}, {'over' if o else 'new'}" for w, o in KILLED_WAYS])
def test_a_kill_at_any_call_leaves_names_only_on_synced_bytes(type_dir, way, over):
    # The directory is looked at before every system call of one save: what a kill there
    # would leave. The result's name holds the old bytes (or nothing) until it holds the
    # new ones; another name holds the new bytes only once they are synced, and a part of
    # them only where there are no unnamed files (a named temporary).
    type_dir.mkdir()
    way_here(type_dir, way)
    path = type_dir / NAME
    if over:
        path.write_bytes(OLD)
    left = []
    hook = Hook(WAYS[way], lambda: left.append((len(hook.calls), listing(type_dir))))
    probe.write_atomically(path, NEW, hook)
    left.append((len(hook.calls) + 1, listing(type_dir)))
    for count, files in left:
        synced_before = any(call == "fdatasync" for call, _, _ in hook.calls[: count - 1])
        assert files.get(NAME, OLD if over else None) in ((OLD if over else None), NEW), hook.names()[:count]
        assert files.get(NAME) != NEW or synced_before, hook.names()[:count]
        if "temporary" in files and way == "named":
            assert NEW.startswith(files["temporary"]), hook.names()[:count]
        elif "temporary" in files:
            assert files["temporary"] == NEW and synced_before, hook.names()[:count]
    # The last: the result, no temporary.
    assert left[-1][1] == {NAME: NEW}
    # Where there are unnamed files a kill leaves a temporary only between its link and its rename.
    kills_leaving_one = [hook.names()[count - 1] for count, files in left if "temporary" in files]
    if way != "named":
        assert set(kills_leaving_one) <= {"close unnamed", "renameat temporary"}
