"""The layout the cell cache benchmark works on: a real kfactory layout built from
fixed seeds, its cells registered in the host database stand-in, and a restore that
rebuilds whatever an operation deleted."""

from __future__ import annotations

import random
from dataclasses import dataclass

import kfactory as kf

from korvane.core import database as db

FACTORIES = 200
# Share of the named cells on each level of the hierarchy (level 0: leaves); a cell of
# level L places cells of lower levels only, at least one of level L - 1, so no chain of
# placements is longer than the number of levels.
LEVEL_SHARES = [0.26, 0.20, 0.15, 0.12, 0.09, 0.07, 0.06, 0.05]
# Levels of the unnamed cells and of the duplicate-name cells, above every named level.
UNNAMED_INNER, UNNAMED_MIDDLE, UNNAMED_TOP = 8, 9, 10
DUPLICATE, DUPLICATE_HOLDER = 8, 9
# Unnamed top cells place cells of these named levels (and unnamed cells below them), so
# that a chain through them is no longer than eight cells either.
UNNAMED_CHILD_LEVELS = range(5)
# The factory cleared with its parents: one of level 3.
CLEARED_LEVEL = 3


@dataclass(frozen=True)
class CellPlan:
    """One cell of the generated layout; `children` are keys of other plans."""

    key: int
    level: int
    name: str | None  # None: made unnamed, so kfactory names it "Unnamed_<index>"
    factory: str | None
    children: tuple[int, ...]
    shared_name: str | None = None  # the name a duplicate takes after it is made


def factory_levels() -> list[list[str]]:
    """The factory names of each named level, in proportion to the level's share."""
    counts = [round(FACTORIES * share) for share in LEVEL_SHARES]
    counts[0] += FACTORIES - sum(counts)
    names = iter(f"factory_{i:03d}" for i in range(FACTORIES))
    return [[next(names) for _ in range(n)] for n in counts]


def generate(cells: int, seed: int) -> list[CellPlan]:
    """The cells of the layout, in build order (every cell after its children)."""
    rng = random.Random(seed)
    duplicate_groups = max(2, cells // 200)  # each group: two copies and their two holders
    unnamed = cells // 10
    named = cells - unnamed - 4 * duplicate_groups
    levels = factory_levels()
    sizes = [max(1, round(named * share)) for share in LEVEL_SHARES]
    sizes[0] += named - sum(sizes)
    plans: list[CellPlan] = []
    by_level: list[list[int]] = []
    for level, size in enumerate(sizes):
        keys = []
        for n in range(size):
            factory = levels[level][n % len(levels[level])]
            children: list[int] = []
            if level > 0:
                children.append(rng.choice(by_level[level - 1]))
                for _ in range(rng.randint(0, 1)):
                    below = level - 1 if rng.random() < 0.5 else rng.randrange(level)
                    children.append(rng.choice(by_level[below]))
            keys.append(len(plans))
            plans.append(CellPlan(len(plans), level, f"{factory}_{n}", factory, tuple(children)))
        by_level.append(keys)

    def named_children(count: int) -> list[int]:
        return [rng.choice(by_level[rng.choice(UNNAMED_CHILD_LEVELS)]) for _ in range(count)]

    # Unnamed cells nested three deep: each inner one placed by one middle one, each
    # middle one by one top one, so the sweep needs three passes.
    inner_count, middle_count = unnamed // 6, unnamed // 3
    top_count = unnamed - inner_count - middle_count
    inner = [len(plans) + n for n in range(inner_count)]
    for key in inner:
        plans.append(CellPlan(key, UNNAMED_INNER, None, None, tuple(named_children(1))))
    middle = [len(plans) + n for n in range(middle_count)]
    for n, key in enumerate(middle):
        own = [inner[n // 2]] if n // 2 < inner_count and n % 2 == 0 else []
        plans.append(CellPlan(key, UNNAMED_MIDDLE, None, None, tuple(own + named_children(1))))
    for n in range(top_count):
        own = [middle[n]] if n < middle_count else []
        plans.append(CellPlan(len(plans), UNNAMED_TOP, None, None, tuple(own + named_children(rng.randint(1, 2)))))

    # Duplicate names: two copies of one name, each placed by a holder of its own, so
    # that whichever copy has the lower index, its removal is the same work.
    for g in range(duplicate_groups):
        factory = levels[1][g % len(levels[1])]
        child = rng.choice(by_level[0])
        for copy in "ab":
            key = len(plans)
            plans.append(CellPlan(key, DUPLICATE, f"dup_{g}_{copy}", factory, (child,), shared_name=f"dup_{g}"))
            plans.append(CellPlan(key + 1, DUPLICATE_HOLDER, f"dup_{g}_holder_{copy}", factory, (key,)))
    return plans


class Bank:
    """A kfactory layout built from the plans, with its cells registered in the host
    database; `restore()` rebuilds whatever an operation deleted."""

    def __init__(self, kcl: kf.KCLayout, plans: list[CellPlan]) -> None:
        self.kcl = kcl
        self.plans = plans
        self.index: dict[int, int] = {}  # plan key -> cell index now
        self.layers = [kcl.layout.layer(1, 0), kcl.layout.layer(2, 0)]
        self.build(plans)
        self.register_all()
        kcl.layout.update()

    def build(self, plans: list[CellPlan]) -> None:
        kcl, index = self.kcl, self.index
        for plan in plans:
            kcell = kcl.kcell(plan.name)
            cell = kcell.kdb_cell
            layer = self.layers[plan.level % 2]
            cell.shapes(layer).insert(kf.kdb.Box(0, 0, 1000 + plan.key % 500, 500))
            for n, child in enumerate(plan.children):
                cell.insert(kf.kdb.CellInstArray(index[child], kf.kdb.Trans(2000 * n, 0)))
            if plan.shared_name is not None:
                cell.name = plan.shared_name
            if plan.factory is not None:
                kcell._base.function_name = plan.factory
                cell.locked = True  # as the factories leave their cells
            index[plan.key] = cell.cell_index()

    def register_all(self) -> None:
        """The database emptied and every factory cell registered under its index now."""
        db.reset()
        for plan in self.plans:
            self.register(plan)
        db.calls.clear()

    def register(self, plan: CellPlan) -> None:
        if plan.factory is not None:
            db.register_component(self.index[plan.key], plan.shared_name or plan.name, plan.factory)

    def gone(self) -> list[CellPlan]:
        tkcells = self.kcl.tkcells
        return [s for s in self.plans if self.index[s.key] not in tkcells]

    def restore(self) -> int:
        """Rebuilds the deleted cells (their parents went with them) and brings the
        database back: statuses AVAILABLE again, the removed components registered
        under the cells' indices now. Returns the number of cells rebuilt.

        The layout is then brought up to date (KLayout recomputes its hierarchy lazily,
        at the first query after a change), so that an operation timed next does not
        pay for the rebuild."""
        gone = self.gone()
        self.build(gone)
        touched = sorted({n for name, args in db.calls if name == "remove_components_by_factories" for n in args})
        if touched:
            db.add_factories(*[db.Factory(name, "AVAILABLE") for name in touched])
            names = set(touched)
            for plan in self.plans:
                if plan.factory in names:
                    self.register(plan)
        db.calls.clear()
        assert len(self.kcl.tkcells) == len(self.plans), "the layout is not back to its cells"
        self.kcl.layout.update()
        return len(gone)

    def factory_idxs(self, factory: str) -> list[int]:
        return [self.index[s.key] for s in self.plans if s.factory == factory]
