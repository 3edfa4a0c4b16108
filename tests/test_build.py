"""What the build installs: each module exports its entry point and nothing else."""

import shutil
import subprocess

import pytest

import korvane.core.cellbank
import korvane.core.runvault


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("module, entry", [(korvane.core.runvault, "PyInit_runvault"), (korvane.core.cellbank, "PyInit_cellbank")])
def test_only_the_entry_point_is_exported(module, entry):
    listing = subprocess.run(["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in listing.stdout.splitlines() if line.split()[1] in "TDBRVWiu"]
    assert exported == [entry]
