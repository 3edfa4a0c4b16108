"""The reference-leak hunt, for a debug interpreter (`pytest --refleak-hunt`).

A debug build counts every reference it holds (`sys.gettotalrefcount()`) and every memory
block it has handed out (`sys.getallocatedblocks()`). The hunt runs a function's cases
batch after batch until two batches in a row change both counts alike (the caches of the
interpreter and of the host are warm then), and then demands that several further batches
change them exactly as much: the method of the interpreter's own test runner (`-R`).

What a batch may change them by is what the same work written in plain Python changes them
by (the baselines in bench/, which make the same calls into the host). For work that never
leaves the interpreter that is nothing at all. The host's extension modules (pydantic-core,
orjson, KLayout) are release builds, though, and a release build's inline increments and
decrements of a reference count do not reach the debug build's total: a call that hands
them an object moves the total by a fixed amount, leak or not. Both twins pay the same
amount, so a reference or a block that the native function keeps shows as a difference in
every batch.
"""

import gc
import importlib.util
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

import pytest

WARM_BATCHES = 40  # at most, before two batches in a row change the counts alike
QUIET_BATCHES = 6  # that must then change them as those two did
CALLS_PER_BATCH = 4

Case = Callable[[], object]
Deltas = tuple[int, int]  # (references, blocks)


def run_batch(cases: Sequence[Case]) -> None:
    for _ in range(CALLS_PER_BATCH):
        for case in cases:
            case()


def measured_batch(cases: Sequence[Case]) -> Deltas:
    """The change of both counts over one batch, measurement included."""
    gc.collect()
    refs = sys.gettotalrefcount()
    blocks = sys.getallocatedblocks()
    run_batch(cases)
    gc.collect()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks


def batch_deltas(cases: Sequence[Case]) -> Deltas:
    """The change of both counts over one batch of `cases`, less what measuring itself
    leaves alive (the integers of the first reading), as an empty batch shows it."""
    refs, blocks = measured_batch(cases)
    empty_refs, empty_blocks = measured_batch(())
    return refs - empty_refs, blocks - empty_blocks


def hunt(cases: Sequence[Case]) -> list[Deltas]:
    """The deltas of the quiet batches, once warm; or of every warm-up batch when no two
    batches in a row ever changed the counts alike.

    What is alive when the hunt starts (the interpreter, pytest, pydantic, kfactory and
    KLayout: about 120,000 objects) is frozen out of the collector's view for its length:
    each batch collects twice, and a full collection of that heap takes 170 ms on the
    debug build, against microseconds for what the batches themselves made. Frozen objects
    keep their counts; whatever a batch makes is collected as before."""
    gc.collect()
    gc.freeze()
    try:
        return _hunt(cases)
    finally:
        gc.unfreeze()


def _hunt(cases: Sequence[Case]) -> list[Deltas]:
    warm_up = [batch_deltas(cases)]
    for _ in range(WARM_BATCHES):
        warm_up.append(batch_deltas(cases))
        if warm_up[-1] == warm_up[-2]:
            break
    else:
        return warm_up
    return [warm_up[-1]] + [batch_deltas(cases) for _ in range(QUIET_BATCHES)]


def assert_no_leak(pairs: Sequence[tuple[Case, Case]]) -> None:
    """Each pair is a native call and its plain-Python twin; once warm, every batch of the
    native calls changes both counts exactly as a batch of their twins does."""
    native = hunt([call for call, _ in pairs])
    twin = hunt([call for _, call in pairs])
    assert len(set(twin)) == 1, f"the plain-Python twins never settle: (references, blocks) per batch {twin}"
    assert native == [twin[0]] * len(native), f"(references, blocks) per batch: native {native}, plain Python {twin[0]}"


def raises(call: Case, *errors: type[BaseException]) -> Case:
    """A case that expects `call` to raise one of `errors` (and fails if it does not)."""

    def case() -> None:
        with pytest.raises(errors or Exception):
            call()

    return case


def nothing() -> None:
    """The twin of a call that the argument check refuses: no host work at all."""


def native_functions(module) -> list[str]:
    """The names of the module's own functions, as a hunt's table must cover them."""
    own = type(next(value for value in vars(module).values() if type(value).__name__ == "native_function"))
    return [name for name, value in vars(module).items() if type(value) is own]


def baseline(name: str):
    """The plain-Python implementation bench/<name>.py, as a module of its own."""
    path = Path(__file__).resolve().parents[1] / "bench" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"refleak_twin_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
