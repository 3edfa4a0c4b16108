"""Benchmark of the lookups by ID over stores of several shapes: a find that misses, one
that hits early in the scan and one that hits late, a delete and a clear, over 1, 10 and
100 type directories and 1,000 to 100,000 results, on every CPU of the process and on two.
The module against the plain-Python baseline and, given another build (`--compare`),
against that build (`main`)."""

from __future__ import annotations

import os
import random
import shutil
import tempfile
from datetime import UTC, datetime
from pathlib import Path
from types import ModuleType

import orjson
import store_baseline as baseline
from harness import RATIOS_NOTE, Figure, figures_json, format_table, measure
from store_bench import bare_id, identity, outcome

import korvane
from korvane import settings
from korvane.core import runvault
from korvane.models import StoredSimulationResult

CLEARED = 10  # results a clear removes, all in the type directory scanned last


def record_bytes(fields: dict, simulation_id: str, rng: random.Random) -> bytes:
    record = StoredSimulationResult(
        **fields,
        simulation_id=simulation_id,
        pdk_name="generic",
        simulation_date=datetime.now(UTC).isoformat(),
        korvane_version=korvane.__version__,
        **outcome(rng),
    )
    return orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2)


class Shape:
    """`count` results in `types` type directories under `root`, written directly (every
    file holds the same valid record but for the CLEARED ones, whose records are their
    own), and what the lookups look for: identities early and late in the scan order (the
    root's listing, then each directory's), identities stored nowhere, results to delete
    and to clear."""

    def __init__(self, root: Path, types: int, count: int, batch: int, seed: int) -> None:
        self.root, self.types, self.count, self.batch = root, types, count, batch
        rng = random.Random(seed)
        type_names = [f"t{i:03d}" for i in range(types)]
        for name in type_names:
            (root / name).mkdir(parents=True)
        template = None
        by_name: dict[tuple[str, str], dict] = {}
        for n in range(count):
            fields = identity(rng, n, type_names[n % types])
            simulation_id = bare_id(fields)
            template = template or record_bytes(fields, simulation_id, rng)
            key = (fields["simulation_type"], f"{fields['component_name']}_{simulation_id}.json")
            (root / key[0] / key[1]).write_bytes(template)
            by_name[key] = fields
        order = [(t, name) for t in os.listdir(root) for name in os.listdir(root / t)]
        tenth = max(1, count // 10)
        self.early = [by_name[k] for k in rng.sample(order[:tenth], min(batch, tenth))]
        self.late = [by_name[k] for k in rng.sample(order[-tenth:], min(batch, tenth))]
        self.misses = [identity(rng, count + n, type_names[n % types]) for n in range(batch)]
        self.cleared_type = order[-1][0]
        cleared = rng.sample([k for k in order if k[0] == self.cleared_type], min(CLEARED, count // types))
        self.cleared = {}
        for t, name in cleared:
            fields = dict(by_name[(t, name)], factory_name="cleared")
            self.cleared[root / t / name] = record_bytes(fields, bare_id(by_name[(t, name)]), rng)
            (root / t / name).write_bytes(self.cleared[root / t / name])
        reserved = set(cleared)
        deleted = rng.sample([k for k in order if k not in reserved], batch)
        self.delete_ids = [bare_id(by_name[k]) for k in deleted]
        self.deleted = {root / t / name: template for t, name in deleted}

    @staticmethod
    def restore(files: dict[Path, bytes]) -> None:
        """Writes back what a delete or a clear removed, then syncs, so that no timed run
        pays for the write-back of the files restored before it."""
        for path, content in files.items():
            if not path.exists():
                path.write_bytes(content)
        os.sync()

    def figures(self, modules: dict[str, ModuleType], rounds: int) -> list[Figure]:
        label = f"{self.types} dir{'s' if self.types > 1 else ''}, {self.count:,}"

        def timed(operation, run, per_round, files=None):
            variants = {name: (lambda m=m: run(m)) for name, m in modules.items()}
            prepare = None if files is None else (lambda _variant: self.restore(files))
            return measure(f"{operation}, {label}", variants, rounds=rounds, per_round=per_round, prepare=prepare)

        figures = [
            timed("find miss", lambda m: [m.find_simulation_result(**f) for f in self.misses], len(self.misses)),
            timed("find hit early", lambda m: [m.find_simulation_result(**f) for f in self.early], len(self.early)),
            timed("find hit late", lambda m: [m.find_simulation_result(**f) for f in self.late], len(self.late)),
            timed("delete", lambda m: [m.delete_simulation_result(i) for i in self.delete_ids], len(self.delete_ids), self.deleted),
            timed(
                f"clear {len(self.cleared)}",
                lambda m: m.clear_simulation_results(simulation_type=self.cleared_type, factory_name="cleared"),
                1,
                {**self.deleted, **self.cleared},
            ),
        ]
        self.restore({**self.deleted, **self.cleared})
        return figures


def batch_for(count: int) -> int:
    """Lookups per round: 100, fewer where a scan gets long."""
    return max(10, min(100, 1_000_000 // count))


def run(
    types: list[int], counts: list[int], cpu_settings: list[str], rounds: int, seed: int, workdir: Path | None, other: ModuleType | None
) -> dict[str, list[Figure]]:
    """The figures of every cell, by CPU setting ("all", or a number of CPUs)."""
    modules = {"native": runvault, "baseline": baseline, **({"main": other} if other is not None else {})}
    everything = sorted(os.sched_getaffinity(0))
    figures: dict[str, list[Figure]] = {setting: [] for setting in cpu_settings}
    for count in counts:
        for type_count in types:
            tmp = Path(tempfile.mkdtemp(prefix="korvane-bench-lookups-", dir=workdir))
            try:
                root = tmp / "simulations"
                settings.configure(simulations_dir=root)
                shape = Shape(root, type_count, count, batch_for(count), seed)
                for setting in cpu_settings:
                    # As taskset does: the process runs on these CPUs only.
                    os.sched_setaffinity(0, everything if setting == "all" else everything[: int(setting)])
                    figures[setting] += shape.figures(modules, rounds)
                    print(
                        f"  lookups: {type_count} type dir{'s' if type_count > 1 else ''}, {count:,} results, CPUs {setting}: done", flush=True
                    )
            finally:
                os.sched_setaffinity(0, everything)
                shutil.rmtree(tmp, ignore_errors=True)
    return figures


def report(figures: dict[str, list[Figure]], compared: bool) -> tuple[str, dict]:
    columns = ["native", "baseline", *(["main"] if compared else [])]
    ratios = [("baseline", "native"), *([("native", "main")] if compared else [])]
    cpus = len(os.sched_getaffinity(0))
    tables = [
        format_table(f"Lookups by ID, {'all ' + str(cpus) if setting == 'all' else setting} CPUs", cells, columns, ratios)
        for setting, cells in figures.items()
    ]
    text = "\n\n".join([*tables, RATIOS_NOTE])
    return text, {"figures": {setting: figures_json(cells) for setting, cells in figures.items()}}
