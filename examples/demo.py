"""The storage core end to end: `make demo`.

    python examples/demo.py [WORKDIR] [--simulations-dir DIR] [--build-dir DIR]

Without arguments both modules run on a fresh temporary directory that is removed
afterwards. WORKDIR keeps the simulations root and the build directory inside it
(WORKDIR/simulations, WORKDIR/build); --simulations-dir and --build-dir choose each one.
"""

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cache_demo  # noqa: E402
import store_demo  # noqa: E402


def main(simulations_dir: Path, build_dir: Path) -> None:
    print("== results store (korvane.core.runvault)")
    store_demo.show(simulations_dir)
    print("\n== layout cell cache (korvane.core.cellbank)")
    cache_demo.show(build_dir)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("workdir", nargs="?", type=Path, help="directory to keep the data in")
    parser.add_argument("--simulations-dir", type=Path, help="the simulations root to use")
    parser.add_argument("--build-dir", type=Path, help="the build directory to use")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="korvane-demo-") as tmp:
        workdir = args.workdir or Path(tmp)
        main(args.simulations_dir or workdir / "simulations", args.build_dir or workdir / "build")
