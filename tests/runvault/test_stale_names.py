"""A name that a lookup or a listing has just shown, met as gone (ENOENT) or stale (ESTALE)
when it is opened, tested or removed: on a network or FUSE file system that is, for a
moment, how a name looked up just before a save's rename over it answers. The name is
looked up again after 1, 2, 4 and 8 ms, and the last answer stands. In-process through the
probe, which answers each call as the case says."""

import errno
import os

import pytest

from tests.runvault.probing import Hook, Rule, probe
from tests.runvault.records import identity, place, record

ID = "0123456789abcdef"
ALL_PAUSES = [1.0, 2.0, 4.0, 8.0]
TESTED, FSTAT = 0, 0x1000  # the flags of the existence test's fstatat, and of the read's (AT_EMPTY_PATH)


def times(call, error, count, detail=None):
    """The first `count` calls of `call` on a result file answer `error`."""
    return (
        [Rule(call, "result", error, nth=k) for k in range(1, count + 1)]
        if detail is None
        else [Rule(call, "result", error, nth=k, detail=detail) for k in range(1, count + 1)]
    )


def load():
    return probe.load_simulation_result(ID)


def find():
    return probe.find_simulation_result(**identity())


def listing():
    return probe.list_simulation_results()


def delete():
    return probe.delete_simulation_result(ID)


# name: (call, rules, what it gives: "record", None, True, False, a number of records listed,
#        or (exception class, errno); the pauses before the name was looked up again; the
#        messages logged, "PATH" standing for the result's path)
CASES = {
    "load: the open stale once": (load, times("openat", errno.ESTALE, 1), "record", [1.0], []),
    "load: the open stale four times": (load, times("openat", errno.ESTALE, 4), "record", ALL_PAUSES, []),
    "load: the open stale every time": (load, times("openat", errno.ESTALE, 5), (OSError, errno.ESTALE), ALL_PAUSES, []),
    "load: the open gone twice": (load, times("openat", errno.ENOENT, 2), "record", [1.0, 2.0], []),
    "load: the open gone every time": (load, times("openat", errno.ENOENT, 5), (FileNotFoundError, errno.ENOENT), ALL_PAUSES, []),
    "load: a read stale once": (load, times("read", errno.ESTALE, 1), "record", [1.0], []),
    "load: the existence test stale three times": (load, times("fstatat", errno.ESTALE, 3, TESTED), "record", [1.0, 2.0, 4.0], []),
    "load: the existence test gone every time": (
        load,
        times("fstatat", errno.ENOENT, 5, TESTED),
        None,
        ALL_PAUSES,
        ["Simulation file not found: PATH"],
    ),
    "load: the open refused": (load, times("openat", errno.EACCES, 1), (PermissionError, errno.EACCES), [], []),
    "load: the open fails otherwise": (load, times("openat", errno.EIO, 1), (OSError, errno.EIO), [], []),
    # Only where the read starts: the file is read to its end all the same.
    "load: the fstat of the open file gone": (load, [Rule("fstatat", "result", errno.ENOENT, nth=2, detail=FSTAT)], "record", [], []),
    "find: the open stale once": (find, times("openat", errno.ESTALE, 1), "record", [1.0], []),
    "list: an open stale twice": (listing, times("openat", errno.ESTALE, 2), 2, [1.0, 2.0], []),
    "list: an open stale every time": (listing, times("openat", errno.ESTALE, 5), 1, ALL_PAUSES, ["Failed to parse simulation file: ANY"]),
    "delete: the existence test stale twice": (delete, times("fstatat", errno.ESTALE, 2), True, [1.0, 2.0], ["Deleted simulation file: PATH"]),
    "delete: the existence test gone every time": (delete, times("fstatat", errno.ENOENT, 5), False, ALL_PAUSES, []),
    "delete: the unlink stale twice": (delete, times("unlinkat", errno.ESTALE, 2), True, [1.0, 2.0], ["Deleted simulation file: PATH"]),
    "delete: the unlink stale every time": (delete, times("unlinkat", errno.ESTALE, 5), (OSError, errno.ESTALE), ALL_PAUSES, []),
    # Another process removed it first: not removed by this call, at once.
    "delete: the unlink gone": (delete, times("unlinkat", errno.ENOENT, 1), False, [], []),
}


@pytest.mark.parametrize("name", CASES)
def test_a_name_just_shown_is_looked_up_again_where_it_answers_gone_or_stale(root, logs, name):
    call, rules, gives, pauses, messages = CASES[name]
    # The result as a find computes its ID, and a second one in another type directory.
    simulation_id = ID if call is not find else probe._compute_simulation_id(**identity())
    path = place(root / "circuit" / f"wg_{simulation_id}.json", record(simulation_id=simulation_id))
    other = place(root / "a" / "other_aaaaaaaaaaaaaaaa.json", record(component_name="other", simulation_id="aaaaaaaaaaaaaaaa"))
    hook = Hook([*rules, Rule("nanosleep", "pause", 0)])  # the pauses asked for, not slept
    try:
        got = probe.probed(hook, call)
    except OSError as error:
        assert (type(error), error.errno, error.filename) == (*gives, str(path)), hook.names()
    else:
        if gives == "record":
            assert got == record(simulation_id=simulation_id)
        elif isinstance(gives, int) and not isinstance(gives, bool):
            assert len(got) == gives
        else:
            assert got is gives
    assert hook.pauses() == pauses
    logged = [r.getMessage() for r in logs.records]
    if messages == ["Failed to parse simulation file: ANY"]:
        assert logged in ([f"Failed to parse simulation file: {p}"] for p in (path, other))
    else:
        assert logged == [message.replace("PATH", str(path)) for message in messages]
    assert os.path.exists(path) == (gives is not True)


@pytest.mark.parametrize("call", [load, delete])
def test_a_name_that_is_gone_from_its_directory_when_it_is_looked_up_again_is_not_tried_again(root, logs, call):
    # Removed by another process: the open (the unlink) met its name gone or stale, and the
    # directory, listed afresh, no longer shows it. The load finds no file, as when its
    # existence test finds none; the delete finds its file gone, as when the unlink answers
    # ENOENT: not removed by it.
    path = place(root / "circuit" / f"wg_{ID}.json", record())
    answer = errno.ENOENT if call is load else errno.ESTALE

    def removed():
        path.unlink()
        return answer

    hook = Hook([Rule("openat" if call is load else "unlinkat", "result", removed, nth=1), Rule("nanosleep", "pause", 0)])
    assert probe.probed(hook, call) is (None if call is load else False)
    assert hook.pauses() == [1.0] and hook.names()[-1] in ("readdir directory", "closedir directory")
    assert [r.getMessage() for r in logs.records] == ([f"Simulation file not found: {path}"] if call is load else [])


def test_a_scan_that_finds_no_name_is_not_looked_up_again(root):
    place(root / "circuit" / "wg_aaaaaaaaaaaaaaaa.json", record(simulation_id="aaaaaaaaaaaaaaaa"))
    hook = Hook()
    for call in (load, delete):
        assert probe.probed(hook, call) in (None, False)
    assert hook.pauses() == []
