"""The row error of the front door, free of the length unit.

The six components carry different units: I0, I3, I4 and I5 are 1/length, I1 is a length
and I2 has none. A row is compared in units where k_p = 1, where all six are plain numbers:
each component is scaled by k_p to the power UNIT_POWERS (1/k_p, k_p, 1, 1/k_p, 1/k_p,
1/k_p), and a row's error is its largest component error over its largest modulus. The same
pairs in metres or in millimetres then have the same row errors.
"""
from __future__ import annotations

import numpy as np

from ._types import Reals, Rows

UNIT_POWERS = np.array([-1.0, 1.0, 0.0, -1.0, -1.0, -1.0])
# Below this a row error is rounding: no two rules can tell theirs apart, and no bound goes
# below it (it is above the rows' real rounding error by a factor of 100 and more).
ROUNDING_LEVEL = 1e-12


def unit_scale(k_p: float) -> Reals:
    """The factors that take a row to units where k_p = 1."""
    scale: Reals = np.power(float(k_p), UNIT_POWERS)
    return scale


def row_errors(got: Rows, want: Rows, k_p: float) -> Reals:
    """Per row: the largest component error over the largest modulus of `want`, both in units
    where k_p = 1. Rows that are zero in both count as exact, a row of `want` that is zero
    while `got` is not, or any NaN, as an infinite error."""
    scale = unit_scale(k_p)
    g, w = np.asarray(got) * scale, np.asarray(want) * scale
    # A NaN in either row reaches size or diff (the maxima carry it), and from there err.
    size = np.max(np.abs(w), axis=1, initial=0.0)
    diff = np.max(np.abs(g - w), axis=1, initial=0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        err = np.where(size > 0, diff / np.where(size > 0, size, 1.0), np.where(diff == 0, 0.0, np.inf))
    out: Reals = np.where(np.isnan(err), np.inf, err)
    return out


def worst_row_error(got: Rows, want: Rows, k_p: float) -> float:
    """The largest of row_errors (0 for no rows)."""
    return float(np.max(row_errors(got, want, k_p), initial=0.0))
