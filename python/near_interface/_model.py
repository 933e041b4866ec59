"""The measured error model of the columns path: a column's cell from its geometry, and per
cell the cheapest rule that meets a tolerance and the worst error measured for a rule.

A column's cell, in units where k_p = 1 (k_max = max(|k_m|, k_p), dz = z - zp):

- band: k_max*rho (the head's panels and the distance from the branch points scale with it);
- height: max over the members of k_p*z and Re(k_m)*|zp| (the oscillation of the integrand
  over the head of the contour);
- spread: (rho + dz_max)/(rho + dz_min) (the closest member sets the rule's extents; a far
  member's integrand dies out on far fewer of its nodes).
"""
from __future__ import annotations

import functools
import math
from dataclasses import dataclass, replace
from typing import Literal

import numpy as np

import _near_interface_accel as nia

from . import _model_table as table
from ._grouping import extents_of
from ._types import Indices, Reals

# Upper ends of the classes; the last class of each also takes all beyond.
BANDS = [0.01, 0.1, 1.0, 3.0, 10.0, 30.0, 100.0, 300.0, 1000.0, 3000.0, 1e4]
HEIGHTS = [1.0, 10.0, 100.0, 1000.0, math.inf]
SPREADS = [1.5, 30.0, math.inf]

# A rule is chosen only when its worst measured row error, times this, is within tol: the
# measurements sample grounds and geometries, unseen ones may sit a little above them.
MODEL_MARGIN = 3.0

# The native entry a part runs on: the columns path, whose error the bound covers.
Path = Literal["columns"]
Cell = tuple[int, int, int]


# The rule's shape on the fast columns entry (ray_decay, ray_step, branch_seeds): the columns
# entry's rule, rays to e^-60 from a first panel of a quarter decay length, and the head's
# breakpoints at 0.6 .. 1.4 times k_p and |Re k_m|.
FULL_SHAPE = (60.0, 0.25, True)


@dataclass(frozen=True)
class Settings:
    """A columns rule: ng Gauss points on 2^p sub-panels, the head's detour and lam_mult, and
    its shape (the rays' extent in e-folds, their first panel over the decay length, the
    multiples of k_p and |Re k_m| among the head's breakpoints); the default shape is the
    columns entry's rule."""

    path: Path
    ng: int
    p: int = 0
    detour: float = 3.0
    lam_mult: float = 1.5
    ray_decay: float = FULL_SHAPE[0]
    ray_step: float = FULL_SHAPE[1]
    branch_seeds: bool = FULL_SHAPE[2]

    def finer(self) -> Settings:
        """The next finer rule: a coarser shape's rule on the full shape (every panel of it
        split or kept, the rays longer), the full shape's with every panel halved (p + 1)."""
        if self.shape != FULL_SHAPE:
            decay, step, branch = FULL_SHAPE
            return replace(self, ray_decay=decay, ray_step=step, branch_seeds=branch)
        return replace(self, p=self.p + 1)

    @property
    def shape(self) -> tuple[float, float, bool]:
        """(ray_decay, ray_step, branch_seeds), the fast columns entry's last arguments."""
        return self.ray_decay, self.ray_step, self.branch_seeds

    def key(self) -> tuple[int, int, float, float, float, float, bool]:
        """The rule as the model's table lists it."""
        return (self.ng, self.p, self.detour, self.lam_mult, *self.shape)

    def panels(self) -> float:
        """Nominal panel count, for comparing rules: a head of 15 panels (9 without the
        multiples), one of the real segment, and two rays of doubling panels from
        ray_step*h to ray_decay*h."""
        rays = math.ceil(math.log2(self.ray_decay / self.ray_step + 1.0))
        return (15.0 if self.branch_seeds else 9.0) + 1.0 + 2.0 * rays

    def nodes(self) -> float:
        """Nominal node count (ng 2^p on each nominal panel), the model's cost of the rule."""
        return self.ng * 2.0**self.p * self.panels()


def _classes(values: Reals, tops: list[float]) -> Indices:
    idx: Indices = np.minimum(np.searchsorted(np.asarray(tops), values, side="left"), len(tops) - 1).astype(np.int64)
    return idx


def cells(k_p: float, k_m: complex, rho: Reals, offsets: Indices, z: Reals, zp: Reals) -> list[Cell]:
    """The cell of every column (rho[c], members offsets[c] .. offsets[c+1] - 1)."""
    return cells_of(k_p, k_m, rho, *extents_of(offsets, z, zp))


def cells_of(k_p: float, k_m: complex, rho: Reals, dz_min: Reals, dz_max: Reals, z_max: Reals,
             zp_min: Reals) -> list[Cell]:
    """The cell of every column from its extents: its least and largest z - zp, its highest z
    and its deepest zp."""
    if rho.size == 0:
        return []
    # k z and k |zp| grow with z and |zp| (rounding keeps the order): the column's largest
    # product is that of its highest or its deepest member
    reach = np.maximum(k_p * z_max, max(k_m.real, 0.0) * -zp_min)
    k_max = max(abs(k_m), k_p)
    band = _classes(k_max * rho, BANDS)
    height = _classes(reach, HEIGHTS)
    with np.errstate(divide="ignore", invalid="ignore"):
        spread = _classes((rho + dz_max) / (rho + dz_min), SPREADS)
    return list(zip(band.tolist(), height.tolist(), spread.tolist()))


def cell_of(k_m: complex, rho: float, z: Reals, zp: Reals) -> Cell:
    """The cell of one column in units where k_p = 1 (the error model's sweep)."""
    (cell,) = cells(1.0, k_m, np.array([rho]), np.array([0, z.size]), z, zp)
    return cell


# Whether this build's columns entries take a rule shape (its fast columns entry names ray_decay).
SHAPES = "ray_decay" in (getattr(getattr(nia, "near_interface_six_columns_fast", None), "__doc__", None) or "")
# The measured rules; those of another shape only where the module takes it.
_RULES = tuple(s for s in (Settings("columns", ng, p, d, lm, decay, step, branch)
                           for ng, p, d, lm, decay, step, branch in table.CANDIDATES)
               if SHAPES or s.shape == FULL_SHAPE)
# A rule's cost: its nominal node count, then the length of its real segment.
_COSTS = tuple((s.nodes(), s.lam_mult) for s in _RULES)


def rules() -> list[Settings]:
    return list(_RULES)


_RULE_INDEX = {rule: i for i, rule in enumerate(table.CANDIDATES)}


def measured_error(settings: Settings, cell: Cell) -> float:
    """The worst row error measured for the rule in the cell; inf for a rule or cell the
    model has not measured."""
    i = _RULE_INDEX.get(settings.key())
    if i is None:
        return math.inf
    b, h, s = cell
    e = table.ERRORS[i][b][h][s]
    return math.inf if e is None else e


@functools.lru_cache(maxsize=None)
def stand_in(cell: Cell) -> Cell:
    """The cell itself where the model measured any rule in it, else the nearest measured cell
    (fewest class steps, a spread step before a height step before a band step)."""
    def measured(c: Cell) -> bool:
        return any(math.isfinite(measured_error(r, c)) for r in _RULES)

    b, h, s = cell
    others = [(b2, h2, s2) for b2 in range(len(BANDS)) for h2 in range(len(HEIGHTS)) for s2 in range(len(SPREADS))]
    steps = sorted(others, key=lambda c: (abs(c[0] - b) + abs(c[1] - h) + abs(c[2] - s),
                                          abs(c[0] - b), abs(c[1] - h), c))
    return next((c for c in steps if measured(c)), cell)


@functools.lru_cache(maxsize=4096)
def settings_for(tol: float, cell: Cell) -> Settings:
    """The cheapest measured rule whose worst error in the cell, with margin, is within tol;
    where none is, the most accurate one of the full shape (the bound then refines it). A cell
    the model has not measured takes the rule of its nearest measured cell (the bound then
    checks every column of it), not the cheapest rule of all."""
    cell = stand_in(cell)
    candidates = [(measured_error(s, cell), cost, s) for s, cost in zip(_RULES, _COSTS)]
    meeting = [c for c in candidates if c[0] * MODEL_MARGIN <= tol]
    if meeting:
        return min(meeting, key=lambda c: c[1])[2]
    full = [c for c in candidates if c[2].shape == FULL_SHAPE]
    return min(full, key=lambda c: (c[0], c[1]))[2]
