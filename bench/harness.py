"""Timing and memory measurement shared by the benchmarks.

Every figure is the median of several rounds; within a round the compared variants run
one after the other in one process, in an order that rotates from round to round, so
that drift of the machine (caches, frequency, other load) spreads over all of them.
"""

from __future__ import annotations

import gc
import importlib.util
import json
import statistics
import sys
import time
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType

Prepare = Callable[[str], None]


@dataclass
class Figure:
    operation: str
    seconds: dict[str, float]  # variant -> median seconds per round
    per_round: int  # operations in one round
    rounds: int
    samples: dict[str, list[float]] = field(default_factory=dict)

    def ratio(self, variant: str, against: str) -> float:
        """The median over the rounds of variant/against within one round. The machine
        drifts from round to round (a run can find it a third faster or slower than the
        one before, the variants of a round alike), and the medians of two variants taken
        apart can come from different sides of such a change; the ratios within a round
        cancel it."""
        return statistics.median(a / b for a, b in zip(self.samples[variant], self.samples[against]))


# The part of `make bench` that runs (run.py sets it), named in every progress line.
PART = "bench"


def progress(message: str) -> None:
    """A line on standard error while the benchmarks run (the tables go to standard output)."""
    print(f"[{PART} {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def measure(
    operation: str,
    variants: dict[str, Callable[[], object]],
    *,
    rounds: int,
    per_round: int = 1,
    prepare: Prepare | None = None,
) -> Figure:
    """Median wall time of each variant over `rounds` rounds; `prepare(variant)` runs
    untimed before each timed run (to restore state a destructive operation used up)."""
    names = list(variants)
    samples: dict[str, list[float]] = {name: [] for name in names}
    for r in range(rounds):
        order = names[r % len(names) :] + names[: r % len(names)]
        for name in order:
            if prepare is not None:
                prepare(name)
            gc.collect()
            gc.disable()
            start = time.perf_counter()
            variants[name]()
            elapsed = time.perf_counter() - start
            gc.enable()
            samples[name].append(elapsed)
    figure = Figure(operation, {n: statistics.median(s) for n, s in samples.items()}, per_round, rounds, samples)
    progress(f"{operation}: " + ", ".join(f"{n} {s * 1e3:,.1f} ms" for n, s in figure.seconds.items()))
    return figure


def traced_peak(run: Callable[[], object]) -> tuple[int, int, object]:
    """(peak bytes above the start during `run`, bytes still held by its result, result)."""
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    start, _ = tracemalloc.get_traced_memory()
    result = run()
    held, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak - start, held - start, result


def growth(run: Callable[[], object], repeat: int) -> int:
    """Bytes of traced memory gained between the first call and `repeat` calls later."""
    run()
    gc.collect()
    tracemalloc.start()
    before, _ = tracemalloc.get_traced_memory()
    for _ in range(repeat):
        run()
    gc.collect()
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return after - before


RATIOS_NOTE = "Times are medians over the rounds; ratios are the medians over the rounds of the ratio\nwithin one round."


def format_table(title: str, figures: list[Figure], columns: list[str], ratios: list[tuple[str, str]]) -> str:
    head = ["operation", *[f"{c} (ms)" for c in columns], *[f"{a}/{b}" for a, b in ratios]]
    rows = []
    for f in figures:
        cells = [f.operation + (f" (x{f.per_round})" if f.per_round > 1 else "")]
        cells += [f"{f.seconds[c] * 1e3:.2f}" if c in f.seconds else "-" for c in columns]
        cells += [f"{f.ratio(a, b):.2f}" if a in f.seconds and b in f.seconds else "-" for a, b in ratios]
        rows.append(cells)
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"  # noqa: E731
    out = [f"### {title}", "", line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in rows]
    return "\n".join(out)


def write_json(path: Path, payload: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(payload, indent=2) + "\n")


def figures_json(figures: list[Figure]) -> list[dict]:
    return [
        {"operation": f.operation, "per_round": f.per_round, "rounds": f.rounds, "median_seconds": f.seconds, "samples_seconds": f.samples}
        for f in figures
    ]


def load_build(directory: Path) -> ModuleType:
    """The results store module of another build (a meson build directory holding
    runvault.*.so, today's main for instance), loaded beside the installed one so that
    both are timed in the same rounds; it shares the installed host stand-ins."""
    path = next(Path(directory).glob("runvault.*.so"))
    spec = importlib.util.spec_from_file_location("korvane.core.runvault", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
