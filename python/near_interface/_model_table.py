"""Measured error model of the columns path; written by benchmarks/error_model.py, do not edit.

BANDS: upper ends of the distance bands in k_max * rho, k_max = max(|k_m|, k_p) (the last band
also takes all beyond).
CANDIDATES: rules (ng, p, detour, lam_mult); COSTS: their CPU seconds over the measured set;
ERRORS: per rule, the worst row error in each band over every ground and height measured.
"""
from __future__ import annotations

BANDS: list[float] = [10.0, 100.0, 1000.0, 10000.0]
CANDIDATES: list[tuple[int, int, float, float]] = [
    (8, 0, 3.0, 1.5),
    (8, 1, 3.0, 1.5),
    (8, 2, 3.0, 1.5),
    (12, 0, 3.0, 1.5),
    (12, 1, 3.0, 1.5),
    (12, 2, 3.0, 1.5),
    (16, 0, 3.0, 1.5),
    (16, 1, 3.0, 1.5),
    (16, 2, 3.0, 1.5),
]
COSTS: list[float] = [
    0.07874,
    0.1853,
    0.35,
    0.1318,
    0.2538,
    0.4738,
    0.1618,
    0.325,
    0.5708,
]
ERRORS: list[list[float]] = [
    [4.26e-07, 1.16e-04, 2.16e-04, 2.64e-02],
    [3.53e-10, 2.09e-06, 6.09e-06, 8.88e-03],
    [1.33e-13, 5.30e-09, 3.57e-08, 1.47e-03],
    [4.11e-10, 1.70e-06, 4.21e-06, 7.42e-03],
    [2.37e-14, 4.94e-09, 1.80e-09, 1.22e-03],
    [2.40e-14, 8.20e-13, 1.26e-11, 1.02e-04],
    [3.63e-13, 2.61e-08, 7.14e-08, 1.79e-03],
    [2.37e-14, 1.23e-11, 1.24e-10, 1.82e-04],
    [2.40e-14, 7.57e-14, 9.97e-13, 7.43e-06],
]
