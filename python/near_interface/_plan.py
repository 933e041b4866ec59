"""The fill's plan: columns grouped by the rule the error model gives them, and each group
cut into module calls of whole columns and about equal work."""
from __future__ import annotations

import functools
import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
# imported with the package: NumPy loads numpy.polynomial on first use, 5 ms of a process's first fill
from numpy.polynomial import legendre

import _near_interface_accel as nia

from . import _products
from ._column_grids import Grids
from ._grouping import Columns, distinct
from ._model import FULL_SHAPE, Settings
from ._team import default_team
from ._products import product_call, product_columns
from ._types import Call, Indices, Reals, Rows

# Work of one column's rule, in members: a column costs about (members + RULE_WEIGHT).
RULE_WEIGHT = 4
# Name of the module's columns entry the fill calls: the columns call with the fast Hankel value
# on the rays and the own vector exp and sine-cosine (its rows within a few ulp of
# near_interface_six_columns', far below any tol), 1.4x faster where rules are most of the work.
COLUMNS_ENTRY = "near_interface_six_columns_fast"


# Name of the module's band entry: the fast entry with one rule shared by each band of columns
# (its nodes and kernel factors built once; each column then takes only its J0 and Hankel
# weights), refined and with rays as fine as each column's own. Columns of at most BAND_MEMBERS members,
# whose rule is most of their work, share a rule with the columns in the same bins of ratio
# BAND_RATIO (band_order; the bins are fixed, so a band never depends on how a fill is cut).
BAND_ENTRY = "near_interface_six_columns_band"
BAND_MEMBERS = 16
BAND_RATIO = 1.2
# A module call whose work is below SMALL_CALL seconds (estimated from its rule's nominal node
# count at RULE_SECONDS per node and column and MEMBER_SECONDS per node and member) runs on one
# thread: a second thread saves at most half of it, while on a loaded machine waking and joining
# it costs a scheduler slice, several ms. Rows do not depend on the thread count.
SMALL_CALL = 1e-3
RULE_SECONDS = 450e-9
MEMBER_SECONDS = 8e-9


def columns_entry() -> Callable[..., Rows]:
    """The module's columns entry the fill calls; near_interface_six_columns where this build
    has no fast one."""
    fn: Callable[..., Rows] = getattr(nia, COLUMNS_ENTRY, nia.near_interface_six_columns)
    return fn


@dataclass(frozen=True)
class Part:
    """Columns that run on one rule, and the bound on their worst row error (0 until bounded)."""

    settings: Settings
    columns: Indices
    estimate: float = 0.0


@functools.lru_cache(maxsize=None)
def _gauss(ng: int) -> tuple[Reals, Reals]:
    """The ng-point Gauss-Legendre rule, built once per ng (read-only: it is shared)."""
    gx, gw = (np.array(a, dtype=np.float64) for a in legendre.leggauss(ng))
    gx.flags.writeable = gw.flags.writeable = False
    return gx, gw


def plan_parts(columns: Indices, rules: list[Settings]) -> list[Part]:
    """The columns grouped by the rule each runs on (in the order the rules first appear)."""
    by_rule: dict[Settings, list[int]] = {}
    for c, s in zip(columns.tolist(), rules):
        by_rule.setdefault(s, []).append(c)
    return [Part(settings=s, columns=np.array(cs, dtype=np.int64)) for s, cs in by_rule.items()]


def band_order(k_max: float, cols: Columns, columns: Indices, settings: Settings, sizes: Reals,
               shared: np.ndarray) -> tuple[Indices, np.ndarray]:
    """The order in which the columns form bands, and in that order whether each starts one.
    Columns fall in bins of ratio BAND_RATIO of rho + dz_min (the rays) and of 1 + rho L / 2 pi
    (the head's J0 periods), and are ordered by bin (stably); a band is a run of one bin whose
    columns may share a rule (`shared`: not in a product, at most BAND_MEMBERS members)."""
    rho = cols.rho[columns]
    scale = math.log(BAND_RATIO)
    with np.errstate(divide="ignore", invalid="ignore"):
        reach = np.floor(np.log(rho + cols.dz_min[columns]) / scale)
        periods = np.floor(np.log1p(rho * (settings.lam_mult * k_max / (2 * math.pi))) / scale)
    order: Indices = np.lexsort((np.arange(columns.size), reach, periods))
    shared = (shared & (sizes <= BAND_MEMBERS))[order]
    reach, periods = reach[order], periods[order]
    starts = np.ones(columns.size, dtype=bool)
    starts[1:] = ~shared[1:] | ~shared[:-1] | (reach[1:] != reach[:-1]) | (periods[1:] != periods[:-1])
    return order, starts


def call_threads(n_threads: int, settings: Settings, n_columns: int, n_members: float) -> int:
    """The thread count of one module call: 1 for a call of little work, else n_threads, or
    by default (n_threads <= 0) a team the call's work pays for."""
    work = settings.nodes() * (n_columns * RULE_SECONDS + n_members * MEMBER_SECONDS)
    if work < SMALL_CALL:
        return 1
    # the default team (never more than OpenMP's own count either: the module applies that)
    return n_threads if n_threads > 0 else default_team(work)


def work_seconds(cols: Columns, rules: list[Settings]) -> float:
    """About the seconds one thread takes on the columns, each on its rule (its nominal node
    count at RULE_SECONDS per node and column and MEMBER_SECONDS per node and member)."""
    ids: dict[Settings, int] = {}
    which = np.fromiter((ids.setdefault(s, len(ids)) for s in rules), dtype=np.int64, count=len(rules))
    nodes = np.array([s.nodes() for s in ids], dtype=np.float64)
    per_column = RULE_SECONDS + MEMBER_SECONDS * np.diff(cols.offsets)
    return float(np.bincount(which, weights=per_column, minlength=len(ids)) @ nodes) if len(ids) else 0.0


def column_calls(k_p: float, k_m: complex, cols: Columns, columns: Indices, settings: Settings,
                 n_threads: int, n_chunks: int = 1, members: list[Indices] | None = None,
                 grids: Grids | None = None, bands: bool = False) -> list[Call]:
    """Module calls computing the given columns (all their members, or the chosen `members` of
    each), cut into at most n_chunks calls of whole columns of about equal work. With the
    columns' `grids`, the columns that fill enough of their grid go to the module's product
    entry (where it has one), one more call per chunk. Chosen members share rules on the band
    entry only with `bands` (each column's chosen members then hold its closest one, which
    sets the rule's extents)."""
    product = _products.product_entry() if grids is not None and members is None else None
    members_given = members
    if members is None:
        members = [np.arange(cols.offsets[c], cols.offsets[c + 1], dtype=np.int64) for c in columns]
    sizes = np.array([m.size for m in members], dtype=np.float64)
    if columns.size == 0:
        return []
    in_product = np.zeros(columns.size, dtype=bool)
    if product is not None and grids is not None:
        in_product = np.isin(columns, product_columns(cols, grids, columns))
    band = getattr(nia, BAND_ENTRY, None) if members_given is None or bands else None
    starts = np.ones(columns.size, dtype=bool)
    if band is not None:  # bands planned once for all the columns, before any cut
        order, starts = band_order(max(abs(k_m), k_p), cols, columns, settings, sizes, ~in_product)
        if starts.all():  # no two columns share a rule: the columns keep their order
            band, starts = None, np.ones(columns.size, dtype=bool)
        else:
            columns, sizes, in_product = columns[order], sizes[order], in_product[order]
            members = [members[i] for i in order]
    work = np.cumsum(sizes + RULE_WEIGHT)
    cuts = np.searchsorted(work, work[-1] * np.arange(1, max(n_chunks, 1)) / max(n_chunks, 1), side="left") + 1
    if band is not None:  # every cut falls on a band's start
        first = np.append(np.flatnonzero(starts), columns.size)
        cuts = first[np.searchsorted(first, np.clip(cuts, 0, columns.size), side="left")]
    edges = distinct(np.concatenate(([0], np.clip(cuts, 0, columns.size), [columns.size])))
    gx, gw = _gauss(settings.ng)
    entry = columns_entry()
    # The rule's shape goes to the entries that take it (the model gives other shapes only then).
    shape = settings.shape if settings.shape != FULL_SHAPE else ()
    calls = []
    for a, b in zip(edges[:-1], edges[1:]):
        plain = a + np.flatnonzero(~in_product[a:b])
        if plain.size:
            chunk = np.concatenate([members[i] for i in plain])
            z, zp = cols.z[chunk], cols.zp[chunk]
            offsets = np.concatenate(([0], np.cumsum(sizes[plain]))).astype(np.int64)
            threads = call_threads(n_threads, settings, plain.size, float(offsets[-1]))
            args: tuple[Any, ...] = (k_p, k_m, cols.rho[columns[plain]], offsets, z, zp, settings.lam_mult,
                                     settings.p, settings.detour, threads, gx, gw)
            band_starts = np.append(np.flatnonzero(starts[plain]), plain.size).astype(np.int64)
            if band is not None and band_starts.size <= plain.size:  # some band of two columns or more
                calls.append(Call(band, (*args, band_starts, *shape), chunk))
            else:
                calls.append(Call(entry, (*args, *shape), chunk))
        grid_columns = columns[a:b][in_product[a:b]]
        if grid_columns.size and product is not None and grids is not None:
            # a product's member costs a fraction of a loop member's; counted as one, the
            # estimate errs towards two threads
            threads = call_threads(n_threads, settings, grid_columns.size,
                                   float(np.sum(grids.n_z[grid_columns] * grids.n_zp[grid_columns])))
            calls.append(product_call(product, cols, grids, grid_columns, (k_p, k_m),
                                      (settings.lam_mult, settings.p, settings.detour, threads, gx, gw, *shape)))
    return calls
