"""Benchmark of the results store: the native module against the plain-Python baseline
and against the bare work each operation cannot avoid, timed alone in the same run."""

from __future__ import annotations

import ctypes
import hashlib
import json
import os
import random
import shutil
import subprocess
import tempfile
from collections.abc import Callable
from datetime import UTC, datetime
from operator import methodcaller
from pathlib import Path
from types import ModuleType

import orjson
import store_baseline as baseline
from harness import RATIOS_NOTE, Figure, figures_json, format_table, growth, measure, traced_peak

import korvane
from korvane import settings
from korvane.core import runvault
from korvane.models import SimulationHyperparameters, StoredSimulationResult

TYPES = ["circuit", "fdtd", "mode", "eme", "thermal", "heat", "charge", "rcwa", "bpm", "fde"]
FACTORIES = [f"factory_{i:02d}" for i in range(40)]
PDKS = ["generic", "sky130", "gf180"]


def identity(rng: random.Random, n: int, sim_type: str) -> dict:
    """The six identity fields of result n (deterministic for a given rng state)."""
    factory = rng.choice(FACTORIES)
    return {
        "component_name": f"{factory}_c{n % 300:03d}",
        "factory_name": factory,
        "component_settings": {"width": round(rng.uniform(0.3, 0.7), 3), "length": rng.randint(1, 500), "n": n},
        "model_parameters": {"loss_db_cm": round(rng.uniform(0.5, 3), 3), "neff": round(rng.uniform(2, 3), 4)},
        "hyperparameters": SimulationHyperparameters(mesh=rng.randint(1, 4), wavelength_points=21),
        "simulation_type": sim_type,
    }


def outcome(rng: random.Random) -> dict:
    """The other fields of a save."""
    wavelengths = [1.5 + i * 0.005 for i in range(21)]
    return {
        "result": {
            "s21_db": [round(rng.uniform(-3, 0), 4) for _ in wavelengths],
            "s11_db": [round(rng.uniform(-40, -20), 4) for _ in wavelengths],
        },
        "wavelengths": wavelengths,
        "execution_time_seconds": round(rng.uniform(0.1, 90), 3),
        "status": "error" if rng.random() < 0.05 else "success",
        "pdk_version": "1.0",
    }


class Store:
    """A simulations root filled with deterministic results."""

    def __init__(self, root: Path, count: int, seed: int) -> None:
        self.root = root
        rng = random.Random(seed)
        self.identities: list[dict] = []
        self.ids: list[str] = []
        for n in range(count):
            fields = identity(rng, n, TYPES[n % len(TYPES)])
            settings.configure(pdk_name=PDKS[n % len(PDKS)])
            record = runvault.save_simulation_result(**fields, **outcome(rng))
            self.identities.append(fields)
            self.ids.append(record.simulation_id)
        settings.configure(pdk_name=PDKS[0])
        self.rng = random.Random(seed + 1)
        self.misses = [identity(self.rng, count + n, TYPES[n % len(TYPES)]) for n in range(count // 10)]

    def files(self, sim_type: str | None = None) -> list[Path]:
        dirs = [self.root / sim_type] if sim_type is not None else [d for d in self.root.iterdir() if d.is_dir()]
        return [p for d in dirs for p in d.glob("*.json")]

    def snapshot(self, paths: list[Path]) -> dict[Path, bytes]:
        return {p: p.read_bytes() for p in paths}


# ---- the bare work -----------------------------------------------------------------------------


def bare_id(fields: dict) -> str:
    record = dict(fields, hyperparameters=fields["hyperparameters"].model_dump())
    return hashlib.sha256(json.dumps(record, sort_keys=True).encode()).hexdigest()[:16]


def bare_scan(root: str, simulation_id: str) -> str | None:
    """A C-level scan of the type directories for the first name ending in the ID."""
    ends = methodcaller("endswith", f"_{simulation_id}.json")
    with os.scandir(root) as entries:
        dirs = [e.path for e in entries if e.is_dir()]
    for d in dirs:
        for name in filter(ends, os.listdir(d)):
            return os.path.join(d, name)
    return None


def bare_read(path: str) -> StoredSimulationResult:
    with open(path, "rb") as f:
        return StoredSimulationResult.model_validate(orjson.loads(f.read()))


def bare_list(paths: list[str]) -> list[StoredSimulationResult]:
    results = [bare_read(p) for p in paths]
    results.sort(key=lambda r: r.simulation_date, reverse=True)
    return results


def bare_record_bytes(fields: dict, out: dict) -> bytes:
    """The ID, the record and its dump: what a save serialises."""
    simulation_id = bare_id(fields)
    record = StoredSimulationResult(
        **fields,
        simulation_id=simulation_id,
        pdk_name="generic",
        simulation_date=datetime.now(UTC).isoformat(),
        korvane_version=korvane.__version__,
        **out,
    )
    return orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2)


LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, AT_EMPTY_PATH = -100, 0x1000


def durable_write(content: bytes, path: Path, over: bool, sync: bool = True) -> None:
    """The write as the store makes it: an unnamed file in the directory, written whole and
    synced before it takes any name, then linked to the result's name, or, over an earlier
    result, to a temporary name and renamed over it. No reader meets a partly written
    result, and no name points at bytes that are not on the disk. Without `sync`, the
    same without the fdatasync."""
    fd = os.open(path.parent, os.O_TMPFILE | os.O_WRONLY, 0o666)
    try:
        os.write(fd, content)
        if sync:
            os.fdatasync(fd)
        name = f"{path.parent}/.bench-{os.getpid()}.tmp" if over else path
        # linkat through the descriptor, as the store names it (os.link has no AT_EMPTY_PATH).
        if LIBC.linkat(fd, b"", AT_FDCWD, os.fsencode(name), AT_EMPTY_PATH) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), str(name))
    finally:
        os.close(fd)
    if over:
        os.rename(name, path)


def bare_save(fields: dict, out: dict, path: Path, over: bool = True, sync: bool = True) -> None:
    """... then the durable write of those bytes."""
    durable_write(bare_record_bytes(fields, out), path, over, sync)


def bare_save_fresh_path(fields: dict, out: dict, type_name: str, file_name: str) -> None:
    """... the atomic write, to a path object made afresh as the save must make it (the
    root joined with the type directory's and the file's names), then turned into text."""
    bare_save(fields, out, settings.get_simulations_dir().joinpath(type_name, file_name))


def bare_save_in_place(fields: dict, out: dict, path: Path) -> None:
    """... then a plain write over the old file, which a reader can meet half done."""
    content = bare_record_bytes(fields, out)
    with open(path, "wb") as f:
        f.write(content)


# ---- the run ------------------------------------------------------------------------------------


def run(count: int, rounds: int, seed: int, workdir: Path | None, other: ModuleType | None = None) -> tuple[list[Figure], dict]:
    """The figures, and the details: the memory figures. `other` is another build of
    the module, timed as the variant "main"."""
    tmp = Path(tempfile.mkdtemp(prefix="korvane-bench-store-", dir=workdir))
    try:
        return _run(tmp / "simulations", count, rounds, seed, other)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _run(root: Path, count: int, rounds: int, seed: int, other: ModuleType | None) -> tuple[list[Figure], dict]:
    settings.configure(simulations_dir=root)
    store = Store(root, count, seed)
    root_text = str(root)
    pick = random.Random(seed + 2)
    batch = 100
    hits = pick.sample(range(count), batch)
    hit_fields = [store.identities[i] for i in hits]
    hit_ids = [store.ids[i] for i in hits]
    miss_fields = store.misses[:batch]
    out = outcome(random.Random(seed + 3))
    hit_paths = [runvault._find_simulation_file(i) for i in hit_ids]
    hit_names = [(p.parent.name, p.name) for p in hit_paths]
    figures: list[Figure] = []

    modules = {"native": runvault, "baseline": baseline, **({"main": other} if other is not None else {})}

    def variants(operation, bare, **more):
        """`operation(module)` through each store module, beside the bare work."""
        return {**{name: (lambda m=m: operation(m)) for name, m in modules.items()}, "bare": bare, **more}

    # A save's time depends on the dirty data the file system is writing back (at first
    # the whole store just built): each timed run of a save starts after a sync, and
    # saves, short and still the noisiest, take three times the rounds.
    figures.append(
        measure(
            "save",
            variants(
                lambda m: [m.save_simulation_result(**f, **out) for f in hit_fields],
                lambda: [bare_save(f, out, p) for f, p in zip(hit_fields, hit_paths)],
                bare_in_place=lambda: [bare_save_in_place(f, out, p) for f, p in zip(hit_fields, hit_paths)],
                bare_fresh_path=lambda: [bare_save_fresh_path(f, out, *n) for f, n in zip(hit_fields, hit_names)],
            ),
            rounds=3 * rounds,
            per_round=batch,
            prepare=lambda _variant: os.sync(),
        )
    )
    figures.append(
        measure(
            "find hit",
            variants(
                lambda m: [m.find_simulation_result(**f) for f in hit_fields],
                lambda: [bare_read(bare_scan(root_text, bare_id(f))) for f in hit_fields],
            ),
            rounds=rounds,
            per_round=batch,
        )
    )
    # The least a miss can cost: the ID and one enumeration of the type directories in C.
    floor = readdir_floor(root.parent)
    floor_variant = {} if floor is None else {"floor": lambda: [floor(root_text, f"_{bare_id(f)}.json") for f in miss_fields]}
    figures.append(
        measure(
            "find miss",
            variants(
                lambda m: [m.find_simulation_result(**f) for f in miss_fields],
                lambda: [bare_scan(root_text, bare_id(f)) for f in miss_fields],
                **floor_variant,
            ),
            rounds=rounds,
            per_round=batch,
        )
    )
    figures.append(
        measure(
            "load by ID",
            variants(
                lambda m: [m.load_simulation_result(i) for i in hit_ids],
                lambda: [bare_read(bare_scan(root_text, i)) for i in hit_ids],
            ),
            rounds=rounds,
            per_round=batch,
        )
    )

    all_paths = [str(p) for p in store.files()]
    type_paths = [str(p) for p in store.files(TYPES[3])]
    component = store.identities[hits[0]]["component_name"]
    figures.append(
        measure(
            "list all",
            variants(
                lambda m: m.list_simulation_results(),
                lambda: bare_list(all_paths),
            ),
            rounds=rounds,
        )
    )
    figures.append(
        measure(
            "list one type",
            variants(
                lambda m: m.list_simulation_results(simulation_type=TYPES[3]),
                lambda: bare_list(type_paths),
            ),
            rounds=rounds,
        )
    )
    figures.append(
        measure(
            "list one component",
            variants(
                lambda m: m.list_simulation_results(component_name=component),
                lambda: [r for r in bare_list(all_paths) if r.component_name == component],
            ),
            rounds=rounds,
        )
    )

    deleted = store.snapshot(hit_paths)
    restore = lambda _variant: [p.write_bytes(b) for p, b in deleted.items()]  # noqa: E731
    figures.append(
        measure(
            "delete",
            variants(
                lambda m: [m.delete_simulation_result(i) for i in hit_ids],
                lambda: [os.unlink(bare_scan(root_text, i)) for i in hit_ids],
            ),
            rounds=rounds,
            per_round=batch,
            prepare=restore,
        )
    )
    restore("native")  # the later figures see the whole store again

    cleared_type = TYPES[5]
    cleared = store.snapshot(store.files(cleared_type))
    cleared_paths = [str(p) for p in cleared]
    restore_type = lambda _variant: [p.write_bytes(b) for p, b in cleared.items()]  # noqa: E731

    def bare_clear():
        for r in bare_list(cleared_paths):
            os.unlink(bare_scan(root_text, r.simulation_id))

    figures.append(
        measure(
            f"clear one type ({len(cleared)})",
            variants(
                lambda m: m.clear_simulation_results(simulation_type=cleared_type),
                bare_clear,
            ),
            rounds=rounds,
            prepare=restore_type,
        )
    )
    restore_type("native")

    return figures, {"memory": memory_figures(store, hit_fields, hit_ids, miss_fields)}


def run_saves(count: int, rounds: int, seed: int, workdir: Path | None, other: ModuleType | None = None) -> list[Figure]:
    """A save of a new result and a save over an earlier one, each beside the bare work of
    its kind (the ID, the record, its dump and the durable write), beside the durable write
    alone of the same bytes (`bare_io`: write, fdatasync, link), and beside both without
    the sync (`bare_no_sync`) and the plain write over the file (`bare_in_place`)."""
    tmp = Path(tempfile.mkdtemp(prefix="korvane-bench-saves-", dir=workdir))
    try:
        root = tmp / "simulations"
        settings.configure(simulations_dir=root)
        store = Store(root, count, seed)
        batch = 100
        picked = random.Random(seed + 2).sample(range(count), batch)
        fields = [store.identities[i] for i in picked]
        paths = [runvault._find_simulation_file(store.ids[i]) for i in picked]
        out = outcome(random.Random(seed + 3))
        contents = [p.read_bytes() for p in paths]  # the bytes of a save, as the store writes them
        modules = {"native": runvault, "baseline": baseline, **({"main": other} if other is not None else {})}

        def variants(over, **more):
            saves = {name: (lambda m=m: [m.save_simulation_result(**f, **out) for f in fields]) for name, m in modules.items()}
            return {
                **saves,
                "bare": lambda: [bare_save(f, out, p, over) for f, p in zip(fields, paths)],
                "bare_io": lambda: [durable_write(c, p, over) for c, p in zip(contents, paths)],
                "bare_no_sync": lambda: [bare_save(f, out, p, over, sync=False) for f, p in zip(fields, paths)],
                "bare_in_place": lambda: [bare_save_in_place(f, out, p) for f, p in zip(fields, paths)],
                **more,
            }

        def removed(_variant):
            for p in paths:
                p.unlink(missing_ok=True)
            os.sync()

        # Each timed run starts after a sync, so that it does not pay for the write-back of
        # what came before; saves are short and noisy: three times the rounds.
        return [
            measure("save new", variants(False), rounds=3 * rounds, per_round=batch, prepare=removed),
            measure("save over earlier", variants(True), rounds=3 * rounds, per_round=batch, prepare=lambda _variant: os.sync()),
        ]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def report_saves(figures: list[Figure], count: int) -> tuple[str, dict]:
    compared = "main" in figures[0].seconds
    table = format_table(
        f"Saves, in a store of {count:,} results",
        figures,
        ["native", "baseline", *(["main"] if compared else []), "bare", "bare_io", "bare_no_sync", "bare_in_place"],
        [
            ("native", "bare"),
            ("native", "bare_io"),
            ("baseline", "native"),
            *([("native", "main")] if compared else []),
            ("bare", "bare_no_sync"),
        ],
    )
    lines = verdicts(figures, None)
    text = "\n".join([table, "", RATIOS_NOTE, "", *lines])
    return text, {"results": count, "figures": figures_json(figures), "verdicts": lines}


def readdir_floor(workdir: Path) -> Callable[[str, str], int] | None:
    """The C enumeration of readdir_floor.c, built into `workdir` and called through ctypes:
    floor(root, suffix) -> entries below root. None without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    library = workdir / "readdir_floor.so"
    source = Path(__file__).with_name("readdir_floor.c")
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    enumerate_type_dirs = ctypes.CDLL(str(library)).enumerate_type_dirs
    enumerate_type_dirs.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_long)]
    enumerate_type_dirs.restype = ctypes.c_long

    def floor(root: str, suffix: str) -> int:
        matches = ctypes.c_long()
        entries = enumerate_type_dirs(os.fsencode(root), os.fsencode(suffix), ctypes.byref(matches))
        if entries < 0 or matches.value != 0:
            raise RuntimeError(f"the floor's scan of {root} found {matches.value} matches of {suffix}")
        return entries

    return floor


def memory_figures(store, hit_fields, hit_ids, miss_fields) -> dict:
    peak, held, results = traced_peak(runvault.list_simulation_results)
    largest_file = max(p.stat().st_size for p in store.files())
    del results
    repeated = {
        "find hit": lambda: runvault.find_simulation_result(**hit_fields[0]),
        "find miss": lambda: runvault.find_simulation_result(**miss_fields[0]),
        "load by ID": lambda: runvault.load_simulation_result(hit_ids[0]),
        "list one type": lambda: runvault.list_simulation_results(simulation_type=TYPES[3]),
        "save": lambda: runvault.save_simulation_result(**hit_fields[0], **outcome(random.Random(0))),
        "delete miss": lambda: runvault.delete_simulation_result("0000000000000000"),
    }
    return {
        "list_all_peak_bytes": peak,
        "list_all_held_bytes": held,
        "largest_file_bytes": largest_file,
        "peak_over_held": (peak - largest_file) / held,
        "growth_bytes_after_repeats": {name: growth(f, 50) for name, f in repeated.items()},
    }


# Why a speed-up over the baseline is no goal where none can be reached (bench/README.md).
LOOKUP_BOUND = "a lookup enumerates the type directories, and their listing is the floor"
SAVE_BOUND = "every save syncs its bytes, the baseline does not"
TARGETS = {
    # operation prefix -> (max native/bare, min baseline/native or why there is none)
    "find hit": (1.25, LOOKUP_BOUND),
    "find miss": (1.25, LOOKUP_BOUND),
    "load by ID": (1.25, LOOKUP_BOUND),
    "delete": (1.25, LOOKUP_BOUND),
    "clear": (1.25, LOOKUP_BOUND),
    "list": (1.15, 1.0),
    "save": (1.15, SAVE_BOUND),
}


def verdicts(figures: list[Figure], memory: dict | None) -> list[str]:
    lines = []
    for f in figures:
        key = next(k for k in TARGETS if f.operation.startswith(k))
        max_bare, min_speedup = TARGETS[key]
        over_bare, speedup = f.ratio("native", "bare"), f.ratio("baseline", "native")
        if isinstance(min_speedup, str):
            ok, against = over_bare <= max_bare, f"baseline/native {speedup:.2f} (no goal: {min_speedup})"
        else:
            ok, against = over_bare <= max_bare and speedup >= min_speedup, f"baseline/native {speedup:.2f} (>= {min_speedup})"
        lines.append(f"{'met ' if ok else 'MISS'} {f.operation}: native/bare {over_bare:.2f} (<= {max_bare}), {against}")
    if memory is None:
        return lines
    ok = memory["peak_over_held"] <= 1.2
    lines.append(f"{'met ' if ok else 'MISS'} list memory: peak less one file is {memory['peak_over_held']:.3f}x the records returned (<= 1.2)")
    grown = {k: v for k, v in memory["growth_bytes_after_repeats"].items() if v > 4096}
    lines.append(f"{'met ' if not grown else 'MISS'} no growth with repeated calls" + (f": {grown}" if grown else ""))
    return lines


def report(figures: list[Figure], details: dict, count: int) -> tuple[str, dict]:
    compared = "main" in figures[0].seconds
    table = format_table(
        f"Results store, {count:,} results in {len(TYPES)} type directories",
        figures,
        ["native", "baseline", *(["main"] if compared else []), "bare", "bare_in_place", "bare_fresh_path", "floor"],
        [
            ("native", "bare"),
            ("baseline", "native"),
            *([("native", "main")] if compared else []),
            ("native", "bare_fresh_path"),
            ("native", "floor"),
        ],
    )
    lines = verdicts(figures, details["memory"])
    text = "\n".join([table, "", RATIOS_NOTE, "", *lines])
    return text, {"results": count, "figures": figures_json(figures), **details, "verdicts": lines}
