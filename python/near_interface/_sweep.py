"""Sweeps: one set of pairs at several frequencies.

k_p and k_m given as 1-d arrays of one length F ask for F fills of the same pairs. What does
not depend on the wavenumbers is done once for all of them: the checks of the pairs, the sort
of their distances, and the columns themselves (Merges) while frequencies merge the distances
alike (the merge gap shrinks with k_max, so a frequency may merge fewer of them); a column's
unique members and extents then come with it. Every frequency is checked before the first
is filled. Each frequency's rows are those of a call at that frequency alone, bit for bit.
"""
from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any, Generic, TypeVar

import numpy as np

from . import _checks, _domain
from ._grouping import Distances
from ._memory import check_pairs_fit
from ._types import Indices, Reals, Rows

T = TypeVar("T")


@dataclass(frozen=True)
class Wavenumbers:
    """The checked (k_p, k_m) of each frequency; sweep is False for a call with two numbers."""

    values: list[tuple[float, complex]]
    sweep: bool

    def check_fit(self, n_pairs: int, what: str) -> None:
        """The memory check of n_pairs pairs, once per frequency of a sweep."""
        if self.sweep:
            check_pairs_fit(n_pairs * len(self.values), f"{what} at {len(self.values)} frequencies")

    def each(self) -> Iterator[tuple[int, float, complex]]:
        for f, (kp, km) in enumerate(self.values):
            yield f, kp, km

    def at(self, f: int, check: Callable[[], T]) -> T:
        """check() for frequency f, a TypeError or ValueError it raises naming the frequency in a
        sweep."""
        if not self.sweep:
            return check()
        try:
            return check()
        except (TypeError, ValueError) as e:
            raise type(e)(f"at frequency {f} (k_p[{f}], k_m[{f}]): {e}") from None


def _as_sweep(name: str, value: Any) -> Any:
    """value as a 1-d array, or None for a number; ValueError for more dimensions."""
    if np.ndim(value) == 0:
        return None
    arr = np.asarray(value)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be a number or a 1-d array (one value per frequency), got shape {arr.shape}")
    return arr


def wavenumbers(k_p: Any, k_m: Any) -> Wavenumbers:
    """Checked wavenumbers: two numbers (one fill), or 1-d arrays of one length F (a sweep of F
    fills; a number stands for every frequency). Each value is checked as a single call checks
    it, a sweep's messages naming its index."""
    p, m = _as_sweep("k_p", k_p), _as_sweep("k_m", k_m)
    if p is None and m is None:
        return Wavenumbers([_checks.check_wavenumbers(k_p, k_m)], sweep=False)
    if p is not None and m is not None and p.size != m.size:
        raise ValueError(f"k_p and k_m must have one length (one value per frequency), got {p.size} and {m.size}")
    n = (p if p is not None else m).size
    ps = [k_p] * n if p is None else p.tolist()
    ms = [k_m] * n if m is None else m.tolist()
    sweep = Wavenumbers([], sweep=True)
    for f in range(n):
        sweep.values.append(sweep.at(f, lambda: _checks.check_wavenumbers(ps[f], ms[f])))  # noqa: B023
    return sweep


class Merges(Generic[T]):
    """merge_distances of one set of distances (or their Distances) at any (tol, k_max), sorted
    once; `make` builds what a merge gives (from the columns' distances and each distance's
    column), again only when the merge differs from the last one (frequencies in order merge
    alike in runs, and one set of columns is kept alive at a time)."""

    def __init__(self, rho: Reals | Distances, make: Callable[[Reals, Indices], T], threads: int = 0) -> None:
        self._distances = rho if isinstance(rho, Distances) else Distances.of(rho, threads)
        self._make = make
        self._last: tuple[bytes, T] | None = None

    def at(self, tol: float, k_max: float) -> T:
        d = self._distances
        starts = d.starts(tol, k_max)
        key = starts.tobytes()
        if self._last is None or self._last[0] != key:
            self._last = None  # the last columns go before the next are made
            self._last = (key, self._make(*d.merged(starts)))
        return self._last[1]


def check_domains(waves: Wavenumbers, check: Callable[[float, complex], None]) -> None:
    """The domain checks of every frequency, before any fill: the ground's, then check's."""
    def both(kp: float, km: complex) -> None:
        _domain.check_ground(kp, km)
        check(kp, km)

    for f, kp, km in waves.each():
        waves.at(f, lambda: both(kp, km))  # noqa: B023


def result(waves: Wavenumbers, shape: tuple[int, ...], fills: Iterable[tuple[Rows, float]],
           return_error: bool) -> Rows | tuple[Rows, float] | tuple[Rows, Reals]:
    """The rows (of the given shape) and bound of each fill: one fill's as they are; a sweep's
    stacked along a first axis of frequencies (each written as it comes), with a bound per
    frequency."""
    if not waves.sweep:
        rows, estimate = next(iter(fills))
        return (rows, estimate) if return_error else rows
    count = len(waves.values)
    stacked = np.empty((count,) + shape, dtype=np.complex128)
    estimates = np.zeros(count)
    for f, (r, e) in enumerate(fills):
        stacked[f], estimates[f] = r, e
    return (stacked, estimates) if return_error else stacked
