"""Measured error model of the columns path; written by benchmarks/error_model.py, do not edit."""
from __future__ import annotations

BANDS: list[float] = [3.0, 30.0, 300.0]
BAND_RHOS: list[list[float]] = [[0.01, 1.0], [10.0], [100.0]]
CANDIDATES: list[tuple[int, int, float, float]] = [
    (8, 0, 3.0, 1.5),
    (8, 1, 3.0, 1.5),
    (12, 0, 3.0, 1.5),
    (16, 0, 3.0, 1.5),
    (16, 1, 3.0, 1.5),
]
COSTS: list[float] = [1.0, 2.0, 1.5, 2.0, 4.0]
ERRORS: list[list[float]] = [
    [4e-7, 2e-7, 2e-5],
    [1e-10, 4e-10, 4e-7],
    [4e-10, 5e-10, 4e-7],
    [4e-13, 2e-10, 9e-9],
    [1e-13, 2e-10, 9e-9],
]
