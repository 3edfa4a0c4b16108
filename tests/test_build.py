"""What the build installs: each module exports its entry point and nothing else, its type
stub sits beside it, and the distribution carries the build's version."""

import importlib
import importlib.metadata
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import korvane.core.cellbank
import korvane.core.runvault

REPO = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("module, entry", [(korvane.core.runvault, "PyInit_runvault"), (korvane.core.cellbank, "PyInit_cellbank")])
def test_only_the_entry_point_is_exported(module, entry):
    listing = subprocess.run(["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in listing.stdout.splitlines() if line.split()[1] in "TDBRVWiu"]
    assert exported == [entry]


@pytest.mark.parametrize("module", [korvane.core.runvault, korvane.core.cellbank], ids=["runvault", "cellbank"])
def test_the_type_stub_is_installed_beside_the_module(module):
    name = module.__name__.rsplit(".", 1)[1]
    installed = Path(module.__file__).with_name(f"{name}.pyi")
    assert installed.read_bytes() == (REPO / "core" / name / f"{name}.pyi").read_bytes()


def installed_distribution():
    """The installed distribution whose files hold the modules the suites import, or None
    where they come from a build directory (make test-asan, make test T=)."""
    try:
        distribution = importlib.metadata.distribution("korvane-storage-core")
    except importlib.metadata.PackageNotFoundError:
        return None
    files = {Path(distribution.locate_file(file)).resolve() for file in distribution.files or ()}
    return distribution if Path(korvane.core.runvault.__file__).resolve() in files else None


@pytest.mark.skipif(installed_distribution() is None, reason="the modules come from a build directory, not an installed distribution")
def test_the_build_version_is_read_from_the_distribution_not_the_modules():
    project = re.search(r"^project\([^)]*?version : '([^']+)'", (REPO / "meson.build").read_text(), re.M | re.S)[1]
    assert importlib.metadata.version("korvane-storage-core") == project
    # the modules' own __version__ is the host's, as lazy_import hands it out
    assert str(korvane.core.runvault.__version__) == importlib.import_module("korvane").__version__
