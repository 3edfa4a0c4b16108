"""`make bench`: both modules against their plain-Python baselines and the bare work.

    python bench/run.py [--results N] [--cells N] [--rounds R] [--only store|cache] [--workdir DIR]

Prints a table per module and writes bench/results/<module>.json. Data come from fixed
seeds, so two runs measure the same work.
"""

from __future__ import annotations

import argparse
import logging
import platform
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import write_json  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", type=int, default=10_000, help="results in the store (10,000; try 100,000)")
    parser.add_argument("--cells", type=int, default=50_000, help="cells in the layout (50,000; try 200,000)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds per figure; the median is reported")
    parser.add_argument("--seed", type=int, default=20261218)
    parser.add_argument("--only", choices=["store", "cache"])
    parser.add_argument("--workdir", type=Path, default=None, help="where the temporary data go (default: /tmp)")
    parser.add_argument("--out", type=Path, default=HERE / "results")
    args = parser.parse_args()
    logging.getLogger("korvane").setLevel(logging.INFO)  # debug messages off, as in production
    machine = {"python": platform.python_version(), "machine": platform.machine(), "processor": platform.processor()}

    if args.only in (None, "store"):
        import store_bench

        figures, details = store_bench.run(args.results, args.rounds, args.seed, args.workdir)
        text, payload = store_bench.report(figures, details, args.results)
        print(text, "\n", flush=True)
        write_json(args.out / "store.json", {"machine": machine, "rounds": args.rounds, **payload})
    if args.only in (None, "cache"):
        import cache_bench

        figures = cache_bench.run(args.cells, args.rounds, args.seed, args.workdir)
        text, payload = cache_bench.report(figures, args.cells)
        print(text, "\n", flush=True)
        write_json(args.out / "cache.json", {"machine": machine, "rounds": args.rounds, **payload})


if __name__ == "__main__":
    main()
