"""Benchmark of the cell cache on a real kfactory layout: the native module against the
plain-Python baseline and against a loop making only the layout and database calls each
operation needs, timed alone in the same run.

The destructive operations start every timed run from the same layout: before each one
the cells the previous run deleted are rebuilt from the layout's description and put
back in the database, and the layout brought up to date (cache_layout.Bank.restore),
untimed. Rebuilt cells take new indices (KLayout does not hand out a freed index again),
so the layout's index space grows slowly over a run; the rotation of the variants from
round to round spreads that drift over all three. The operations on part of the layout
take 2 * rounds - 1 rounds; save and load, which write and read the whole layout, take at
most three, after one untimed call.
"""

from __future__ import annotations

import gc
import os
import shutil
import statistics
import tempfile
import time
import tracemalloc
from pathlib import Path
from types import SimpleNamespace

import cache_baseline as baseline
import cache_layout
import kfactory as kf
from cache_layout import CLEARED_LEVEL, FACTORIES, LEVEL_SHARES, Bank, factory_levels, generate
from harness import RATIOS_NOTE, Figure, figures_json, format_table, growth, measure, progress

from korvane import settings
from korvane.core import cellbank
from korvane.core import database as db

# ---- the bare work -----------------------------------------------------------------------------


class Laps:
    """Time of the phases of one run of a bare loop, summed by phase name."""

    def __init__(self) -> None:
        self.seconds: dict[str, float] = {}
        self.last = time.perf_counter()

    def __call__(self, phase: str) -> None:
        now = time.perf_counter()
        self.seconds[phase] = self.seconds.get(phase, 0.0) + now - self.last
        self.last = now


def no_laps(_phase: str) -> None:
    pass


def bare_index(kcl: kf.KCLayout, lap=no_laps) -> dict[str, list[int]]:
    """dict(kcl.kcells) and each cell's factory name."""
    cells = dict(kcl.kcells)
    lap("dict(kcells)")
    index: dict[str, list[int]] = {}
    for idx, kcell in cells.items():
        try:
            name = kcell.factory_name
        except (AttributeError, ValueError):
            continue
        if name:
            index.setdefault(name, []).append(idx)
    lap("factory_name reads")
    return index


def bare_closure(kcl: kf.KCLayout, idxs) -> list[int]:
    layout, tkcells = kcl.layout, kcl.tkcells
    seen: set[int] = set()
    stack = sorted(set(idxs))
    while stack:
        idx = stack.pop()
        if idx in seen:
            continue
        try:
            cell = layout.cell(idx)
        except RuntimeError:
            tkcells.pop(idx, None)
            continue
        if cell._destroyed():
            tkcells.pop(idx, None)
            continue
        seen.add(idx)
        stack.extend(cell.each_parent_cell())
    return sorted(seen)


def bare_delete(kcl: kf.KCLayout, idxs, lap=no_laps) -> list[int]:
    """The closure walk, the three database calls, unlocking and dropping the records,
    one delete_cells."""
    closure = bare_closure(kcl, idxs)
    lap("closure walk")
    factories = list(db.get_factories_by_idxs(*closure).values())
    for factory in factories:
        factory.status = "UNKNOWN"
    db.add_factories(*factories)
    db.remove_components_by_factories(*[f.name for f in factories])
    lap("database calls")
    layout, tkcells = kcl.layout, kcl.tkcells
    valid = []
    for idx in closure:
        cell = layout.cell(idx)
        if cell._destroyed():
            tkcells.pop(idx, None)
            continue
        cell.locked = False
        tkcells.pop(idx, None)
        valid.append(idx)
    lap("unlock, drop records")
    if valid:
        layout.delete_cells(valid)
    lap("delete_cells")
    return valid


def bare_clear(kcl: kf.KCLayout, factory: str, lap=no_laps) -> list[int]:
    index = bare_index(kcl, lap)
    names = {record.name: idx for idx, record in kcl.tkcells.items()}
    lap("cell name map")
    return bare_delete(kcl, index.get(factory) or ([names[factory]] if factory in names else []), lap)


def bare_unnamed_tops(kcl: kf.KCLayout) -> list[int]:
    tkcells = kcl.tkcells
    idxs = []
    for cell in kcl.layout.top_cells():
        idx = cell.cell_index()
        record = tkcells.get(idx)
        if record is not None and "unnamed" in record.name.lower():
            idxs.append(idx)
    return idxs


def bare_sweep(kcl: kf.KCLayout, lap=no_laps) -> list[int]:
    deleted: list[int] = []
    idxs = bare_unnamed_tops(kcl)
    lap("unnamed top cells")
    while idxs:
        bare_delete(kcl, idxs, lap)
        deleted += idxs
        idxs = bare_unnamed_tops(kcl)
        lap("unnamed top cells")
    return deleted


def bare_duplicates(kcl: kf.KCLayout, lap=no_laps) -> list[int]:
    groups: dict[str, list[int]] = {}
    for idx, record in kcl.tkcells.items():
        groups.setdefault(record.name, []).append(idx)
    doomed = [idx for group in groups.values() if len(group) > 1 for idx in group if idx != max(group)]
    lap("record names")
    return bare_delete(kcl, doomed, lap)


def bare_save(kcl: kf.KCLayout, cache: Path, temp: Path, lap=no_laps) -> None:
    bare_duplicates(kcl, lap)
    temp.parent.mkdir(parents=True, exist_ok=True)
    if not temp.exists():
        kcl.write(temp, convert_external_cells=True)
        lap("write")
        os.replace(temp, cache)
        lap("move")


def bare_load(kcl: kf.KCLayout, cache: Path, lap=no_laps) -> None:
    if cache.exists():
        layout = kcl.layout
        idxs, infos = layout.layer_indexes(), layout.layer_infos()
        kcl.clear(keep_layers=False)
        lap("clear")
        for idx, info in zip(idxs, infos, strict=True):
            kcl.layout.insert_layer_at(idx, info)
        kcl.read(cache, update_kcl_meta_data="overwrite", register_cells=True, test_merge=False)
        lap("read")


# ---- the run ------------------------------------------------------------------------------------


def point_at(kcl: kf.KCLayout) -> None:
    """The native module and the baseline work on `hx.cellbank`: make that `kcl`."""
    holder = SimpleNamespace(cellbank=kcl)
    cellbank.hx = holder
    baseline.hx = holder


def variants(native, plain, bare) -> dict:
    return {"native": native, "baseline": plain, "bare": bare}


class CacheFigures(list):
    """The figures of a run, with what the report says beside them: the data, the
    phases of the bare work and the memory over repeated calls."""

    def __init__(self, figures: list[Figure], details: dict) -> None:
        super().__init__(figures)
        self.details = details


def run(cells: int, rounds: int, seed: int, workdir: Path | None) -> CacheFigures:
    tmp = Path(tempfile.mkdtemp(prefix="korvane-bench-cache-", dir=workdir))
    bound = cellbank.hx, baseline.hx
    try:
        return _run(tmp, cells, rounds, seed)
    finally:
        cellbank.hx, baseline.hx = bound
        db.reset()
        shutil.rmtree(tmp, ignore_errors=True)


def _run(tmp: Path, cells: int, rounds: int, seed: int) -> CacheFigures:
    started = time.perf_counter()
    build_dir = tmp / "build"
    settings.configure(build_dir=build_dir)
    cache = (build_dir / "cellbank.oas").resolve()
    temp = (build_dir / "cellbank.temp.gds").resolve()
    # The operations on part of the layout take about a second and vary by a third from
    # run to run on a shared machine: they take more rounds. Save and load take ten
    # seconds or more and fewer.
    fast_rounds, slow_rounds = 2 * rounds - 1, min(rounds, 3)

    plans = generate(cells, seed)
    progress(f"building {len(plans):,} cells from {FACTORIES} factories")
    bank = Bank(kf.KCLayout(f"BENCH_{cells}"), plans)
    kcl = bank.kcl
    point_at(kcl)
    build_seconds = time.perf_counter() - started
    progress(f"built in {build_seconds:.0f} s: {len(kcl.layout.top_cells()):,} top cells")

    cleared = factory_levels()[CLEARED_LEVEL][0]
    figures: list[Figure] = []
    counts: dict[str, int] = {}
    targets: list[int] = []

    def counted(name: str, operation):
        def run_and_count():
            counts[name] = len(operation())

        return run_and_count

    def restore(_variant: str) -> None:
        bank.restore()

    def restore_targets(_variant: str) -> None:
        bank.restore()
        targets[:] = bank.factory_idxs(cleared)

    def add(figure: Figure, label: str | None = None) -> None:
        if label is not None:
            figure.operation = label
        figures.append(figure)

    def on_layout(function: str, bare, prepare=None) -> Figure:
        """The module's `function` and the baseline's, each called with the layout."""
        native, plain = getattr(cellbank, function), getattr(baseline, function)
        return measure(
            function,
            variants(
                counted(function, lambda: native(kcl)),
                lambda: plain(kcl),
                lambda: bare(kcl),
            ),
            rounds=fast_rounds,
            prepare=prepare,
        )

    progress(f"factory index ({fast_rounds} rounds)")
    add(on_layout("_factory_name_to_cell_idxs", bare_index), "factory index")

    progress(f"clear of {cleared} with its parents ({fast_rounds} rounds)")
    figure = measure(
        "clear",
        variants(
            counted("clear", lambda: cellbank.clear_cells_from_cache(cleared, remove_unnamed=False)),
            lambda: baseline.clear_cells_from_cache(cleared, remove_unnamed=False),
            lambda: bare_clear(kcl, cleared),
        ),
        rounds=fast_rounds,
        prepare=restore,
    )
    add(figure, f"clear {cleared} ({counts['clear']:,} cells)")

    progress(f"_delete_cells of the cells of {cleared} ({fast_rounds} rounds)")
    figure = measure(
        "delete",
        variants(
            counted("delete", lambda: cellbank._delete_cells(kcl, targets)),
            lambda: baseline._delete_cells(kcl, targets),
            lambda: bare_delete(kcl, targets),
        ),
        rounds=fast_rounds,
        prepare=restore_targets,
    )
    add(figure, f"_delete_cells ({len(targets)} -> {counts['delete']:,} cells)")

    progress(f"unnamed sweep ({fast_rounds} rounds)")
    figure = on_layout("_delete_unnamed_top_cells", bare_sweep, restore)
    add(figure, f"unnamed sweep ({counts['_delete_unnamed_top_cells']:,} cells)")

    progress(f"duplicate-name removal ({fast_rounds} rounds)")
    figure = on_layout("_remove_duplicate_cell_names", bare_duplicates, restore)
    add(figure, f"duplicate names ({counts['_remove_duplicate_cell_names']:,} cells)")

    progress(f"save ({slow_rounds} rounds, after one untimed)")
    bank.restore()
    cellbank.save_cellbank()
    add(
        measure(
            "save_cellbank",
            variants(
                cellbank.save_cellbank,
                baseline.save_cellbank,
                lambda: bare_save(kcl, cache, temp),
            ),
            rounds=slow_rounds,
            prepare=restore,
        )
    )

    progress("the phases of the bare work")
    phases = bare_phases(bank, cleared, cache, temp)

    # Last: a load replaces the cells the bank knows by those of the file.
    progress(f"load ({slow_rounds} rounds, after one untimed)")
    cellbank.load_cellbank()
    add(
        measure(
            "load_cellbank",
            variants(
                cellbank.load_cellbank,
                baseline.load_cellbank,
                lambda: bare_load(kcl, cache),
            ),
            rounds=slow_rounds,
        )
    )
    laps = Laps()
    bare_load(kcl, cache, laps)
    phases["load_cellbank"] = laps.seconds

    progress("memory over repeated calls, on a small layout")
    memory = memory_growth(seed, tmp / "small")
    details = {
        "cells": len(plans),
        "factories": FACTORIES,
        "levels": len(LEVEL_SHARES),
        "unnamed_cells": sum(s.name is None for s in plans),
        "duplicate_names": sum(s.shared_name is not None for s in plans) // 2,
        "cleared_factory": cleared,
        "result_sizes": counts,  # entries in each native result: factories, or cells deleted
        "build_seconds": build_seconds,
        "bare_phase_seconds": phases,
        "memory_growth_bytes": memory,
        "total_seconds": time.perf_counter() - started,
    }
    progress(f"cache part done in {details['total_seconds']:.0f} s")
    return CacheFigures(figures, details)


def bare_phases(bank: Bank, cleared: str, cache: Path, temp: Path, runs: int = 3) -> dict[str, dict[str, float]]:
    """The phases of each bare loop, timed alone: the median of `runs` runs (one for save)."""
    kcl = bank.kcl
    loops = {
        "factory index": lambda lap: bare_index(kcl, lap),
        "clear": lambda lap: bare_clear(kcl, cleared, lap),
        "_delete_cells": lambda lap: bare_delete(kcl, bank.factory_idxs(cleared), lap),
        "unnamed sweep": lambda lap: bare_sweep(kcl, lap),
        "duplicate names": lambda lap: bare_duplicates(kcl, lap),
        "save_cellbank": lambda lap: bare_save(kcl, cache, temp, lap),
    }
    phases = {}
    for name, loop in loops.items():
        samples = []
        for _ in range(1 if name == "save_cellbank" else runs):
            bank.restore()
            gc.collect()
            laps = Laps()
            loop(laps)
            samples.append(laps.seconds)
        phases[name] = {phase: statistics.median(s[phase] for s in samples) for phase in samples[0]}
    bank.restore()
    return phases


# ---- memory -------------------------------------------------------------------------------------


def steady_growth(operation, repeat: int, warmup: int = 3) -> int:
    """harness.growth of an operation that can be repeated as it is, with `warmup` calls
    traced before it starts counting: an operation that replaces cells (a load) frees the
    objects of the call before, and tracemalloc cannot see an object go that it did not
    see made."""
    tracemalloc.start()
    for _ in range(warmup):
        operation()
    return growth(operation, repeat)  # its start() changes nothing while tracing; its stop() ends it


def cycle_growth(operation, bank: Bank, repeat: int, warmup: int = 3) -> int:
    """Traced bytes that `repeat` calls of a destructive operation leave behind, each
    call followed by the rebuild of what it deleted. Whatever the rebuild makes, and its
    release when a later call deletes those cells, is left out by the file of the code
    that made it (cache_layout), on both snapshots alike."""

    def once():
        operation()
        bank.restore()

    tracemalloc.start(128)
    for _ in range(warmup):
        once()
    gc.collect()
    before = tracemalloc.take_snapshot()
    for _ in range(repeat):
        once()
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    rebuild = [tracemalloc.Filter(False, cache_layout.__file__, all_frames=True)]
    return sum(d.size_diff for d in after.filter_traces(rebuild).compare_to(before.filter_traces(rebuild), "filename"))


def memory_growth(seed: int, build_dir: Path, cells: int = 200, repeat: int = 50) -> dict[str, dict[str, int]]:
    """Traced bytes gained over `repeat` further calls of each operation on a small
    layout, for the native module and for the bare loop (whose figure is what the host
    calls themselves keep: the database stand-in's sqlite3 statements, for one)."""
    settings.configure(build_dir=build_dir)
    bank = Bank(kf.KCLayout(f"BENCH_SMALL_{cells}"), generate(cells, seed + 1))
    kcl = bank.kcl
    point_at(kcl)
    cleared = factory_levels()[CLEARED_LEVEL][0]
    cache = (build_dir / "cellbank.oas").resolve()
    temp = (build_dir / "cellbank.temp.gds").resolve()
    missing = [10**6, 10**6 + 1]

    def quiet(operation):
        def call():
            operation()
            db.calls.clear()  # the stand-in records every call

        return call

    # Forms that repeat as they are: nothing deleted, or nothing left to delete after
    # the first call.
    repeatable = {
        "factory index": (lambda: cellbank._factory_name_to_cell_idxs(kcl), lambda: bare_index(kcl)),
        "clear, no name matching": (
            lambda: cellbank.clear_cells_from_cache("no such name", remove_unnamed=False),
            lambda: bare_clear(kcl, "no such name"),
        ),
        "_delete_cells, no such cells": (lambda: cellbank._delete_cells(kcl, missing), lambda: bare_delete(kcl, missing)),
    }
    destructive = {
        "clear": (lambda: cellbank.clear_cells_from_cache(cleared, remove_unnamed=False), lambda: bare_clear(kcl, cleared)),
        "_delete_cells": (lambda: cellbank._delete_cells(kcl, bank.factory_idxs(cleared)), lambda: bare_delete(kcl, bank.factory_idxs(cleared))),
        "unnamed sweep": (lambda: cellbank._delete_unnamed_top_cells(kcl), lambda: bare_sweep(kcl)),
        "duplicate names": (lambda: cellbank._remove_duplicate_cell_names(kcl), lambda: bare_duplicates(kcl)),
    }

    def fresh_database() -> None:
        # A new connection: sqlite3 caches the statements of a connection, and one that
        # the calls before left full would count a statement it drops for another as
        # growth of whichever call comes first.
        db.connect()
        bank.register_all()

    def measured(how, operation, *args) -> int:
        fresh_database()
        return how(operation, *args)

    grown: dict[str, dict[str, int]] = {}
    for name, (native, bare) in repeatable.items():
        grown[name] = {"native": measured(steady_growth, quiet(native), repeat), "bare": measured(steady_growth, quiet(bare), repeat)}
    for name, (native, bare) in destructive.items():
        grown[name] = {"native": measured(cycle_growth, native, bank, repeat), "bare": measured(cycle_growth, bare, bank, repeat)}
    # After the first call, no duplicate is left: the later ones write the same layout.
    grown["save_cellbank"] = {
        "native": measured(steady_growth, quiet(cellbank.save_cellbank), repeat),
        "bare": measured(steady_growth, quiet(lambda: bare_save(kcl, cache, temp)), repeat),
    }
    # Last: a load replaces the cells the bank knows.
    grown["load_cellbank"] = {
        "native": measured(steady_growth, quiet(cellbank.load_cellbank), repeat),
        "bare": measured(steady_growth, quiet(lambda: bare_load(kcl, cache)), repeat),
    }
    return grown


# ---- the report ---------------------------------------------------------------------------------

MAX_OVER_BARE = 1.15  # native / bare
GROWTH_ALLOWED = 4096  # traced bytes gained over the repeated calls


def verdicts(figures: list[Figure], memory: dict[str, dict[str, int]]) -> list[str]:
    # A speed-up over the baseline is no goal: the baseline is within a few percent of the
    # bare calls into kfactory, KLayout and the database, which no implementation avoids.
    lines = []
    for f in figures:
        over_bare, speedup, ceiling = f.ratio("native", "bare"), f.ratio("baseline", "native"), f.ratio("baseline", "bare")
        ok = over_bare <= MAX_OVER_BARE
        lines.append(
            f"{'met ' if ok else 'MISS'} {f.operation}: native/bare {over_bare:.2f} (<= {MAX_OVER_BARE}), "
            f"baseline/native {speedup:.2f} (no goal: the bare calls alone would allow {ceiling:.2f})"
        )
    if memory:
        # What the host calls keep themselves (the bare loop's figure) is not the module's.
        grown = {k: v["native"] for k, v in memory.items() if v["native"] - max(v["bare"], 0) > GROWTH_ALLOWED}
        lines.append(
            f"{'met ' if not grown else 'MISS'} no growth with repeated calls (native at most "
            f"{GROWTH_ALLOWED:,} bytes over the bare loop's own, over the repeats)" + (f": {grown}" if grown else "")
        )
    return lines


def phase_lines(phases: dict[str, dict[str, float]]) -> list[str]:
    lines = ["Where the bare work goes (its phases timed alone, median of three runs; one for save and load):", ""]
    for operation, parts in phases.items():
        total = sum(parts.values()) or 1.0
        lines.append(
            f"- {operation} ({total * 1e3:,.0f} ms): " + ", ".join(f"{phase} {s * 1e3:,.0f} ms ({s / total:.0%})" for phase, s in parts.items())
        )
    return lines


def memory_lines(memory: dict[str, dict[str, int]]) -> list[str]:
    lines = ["Traced bytes gained over 50 repeated calls on a 200-cell layout (native / bare):", ""]
    lines += [f"- {name}: {v['native']:,} / {v['bare']:,}" for name, v in memory.items()]
    return lines


def report(figures: list[Figure], cells: int) -> tuple[str, dict]:
    details = getattr(figures, "details", {})
    memory = details.get("memory_growth_bytes", {})
    title = (
        f"Cell cache, {details.get('cells', cells):,} cells from {FACTORIES} factories, "
        f"{details.get('unnamed_cells', 0):,} of them unnamed, {details.get('duplicate_names', 0)} names "
        f"carried twice"
    )
    table = format_table(title, figures, ["native", "baseline", "bare"], [("native", "bare"), ("baseline", "native"), ("baseline", "bare")])
    lines = verdicts(figures, memory)
    text = [table, "", RATIOS_NOTE, "", *lines]
    if "bare_phase_seconds" in details:
        text += ["", *phase_lines(details["bare_phase_seconds"])]
    if memory:
        text += ["", *memory_lines(memory)]
    payload = {"cells": cells, "figures": figures_json(figures), "verdicts": lines, **details}
    return "\n".join(text), payload
