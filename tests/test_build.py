"""What the build installs: each module exports its entry point and nothing else, and its
type stub sits beside it."""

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
