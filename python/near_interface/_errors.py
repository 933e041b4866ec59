"""The row error of the front door, free of the length unit.

The six components carry different units: I0, I3, I4 and I5 are 1/length, I1 is a length
and I2 has none. A row is compared in units where k_p = 1, where all six are plain numbers:
each component is scaled by k_p to the power UNIT_POWERS (1/k_p, k_p, 1, 1/k_p, 1/k_p,
1/k_p), and a row's error is its largest component error over its largest modulus (norm
"row"). The same pairs in metres or in millimetres then have the same row errors.

Under norm "component" each component's error is taken over that component's own modulus,
so tol holds for I1 at power frequency, where k_p*I1 is 1e-9 of the row and less. A component
below COMPONENT_FLOOR of the row's largest modulus (one that vanishes in a limit: I2, I3 and
I5 for k_m = k_p) is taken over COMPONENT_FLOOR times the row's largest modulus instead.
"""
from __future__ import annotations

import numpy as np

from ._types import Reals, Rows

UNIT_POWERS = np.array([-1.0, 1.0, 0.0, -1.0, -1.0, -1.0])
# Below this a row error is rounding: no two rules can tell theirs apart, and no bound goes
# below it (it is above the rows' real rounding error by a factor of 100 and more).
ROUNDING_LEVEL = 1e-12
# The norms an error is measured in, and the floor of the component norm: a component whose
# modulus is below this share of its row's largest is judged against that share of the row.
NORMS = ("row", "component")
COMPONENT_FLOOR = 1e-20


def check_norm(norm: object) -> str:
    """The norm, checked to be one of NORMS."""
    if not isinstance(norm, str) or norm not in NORMS:
        raise ValueError(f"norm must be one of {', '.join(map(repr, NORMS))}, got {norm!r}")
    return norm


def unit_scale(k_p: float) -> Reals:
    """The factors that take a row to units where k_p = 1."""
    scale: Reals = np.power(float(k_p), UNIT_POWERS)
    return scale


def row_errors(got: Rows, want: Rows, k_p: float, norm: str = "row") -> Reals:
    """Per row: the largest component error over the largest modulus of `want` (norm "row"),
    or the largest of each component's error over its own modulus in `want`, at least
    COMPONENT_FLOOR times the largest (norm "component"), in units where k_p = 1. Rows that
    are zero in both count as exact, a row of `want` that is zero while `got` is not, or any
    NaN, as an infinite error."""
    scale = unit_scale(k_p)
    g, w = np.asarray(got) * scale, np.asarray(want) * scale
    # A NaN in either row reaches size or diff (the maxima carry it), and from there err.
    size = np.max(np.abs(w), axis=1, initial=0.0)
    if norm == "row":
        diff = np.max(np.abs(g - w), axis=1, initial=0.0)
    else:  # each component's error over its own modulus, written as a share of the row's size
        miss = np.abs(g - w)
        own = np.maximum(np.abs(w), COMPONENT_FLOOR * size[:, None])
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            share = np.max(miss / np.where(own > 0, own, 1.0), axis=1, initial=0.0) * size
        diff = np.where(size > 0, share, np.max(miss, axis=1, initial=0.0))
    with np.errstate(divide="ignore", invalid="ignore"):
        err = np.where(size > 0, diff / np.where(size > 0, size, 1.0), np.where(diff == 0, 0.0, np.inf))
    out: Reals = np.where(np.isnan(err), np.inf, err)
    return out


def worst_row_error(got: Rows, want: Rows, k_p: float, norm: str = "row") -> float:
    """The largest of row_errors (0 for no rows)."""
    return float(np.max(row_errors(got, want, k_p, norm), initial=0.0))
