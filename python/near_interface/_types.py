"""The fill's shared vocabulary: its array types and one call of the native module."""
from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

Rows = npt.NDArray[np.complex128]
Reals = npt.NDArray[np.float64]
Indices = npt.NDArray[np.int64]


@dataclass(frozen=True)
class Call:
    """One call of the module: its function and arguments, the members its rows belong to."""

    fn: Callable[..., Rows]
    args: tuple[Any, ...]
    members: Indices
