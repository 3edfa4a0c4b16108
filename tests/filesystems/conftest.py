"""The file system a run of these cases stands on, as tools/fs-matrix describes it in
KORVANE_FS (JSON: "name", "mount", "scratch" — a directory on another file system —
and, for GlusterFS, "client2", the volume's second mount, "server", "netns" (the network
namespace its server and clients live in), "volume" and "cli", the socket of its daemon
for `gluster --glusterd-sock`). Without it the cases are
not collected: they need the mounts that `make test-filesystems` makes."""

import json
import os

import pytest

DESCRIBED = os.environ.get("KORVANE_FS")
collect_ignore_glob = [] if DESCRIBED else ["test_*.py"]


def pytest_configure(config):
    config.addinivalue_line("markers", "only(*names): a case for the named file systems of the matrix only")


def pytest_collection_modifyitems(config, items):
    """Cases marked `only` run on the file systems they name, and are deselected elsewhere."""
    if not DESCRIBED:
        return
    name = json.loads(DESCRIBED)["name"]
    kept, dropped = [], []
    for item in items:
        marker = item.get_closest_marker("only")
        (dropped if marker is not None and name not in marker.args else kept).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


@pytest.fixture
def fs():
    return json.loads(DESCRIBED)
