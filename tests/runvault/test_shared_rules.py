"""Rules that several operations of the store share, each held by one table over the
operations: a simulations root that cannot be listed, and nothing there to answer with."""

import pytest

from korvane.core import runvault
from tests.runvault.records import identity, save, unlistable_root

ID = "0123456789abcdef"


@pytest.mark.parametrize(
    "call, blocker, error",
    [
        pytest.param(lambda: runvault.load_simulation_result(ID), "file", NotADirectoryError, id="load, a plain file"),
        pytest.param(lambda: runvault.delete_simulation_result(ID), "file", NotADirectoryError, id="delete, a plain file"),
        pytest.param(lambda: runvault.list_simulation_results(), "file", NotADirectoryError, id="list, a plain file"),
        pytest.param(lambda: runvault.list_simulation_results(), "denied", PermissionError, id="list, not readable"),
        pytest.param(lambda: runvault._find_simulation_file(ID), "file", NotADirectoryError, id="lookup, a plain file"),
        pytest.param(lambda: runvault._find_simulation_file(ID), "denied", PermissionError, id="lookup, not readable"),
    ],
)
def test_a_root_that_cannot_be_listed_raises_the_listing_error(request, call, blocker, error):
    """Where the simulations root exists but cannot be listed, the error of its listing
    reaches the caller, naming the root as os.listdir does."""
    root = unlistable_root(request, blocker)
    with pytest.raises(OSError) as raised:
        call()
    assert (type(raised.value), raised.value.filename) == (error, str(root))


def arrange(state, root, settings):
    """Gives the store the named state."""
    if state == "an empty root":
        root.mkdir()
    elif state == "a dangling link as root":
        link = root.parent / "link"
        link.symlink_to(root.parent / "absent")
        settings.configure(simulations_dir=link)
    elif state == "one saved result":
        save()
    else:
        assert state == "no root"


@pytest.mark.parametrize(
    "state, call, answer",
    [
        pytest.param("no root", lambda: runvault.load_simulation_result(ID), None, id="load, no root"),
        pytest.param("an empty root", lambda: runvault.load_simulation_result(ID), None, id="load, an empty root"),
        pytest.param("an empty root", lambda: runvault.find_simulation_result(**identity()), None, id="find, an empty root"),
        pytest.param("no root", lambda: runvault.list_simulation_results(), [], id="list, no root"),
        pytest.param("no root", lambda: runvault.list_simulation_results(simulation_type="circuit"), [], id="list a type, no root"),
        pytest.param("a dangling link as root", lambda: runvault.list_simulation_results(), [], id="list, a dangling link as root"),
        pytest.param("no root", lambda: runvault.delete_simulation_result(ID), False, id="delete, no root"),
        pytest.param("an empty root", lambda: runvault.delete_simulation_result(ID), False, id="delete, an empty root"),
        pytest.param("one saved result", lambda: runvault.clear_simulation_results(component_name="absent"), 0, id="clear another component"),
        pytest.param("one saved result", lambda: runvault.clear_simulation_results(simulation_type="absent"), 0, id="clear another type"),
        pytest.param("no root", lambda: runvault._find_simulation_file(ID), None, id="lookup, no root"),
        pytest.param("a dangling link as root", lambda: runvault._find_simulation_file("id"), None, id="lookup, a dangling link as root"),
    ],
)
def test_nothing_there_is_the_empty_answer_with_nothing_logged_or_changed(tmp_path, root, settings, logs, state, call, answer):
    """Where nothing matches (no root, an empty one, a dangling link as root, filters that
    match no stored result), the answer is None, False, 0 or an empty list, no log record
    is written, and nothing is created or removed."""
    arrange(state, root, settings)
    logs.clear()
    before = sorted(tmp_path.rglob("*"))
    got = call()
    assert (type(got), got) == (type(answer), answer)
    assert logs.record_tuples == []
    assert sorted(tmp_path.rglob("*")) == before
