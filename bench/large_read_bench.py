"""Benchmark of loading one large result file: the time of a load (the module, the
plain-Python baseline and, given another build, that build, alternated in one process)
and its peak memory, each variant measured in a fresh process of its own."""

from __future__ import annotations

import json
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from datetime import UTC, datetime
from pathlib import Path
from types import ModuleType

import orjson
import store_baseline as baseline
from harness import RATIOS_NOTE, Figure, figures_json, format_table, load_build, measure
from store_bench import bare_id, identity, outcome

import korvane
from korvane import settings
from korvane.core import runvault
from korvane.models import StoredSimulationResult

HERE = Path(__file__).resolve().parent


def write_result(root: Path, type_name: str, megabytes: float, seed: int) -> tuple[str, int]:
    """A result file as a save writes it, its bulk an array of floats in `result` (about
    26 bytes each in the indented file); returns its ID and size."""
    rng = random.Random(seed)
    fields = identity(rng, 0, type_name)
    simulation_id = bare_id(fields)
    samples = [rng.random() for _ in range(int(megabytes * 1e6 / 26))]
    record = StoredSimulationResult(
        **fields,
        simulation_id=simulation_id,
        pdk_name="generic",
        simulation_date=datetime.now(UTC).isoformat(),
        korvane_version=korvane.__version__,
        **dict(outcome(rng), result={"samples": samples}),
    )
    content = orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2)
    path = root / type_name / f"{fields['component_name']}_{simulation_id}.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return simulation_id, len(content)


class SmallDecoder:
    """In place of orjson in a store module's namespace: `loads` hands back the mapping of
    a small record whatever it is given, so that a load measures the reading alone."""

    def __init__(self, mapping: dict) -> None:
        self.mapping = mapping

    def loads(self, data: bytes) -> dict:
        return self.mapping


def module_of(variant: str, compare: Path | None) -> ModuleType:
    if variant == "baseline":
        return baseline
    if variant == "main":
        return load_build(compare)
    return runvault


# Run in a fresh interpreter per measurement. VmHWM is reset to the present VmRSS by
# writing 5 to /proc/self/clear_refs just before the load, so that it gives the peak of the
# load alone. "<variant> reading" loads with SmallDecoder in place of orjson; "decoder" is
# orjson.loads alone, given the file's bytes already in memory; "record" is the size of
# the loaded record as tracemalloc sees it allocated (every part of it is a Python
# object), which RSS cannot give, since memory freed during a load may stay with the
# process.
PEAK = """
import json, sys, tracemalloc
sys.path.insert(0, {here!r})
from pathlib import Path
import orjson
import large_read_bench as bench
from korvane import settings
settings.configure(simulations_dir=Path({root!r}))
variant, _, part = {variant!r}.partition(" ")
module = bench.module_of(variant, Path({compare!r}))

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

small = module.load_simulation_result({small!r})  # everything imported and warmed
if part == "reading":
    module.orjson = bench.SmallDecoder(small.model_dump())
if variant == "record":
    tracemalloc.start()
    record = module.load_simulation_result({large!r})
    print(json.dumps(tracemalloc.get_traced_memory()[0]))
    sys.exit()
if variant == "decoder":
    content = module._find_simulation_file({large!r}).read_bytes()
    load = lambda: orjson.loads(content)
else:
    load = lambda: module.load_simulation_result({large!r})
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
record = load()
print(json.dumps(status("VmHWM") - before))
"""


def peaks(root: Path, variants: list[str], small: str, large: str, compare: Path | None, repeat: int) -> dict:
    """The median over `repeat` fresh processes of the peak above the start, in bytes, of
    each variant's load, of its reading alone, of the decoder alone and (not a peak) of
    the record's size."""
    names = [*variants, *(f"{v} reading" for v in variants), "decoder", "record"]
    samples: dict[str, list[int]] = {name: [] for name in names}
    for _ in range(repeat):
        for name in names:
            code = PEAK.format(here=str(HERE), root=str(root), variant=name, compare=str(compare), small=small, large=large)
            out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
            samples[name].append(json.loads(out.stdout.strip().splitlines()[-1]))
    return {name: statistics.median(s) for name, s in samples.items()}


def run(
    megabytes: float, rounds: int, seed: int, workdir: Path | None, other: ModuleType | None, compare: Path | None
) -> tuple[list[Figure], dict]:
    tmp = Path(tempfile.mkdtemp(prefix="korvane-bench-large-", dir=workdir))
    try:
        root = tmp / "simulations"
        settings.configure(simulations_dir=root)
        small, _ = write_result(root, "small", 0.01, seed)
        large, size = write_result(root, "large", megabytes, seed + 1)
        modules = {"native": runvault, "baseline": baseline, **({"main": other} if other is not None else {})}
        load = {name: (lambda m=m: m.load_simulation_result(large)) for name, m in modules.items()}
        figures = [measure(f"load one {size / 1e6:.0f} MB result", load, rounds=rounds)]
        decoder = SmallDecoder(runvault.load_simulation_result(small).model_dump())
        for module in modules.values():
            module.orjson = decoder
        try:
            figures.append(measure("its reading alone (a small decoder)", load, rounds=rounds))
        finally:
            for module in modules.values():
                module.orjson = orjson
        memory = peaks(root, list(modules), small, large, compare, repeat=3)
        return figures, {"file_bytes": size, "memory": memory}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def report(figures: list[Figure], details: dict) -> tuple[str, dict]:
    columns = list(figures[0].seconds)
    ratios = [("native", "baseline"), *([("native", "main")] if "main" in columns else [])]
    size, memory = details["file_bytes"], details["memory"]
    record = memory["record"]
    times = lambda x: f"{x / size:.2f}x"  # noqa: E731
    lines = [
        "",
        f"Peak memory above the start (VmHWM, a fresh process each, median of 3) as a multiple of the file's {size / 1e6:.0f} MB:",
        f"the load less the record itself ({record / 1e6:.0f} MB as tracemalloc sees it allocated), and the reading alone:",
        "",
    ]
    for variant in columns:
        lines.append(
            f"- {variant}: load {times(memory[variant] - record)} beyond the record, reading alone {times(memory[variant + ' reading'])}"
        )
    lines.append(f"- orjson.loads alone, given the bytes: {times(memory['decoder'] - record)} beyond what it returns")
    beyond = (memory["native"] - record) / size
    speed = figures[0].ratio("native", "baseline")
    # The peak is no goal: the decoder alone, given the bytes, takes more than the reading.
    lines += [
        "",
        f"large load memory: peak beyond the record {beyond:.2f}x the file (no goal: the decoder alone "
        f"takes {times(memory['decoder'] - record)}, the reading alone {times(memory['native reading'])})",
        f"{'met ' if speed <= 1.02 else 'MISS'} large load time: native/baseline {speed:.2f} (<= 1.0, with 2% for noise)",
    ]
    text = "\n".join([format_table("Loading one large result file", figures, columns, ratios), "", RATIOS_NOTE, *lines])
    return text, {"figures": figures_json(figures), **details, "verdicts": lines[-1:]}
