"""The storage core end to end: `make demo` runs it with the venv's interpreter.

    make demo [ARGS="WORKDIR | --simulations-dir DIR --build-dir DIR"]
    .venv/<version>/bin/python examples/demo.py [WORKDIR] [--simulations-dir DIR] [--build-dir DIR]

Without arguments both modules run on a fresh temporary directory that is removed
afterwards. WORKDIR holds the simulations root and the build directory (WORKDIR/simulations,
WORKDIR/build); --simulations-dir and --build-dir choose each one. A directory given here is
kept with what the demo left in it (the results it did not delete, the cache file), and the
demo ends by listing it. Everything, the host's log lines included, goes to standard output
in order.
"""

import argparse
import logging
import sys
import tempfile
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent
REPO = EXAMPLES.parent
sys.path.insert(0, str(EXAMPLES))
# The host's stand-ins; last, so that a real host package on the path comes first.
if str(REPO / "standin") not in sys.path:
    sys.path.append(str(REPO / "standin"))


def how_to_run() -> str:
    """`make demo`, and the interpreter of each venv here that has the modules installed."""
    venvs = sorted(
        (p.parent for p in REPO.glob(".venv/*.*/.installed") if p.parent.name.replace(".", "").isdigit()),
        key=lambda venv: tuple(map(int, venv.name.split("."))),
    )
    ready = f", or `{venvs[-1].relative_to(REPO)}/bin/python examples/demo.py`" if venvs else ""
    others = f" (venvs with the modules: {', '.join(p.name for p in venvs)})" if len(venvs) > 1 else ""
    return f"run it with `make demo`{ready}{others}"


def main(simulations_dir: Path, build_dir: Path, keep_results: bool, keep_build: bool) -> None:
    import cache_demo
    import store_demo

    print("== results store (korvane.core.runvault)")
    store_demo.show(simulations_dir, keep=keep_results)
    print("\n== layout cell cache (korvane.core.cellbank)")
    cache_demo.show(build_dir)
    kept = [("simulations root", simulations_dir)] * keep_results + [("build directory", build_dir)] * keep_build
    if kept:
        print("\n== kept, as given on the command line")
    for what, path in kept:
        files = sorted(str(p.relative_to(path)) for p in path.rglob("*") if p.is_file())
        print(f"{what} {path}: {', '.join(files) or 'no files'}")


def log_to_stdout() -> None:
    """The host's log lines (the cell cache's "Loading ... from file.") among the demo's own,
    on the one stream, so that a pipe or a log file keeps them in order."""
    log = logging.getLogger("korvane")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("  log: %(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.INFO)


def directory(text: str) -> Path:
    """A directory to work in: one that exists, or a path where one can be made."""
    path = Path(text)
    if path.exists() and not path.is_dir():
        raise argparse.ArgumentTypeError(f"{text} is not a directory")
    return path


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("workdir", nargs="?", type=directory, help="directory to keep the data in")
    parser.add_argument("--simulations-dir", type=directory, help="the simulations root to use (kept)")
    parser.add_argument("--build-dir", type=directory, help="the build directory to use (kept)")
    args = parser.parse_args()
    try:
        # The modules first: the one line below then names them where they are missing.
        import korvane.core.cellbank  # noqa: F401, I001
        import korvane.core.runvault  # noqa: F401
        import halvex  # noqa: F401
    except ImportError as error:
        sys.exit(f"demo.py: {error} for {sys.executable}; {how_to_run()}")
    log_to_stdout()
    with tempfile.TemporaryDirectory(prefix="korvane-demo-") as tmp:
        workdir = args.workdir or Path(tmp)
        try:
            main(
                args.simulations_dir or workdir / "simulations",
                args.build_dir or workdir / "build",
                keep_results=bool(args.simulations_dir or args.workdir),
                keep_build=bool(args.build_dir or args.workdir),
            )
        except OSError as error:  # a directory that cannot be made or written, say
            sys.exit(f"demo.py: {error}")
