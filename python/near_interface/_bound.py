"""The error bound of a fill: a bound on every column's worst row error, from a check of
every column against a second rule. The measured error model only picks the rules.

- A column's checked members are recomputed on a reference rule with twice the Gauss points
  on the same sub-panels and another detour and end of the real segment: no node is shared,
  and its error is about the square of the rule's, so the change is the rule's error. (A
  reference of the same size is not enough: two coarse rules can miss the same near-singular
  stretch of the contour alike.) The largest change, times PROBE_SAFETY, bounds the column.
- A column of at most WHOLE_CHECK members (most of whose work is its rule) is checked on all
  of them; a larger one on its probes (its closest member, which sets the rule's extents,
  its highest and its deepest), between which its other members lie. Where the module has
  the band entry, the reference rule is shared by the columns of a band (as the fill's small
  columns share theirs), so checking every column costs about one more fill of its rules.
- A bound taken from a cell's measured worst error, calibrated by a few checked columns, is
  not one: inside a cell a rule's error varies by two orders and more (near the axis with the
  ratio of rho to the heights), and such bounds fell below the true error there.
"""
from __future__ import annotations

import math
from typing import Any

import numpy as np

from . import _executors, _model, _progress
from ._errors import ROUNDING_LEVEL, row_errors
from ._grouping import Columns
from ._model import Cell, Settings
from ._plan import BAND_MEMBERS, column_calls
from ._probes import probes
from ._types import Indices, Reals, Rows

PROBE_SAFETY = 10.0
# A column of at most this many members is checked on all of them (on the band entry, where
# the module has it, its reference rule shared by a band of such columns), a larger one on
# its probes.
WHOLE_CHECK = BAND_MEMBERS
# A column's work is its rule's nodes times (members + RULE_WEIGHT): building the rule (a J0 or
# Hankel weight and six kernel factors per node) costs about 60 members' evaluations.
RULE_WEIGHT = 60.0
# The reference rule of the checks: this detour and end of the real segment (the fill's rules
# use 3 and 1.2 or 1.5).
REFERENCE_DETOUR = 2.0
REFERENCE_LAM_MULT = 2.0
# A column may run on a cheaper rule than the model's for its cell: one whose worst error
# measured in the cell, with the model's margin, is within OPTIMISM * tol (the cells' worst
# errors come from their hardest grounds and geometries, often orders above a given column's).
# It is tried where it saves more than PRECHECK_GAIN times the work of trying it: the
# column's probes on both that rule and its reference rule; it is kept where those put the
# column's bound within PRECHECK_SHARE of tol, and the column is then checked like any other.
OPTIMISM = 10.0
PRECHECK_GAIN = 4.0
PRECHECK_SHARE = 0.5
# Refinement stops at this p, or where a column's rule would pass NODE_CAP nodes (about 190
# bytes each while the column is built), or where its check's reference rule (twice its
# nodes) does not fit in the module's scratch budget; the pair is then refused with the error
# reachable.
P_LIMIT = 10
NODE_CAP = 4.0e6


def reference_rule(s: Settings) -> Settings:
    """The check's rule for s: twice the Gauss points on the same sub-panels (their error
    about the square of s's), another detour and another end of the real segment."""
    return Settings(path="columns", ng=2 * s.ng, p=s.p, detour=REFERENCE_DETOUR, lam_mult=REFERENCE_LAM_MULT)


def rule_nodes(k_p: float, k_m: complex, rho: Reals, dz_min: Reals, s: Settings) -> Reals:
    """About the node count of each column's rule (the head's seeds, its panels of at most
    2 pi / rho, the real segment's panels, and the rays' doubling panels from min(L, ray_step h)
    to ray_decay h, h = sqrt(2) / (rho + dz_min); ng 2^p nodes each)."""
    return _nodes(k_p, k_m, rho, dz_min, s.ng, s.p, s.lam_mult, s.ray_decay, s.ray_step, s.branch_seeds)


def _nodes(k_p: float, k_m: complex, rho: Reals, dz_min: Reals, ng: Any, p: Any, lam_mult: Any, ray_decay: Any,
           ray_step: Any, branch_seeds: Any) -> Reals:
    """rule_nodes with the rule's settings as scalars or as arrays over the columns."""
    k_max = max(abs(k_m), k_p)
    a = np.full(rho.shape, 1.1 * k_max)
    end = np.broadcast_to(lam_mult * k_max, rho.shape)
    with np.errstate(divide="ignore", over="ignore"):  # a subnormal dz_min: no dead range either
        dead = np.where(dz_min > 0, 60.0 / dz_min, np.inf)
    clamp = dead < end
    a = np.where(clamp, np.maximum(np.minimum(a, dead), 2.2 * k_p), a)
    end = np.where(clamp, np.maximum(dead, 1.5 * a), end)
    periods = (a + np.abs(end - a)) * rho / (2.0 * np.pi)
    seeds = np.where(branch_seeds, 18.0, 10.0)
    # The rays' first panel over h: ray_step, or L / h where that is less.
    first = np.maximum(np.minimum(end * (rho + dz_min) / math.sqrt(2.0), ray_step), 1e-300)
    per_ray = np.ceil(np.log2(ray_decay / first + 1.0))
    panels = seeds + 2.0 + periods + np.where(rho > 0, 2.0, 1.0) * per_ray
    nodes: Reals = ng * np.power(2.0, p) * panels
    return nodes


def nodes_of(k_p: float, k_m: complex, cols: Columns, *rules: list[Settings]) -> Reals:
    """About the node count of every column's rule: one row per list of rules given (one
    pass for them all), or the row alone for one list."""
    ids: dict[Settings, int] = {}
    which = np.array([ids.setdefault(s, len(ids)) for r in rules for s in r], dtype=np.int64)
    table = np.array([(s.ng, s.p, s.lam_mult, s.ray_decay, s.ray_step, s.branch_seeds) for s in ids],
                     dtype=np.float64).reshape(-1, 6)[which]
    n = len(rules)
    out = _nodes(k_p, k_m, np.tile(cols.rho, n), np.tile(cols.dz_min, n), table[:, 0], table[:, 1], table[:, 2],
                 table[:, 3], table[:, 4], table[:, 5] != 0.0)
    return out if n == 1 else out.reshape(n, -1)


def _probe_rows(k_p: float, k_m: complex, cols: Columns, columns: Indices, rules: list[Settings],
                n_threads: int, chosen: Indices, starts: Indices, counts: Indices) -> Rows:
    """The probes' rows (chosen, one column after another, counts per column from starts) of the
    given columns, each on its rule: one module call per distinct rule, the columns in bands
    sharing rules where the module has the band entry and their rules fit in its budget."""
    members = np.split(chosen, starts[1:])
    out = np.empty((chosen.size, 6), dtype=np.complex128)
    order = np.argsort(chosen, kind="stable")
    for s, idx in _by_rule(rules).items():
        chunks = _progress.check_chunks(len(idx))
        try:
            calls = [(call, _executors.evaluate(call, "the error bound's checks")) for call in column_calls(
                k_p, k_m, cols, columns[idx], s, n_threads, chunks, [members[i] for i in idx], bands=True)]
        except MemoryError:  # a band's rule per thread does not fit: each column builds its own
            calls = [(call, _executors.evaluate(call, "the error bound's checks")) for call in column_calls(
                k_p, k_m, cols, columns[idx], s, n_threads, chunks, [members[i] for i in idx])]
        for call, got in calls:
            out[order[np.searchsorted(chosen, call.members, sorter=order)]] = got
    return out


def _by_rule(rules: list[Settings]) -> dict[Settings, list[int]]:
    by_rule: dict[Settings, list[int]] = {}
    for i, s in enumerate(rules):
        by_rule.setdefault(s, []).append(i)
    return by_rule


def cheaper_rules(k_p: float, k_m: complex, cols: Columns, cells: list[Cell], rules: list[Settings], tol: float,
                  n_threads: int, norm: str = "row") -> tuple[list[Settings], np.ndarray]:
    """The rules with some columns moved to a cheaper rule (see OPTIMISM), and which were: a
    rule is tried on the columns it saves most on, and kept where their probes' change on it
    bounds them within PRECHECK_SHARE * tol."""
    moved = np.zeros(cols.n_columns, dtype=bool)
    by_group: dict[tuple[Cell, Settings], Settings] = {}
    for key in set(zip(cells, rules)):
        cheap = _model.settings_for(tol * OPTIMISM, key[0])
        if (cheap != key[1] and _model.measured_error(cheap, key[0]) * _model.MODEL_MARGIN <= tol * OPTIMISM
                and cheap.nodes() < key[1].nodes()):
            by_group[key] = cheap
    if not by_group:
        return rules, moved
    cheap_rules = [by_group.get(key, s) for key, s in zip(zip(cells, rules), rules)]
    sizes = np.diff(cols.offsets).astype(np.float64)
    now, then, reference = nodes_of(k_p, k_m, cols, rules, cheap_rules, [reference_rule(s) for s in cheap_rules])
    trial = (then + reference) * (np.minimum(sizes, 3.0) + RULE_WEIGHT)
    tried = np.flatnonzero((now - then) * (sizes + RULE_WEIGHT) > PRECHECK_GAIN * trial).astype(np.int64)
    if tried.size == 0:
        return rules, moved
    chosen, counts = probes(cols, tried)
    starts = np.cumsum(counts) - counts
    got = _probe_rows(k_p, k_m, cols, tried, [cheap_rules[c] for c in tried], n_threads, chosen, starts, counts)
    want = _probe_rows(k_p, k_m, cols, tried, [reference_rule(cheap_rules[c]) for c in tried], n_threads, chosen,
                       starts, counts)
    change = np.maximum.reduceat(row_errors(got, want, k_p, norm), starts)
    keep = tried[PROBE_SAFETY * change <= PRECHECK_SHARE * tol]
    out = list(rules)
    for c in keep.tolist():
        out[c] = cheap_rules[c]
    moved[keep] = True
    return out, moved


def check_columns(k_p: float, k_m: complex, cols: Columns, columns: Indices, rules: list[Settings],
                  rows: Rows, n_threads: int, norm: str = "row") -> Reals:
    """The largest row error (in the given norm) of each column's checked members against its
    reference rule (the change from the fill's rows), in units where k_p = 1. A column of at
    most WHOLE_CHECK members is checked on every member, a larger one on its probes; where
    the module has the band entry, columns share reference rules in bands (the checks of
    many small columns then cost about what their fill does). The reference runs on the
    fill's columns entry: its fast Hankel value is within 5e-16 of |H0| (AMOS 7e-16), far
    below ROUNDING_LEVEL, and the reference rule puts no node where the fill's rule does, so
    a fault of the value at some arguments still shows as a change; the checks, mostly rule
    building, run 1.2-1.5x faster on it."""
    if columns.size == 0:
        return np.zeros(0)
    chosen, counts = probes(cols, columns)
    sizes = cols.offsets[columns + 1] - cols.offsets[columns]
    whole = sizes <= WHOLE_CHECK
    if whole.any():  # every member of the small columns, the probes of the others
        large_probes = chosen[np.repeat(~whole, counts)]
        counts = np.where(whole, sizes, counts)
        starts = np.cumsum(counts) - counts
        every = np.repeat(cols.offsets[columns] - starts, counts) + np.arange(int(counts.sum()))
        every[np.repeat(~whole, counts)] = large_probes
        chosen = every
    starts = np.cumsum(counts) - counts
    want = _probe_rows(k_p, k_m, cols, columns, [reference_rule(s) for s in rules], n_threads, chosen, starts, counts)
    out: Reals = np.maximum.reduceat(row_errors(np.take(rows, chosen, axis=0), want, k_p, norm), starts)
    return out


def bounds(cols: Columns, rows: Rows, probed: Reals, tol: float) -> Reals:
    """Each column's bound: PROBE_SAFETY times its checked members' change (probed; NaN, not
    checked yet, gives an infinite bound), infinite for a column with a row that is not
    finite. No bound is below the rounding level min(ROUNDING_LEVEL, tol)."""
    bound: Reals = np.where(np.isnan(probed), math.inf, PROBE_SAFETY * probed)
    # the sum carries any NaN or infinity (or overflows): the rows are looked at one by one only then
    if cols.n_columns and not np.isfinite(np.add.reduce(rows.view(np.float64), axis=None)):
        finite = np.logical_and.reduceat(np.isfinite(rows).all(axis=1), cols.offsets[:-1])
        bound[~finite] = math.inf
    return np.maximum(bound, min(ROUNDING_LEVEL, tol))


def initial_rules(k_p: float, k_m: complex, cols: Columns, cells: list[Cell], tol: float) -> list[Settings]:
    """Each column's rule: the model's cheapest for its cell that meets tol, or, where that
    rule would pass NODE_CAP nodes, the most accurate measured rule that does not."""
    by_cell = {cell: _model.settings_for(tol, cell) for cell in set(cells)}
    rules = [by_cell[cell] for cell in cells]
    dz_min = cols.dz_min
    for c in np.flatnonzero(nodes_of(k_p, k_m, cols, rules) > NODE_CAP):
        fitting = [r for r in _model.rules()
                   if rule_nodes(k_p, k_m, cols.rho[c:c + 1], dz_min[c:c + 1], r)[0] <= NODE_CAP]
        if fitting:
            rules[c] = min(fitting, key=lambda r: _model.measured_error(r, cells[c]))
    return rules


def refined(k_p: float, k_m: complex, cols: Columns, c: int, s: Settings) -> Settings | None:
    """The next finer rule (Settings.finer), or None where that passes P_LIMIT or NODE_CAP."""
    finer = s.finer()
    dz_min = cols.dz_min[c:c + 1]
    if finer.p > P_LIMIT or rule_nodes(k_p, k_m, cols.rho[c:c + 1], dz_min, finer)[0] > NODE_CAP:
        return None
    return finer
