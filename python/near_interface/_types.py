"""The fill's shared vocabulary: its array types and one call of the native module."""
from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

Rows = npt.NDArray[np.complex128]
Reals = npt.NDArray[np.float64]
Indices = npt.NDArray[np.int64]
# Wavenumbers of a sweep, one per frequency.
Sweep = npt.NDArray[Any] | Sequence[complex]


@dataclass(frozen=True)
class Call:
    """One call of the module: its function and arguments, the members its rows belong to and,
    where the call computes more rows than its members (a product over a partly filled grid),
    which of its rows they are."""

    fn: Callable[..., Rows]
    args: tuple[Any, ...]
    members: Indices
    pick: Indices | None = None

    def members_rows(self, rows: Rows) -> Rows:
        """The members' rows of the call's result."""
        return rows if self.pick is None else np.take(rows, self.pick, axis=0)
