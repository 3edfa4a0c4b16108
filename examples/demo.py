"""The storage core end to end: `make demo`.

Runs on a fresh temporary directory by default, or on the directory given as the
first argument (the simulations root and the build directory are made inside it).
"""

import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cache_demo  # noqa: E402
import store_demo  # noqa: E402


def main(workdir: Path) -> None:
    print("== results store (korvane.core.runvault)")
    store_demo.show(workdir / "simulations")
    print("\n== layout cell cache (korvane.core.cellbank)")
    cache_demo.show(workdir / "build")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(Path(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory(prefix="korvane-demo-") as tmp:
            main(Path(tmp))
