"""`make bench`: both modules against their plain-Python baselines and the bare work.

    python bench/run.py [--results N] [--save-results N] [--cells N] [--rounds R] [--only PART] [--workdir DIR]
                        [--compare BUILD_DIR] [--lookup-types 1,10,100] [--lookup-results 1000,10000]
                        [--lookup-cpus all,2] [--large-mb 200]

PART is store (its four parts: store-table, saves, lookups, large-read) or cache. Prints a
table per part and writes bench/results/<part>.json. --compare names the build directory
of another build of the store (today's main, for instance), timed as the variant "main"
in the same rounds. Data come from fixed seeds, so two runs measure the same work.
"""

from __future__ import annotations

import argparse
import logging
import platform
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402
from harness import load_build, progress, write_json  # noqa: E402

STORE_PARTS = ["store-table", "saves", "lookups", "large-read"]


def numbers(text: str) -> list[int]:
    return [int(n) for n in text.split(",")]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", type=int, default=10_000, help="results in the store (10,000; try 100,000)")
    parser.add_argument("--save-results", type=int, default=1_000, help="results in the store of the saves part (1,000)")
    parser.add_argument("--cells", type=int, default=50_000, help="cells in the layout (50,000; try 200,000)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds per figure; the median is reported")
    parser.add_argument("--seed", type=int, default=20261218)
    parser.add_argument("--only", choices=["store", *STORE_PARTS, "cache"])
    parser.add_argument("--workdir", type=Path, default=None, help="where the temporary data go (default: /tmp)")
    parser.add_argument("--out", type=Path, default=HERE / "results")
    parser.add_argument("--compare", type=Path, default=None, help="build directory of another runvault, as 'main'")
    parser.add_argument("--lookup-types", type=numbers, default=[1, 10, 100], help="type directories (1,10,100)")
    parser.add_argument(
        "--lookup-results", type=numbers, default=[1_000, 10_000], help="results in the store (1000,10000; add 100000 for the long column)"
    )
    parser.add_argument("--lookup-cpus", type=lambda t: t.split(","), default=["all", "2"], help="CPUs to run on: all, or a number (all,2)")
    parser.add_argument("--large-mb", type=float, default=200, help="size of the large result file (200 MB)")
    args = parser.parse_args()
    logging.getLogger("korvane").setLevel(logging.INFO)  # debug messages off, as in production
    machine = {"python": platform.python_version(), "machine": platform.machine(), "processor": platform.processor()}
    other = load_build(args.compare) if args.compare else None
    parts = STORE_PARTS if args.only == "store" else [args.only] if args.only else [*STORE_PARTS, "cache"]
    common = {"machine": machine, "rounds": args.rounds, "compared_with": str(args.compare) if other else None}
    verdicts: list[str] = []

    def starting(part: str, what: str) -> None:
        harness.PART = part
        progress(f"starting: {what}")

    def reported(text: str, payload: dict) -> None:
        print(text, "\n", flush=True)
        verdicts.extend(payload.get("verdicts", []))

    if "store-table" in parts:
        import store_bench

        starting("store-table", f"the store's operations on {args.results:,} results, {args.rounds} rounds (about 7 minutes)")
        figures, details = store_bench.run(args.results, args.rounds, args.seed, args.workdir, other)
        text, payload = store_bench.report(figures, details, args.results)
        reported(text, payload)
        write_json(args.out / "store.json", {**common, **payload})
    if "saves" in parts:
        import store_bench

        starting("saves", f"saves in a store of {args.save_results:,} results (about 15 s)")
        figures = store_bench.run_saves(args.save_results, args.rounds, args.seed, args.workdir, other)
        text, payload = store_bench.report_saves(figures, args.save_results)
        reported(text, payload)
        write_json(args.out / "saves.json", {**common, **payload})
    if "lookups" in parts:
        import lookup_bench

        starting("lookups", "lookups by ID over store sizes and CPU counts (about 10 minutes)")
        figures = lookup_bench.run(args.lookup_types, args.lookup_results, args.lookup_cpus, args.rounds, args.seed, args.workdir, other)
        text, payload = lookup_bench.report(figures, other is not None)
        reported(text, payload)
        write_json(args.out / "lookups.json", {**common, **payload})
    if "large-read" in parts:
        import large_read_bench

        starting("large-read", f"the load of one {args.large_mb:.0f} MB result file (about 2 minutes)")
        figures, details = large_read_bench.run(args.large_mb, args.rounds, args.seed, args.workdir, other, args.compare)
        text, payload = large_read_bench.report(figures, details)
        reported(text, payload)
        write_json(args.out / "large_read.json", {**common, **payload})
    if "cache" in parts:
        import cache_bench

        starting("cache", f"the cell cache on {args.cells:,} cells (about 12 minutes)")
        figures = cache_bench.run(args.cells, args.rounds, args.seed, args.workdir)
        text, payload = cache_bench.report(figures, args.cells)
        reported(text, payload)
        write_json(args.out / "cache.json", {"machine": machine, "rounds": args.rounds, **payload})

    missed = [line for line in verdicts if line.startswith("MISS")]
    print(
        f"== {len(verdicts)} goals: {len(verdicts) - len(missed)} met, {len(missed)} missed. A MISS is a figure"
        " outside its goal, not a failure: the run itself succeeded (bench/README.md gives each goal and why)."
    )


if __name__ == "__main__":
    main()
