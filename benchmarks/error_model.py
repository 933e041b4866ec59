#!/usr/bin/env python3
"""Measure the columns path's row error over grounds, distances and heights, and write the
error model that near_interface picks its settings from (python/near_interface/_model_table.py).

    PYTHONPATH=<build dir> python benchmarks/error_model.py [--out PATH] [--quick]

Reference: the columns path on a much finer rule (ng = 16, p = 4) with short straight
runs (lam_mult = 3) and a raised arch (detour = 3), itself checked three ways and printed:
against a second fine rule (ng = 20, p = 5, detour = 1, lam_mult = 1.5), against the adaptive
path at rtol 1e-12 where that is affordable (k_p rho <= 0.5), and against the closed forms of
homogeneous space (k_m = k_p). Each candidate rule (ng, p, detour, lam_mult) is run on every
ground; the model keeps, per band of k_max rho (k_max = max(|k_m|, k_p)), its worst row error
over all grounds and heights, and its CPU time over the whole set as its cost. Lengths are in 1/k_p (k_p = 1); the module is
scale-free, so the model holds for any unit.
"""
from __future__ import annotations

import argparse
import cmath
import itertools
import pathlib
import sys
import time

import numpy as np

import _near_interface_accel as nia

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from references import homogeneous_closed_form, row_relative_error  # noqa: E402

# k_m / k_p = sqrt(eps_r (1 - j tan_delta)): from nearly lossless to sea water at HF.
GROUNDS = {
    "matched (k_m = k_p)": 1.0 + 0j,
    "nearly lossless (10, 1e-3)": cmath.sqrt(10 * (1 - 1e-3j)),
    "dry soil (4, 0.45)": cmath.sqrt(4 * (1 - 0.45j)),
    "average (15, 0.6)": cmath.sqrt(15 * (1 - 0.6j)),
    "wet (30, 1.7)": cmath.sqrt(30 * (1 - 1.7j)),
    "very lossy (5, 10)": cmath.sqrt(5 * (1 - 10j)),
    "sea water (81, 158)": cmath.sqrt(81 * (1 - 158j)),
}
# Distance bands by k_max * rho, k_max = max(|k_m|, k_p) (upper ends; the last band also holds
# all beyond), and the distances measured on every ground (k_p rho from 0.001 to 100).
BANDS = [10.0, 100.0, 1000.0, 10000.0]
RHOS = [0.001, 0.01, 0.1, 0.5, 1.0, 3.0, 5.0, 10.0, 30.0, 60.0, 100.0]
# (z, zp) pairs: on the interface, just off it, both sides, deep and high (up to 10 / k_p).
HEIGHTS = [(0.0, 0.0), (0.0, -0.01), (0.01, 0.0), (0.1, -0.1), (1.0, -1.0), (0.0, -1.0), (1.0, 0.0),
           (3.0, -3.0), (10.0, -10.0), (0.0, -10.0), (10.0, 0.0)]
# A first sweep found detour 1 no better than 3 anywhere, and lam_mult 3 and 40 no better than
# 1.5 and slower (40 also loses accuracy at large rho).
CANDIDATES = list(itertools.product([8, 12, 16], [0, 1, 2], [3.0], [1.5]))
REFERENCE = (16, 4, 3.0, 3.0)
SECOND_REFERENCE = (20, 5, 1.0, 1.5)


def fill(rhos: list[float]) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """rho, offsets, z, zp: every height pair at every distance (both points at the origin left out)."""
    rho, counts, z, zp = [], [], [], []
    for r in rhos:
        pairs = [(a, b) for a, b in HEIGHTS if r > 0 or a - b > 0]
        rho.append(r)
        counts.append(len(pairs))
        z += [a for a, _ in pairs]
        zp += [b for _, b in pairs]
    offsets = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    return np.array(rho), offsets, np.array(z), np.array(zp)


def row_error(got: np.ndarray, want: np.ndarray) -> np.ndarray:
    """Row errors, with rows that underflow to zero in both counted as exact."""
    both_zero = ~np.any(got != 0, axis=1) & ~np.any(want != 0, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        err = row_relative_error(got, want)
    return np.where(both_zero, 0.0, err)


def columns(k_m: complex, f, rule) -> tuple[np.ndarray, float]:
    ng, p, detour, lam_mult = rule
    gx, gw = np.polynomial.legendre.leggauss(ng)
    rho, offsets, z, zp = f
    t0 = time.process_time()
    rows = nia.near_interface_six_columns(1.0, k_m, rho, offsets, z, zp, lam_mult, p, detour, 1, gx, gw)
    return rows, time.process_time() - t0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(ROOT / "python" / "near_interface" / "_model_table.py"))
    args = ap.parse_args()
    f = fill(RHOS)
    rho_rows = np.repeat(f[0], np.diff(f[1]))
    errors = np.zeros((len(CANDIDATES), len(BANDS)))
    costs = np.zeros(len(CANDIDATES))
    print(f"{'ground':28s} {'ref vs 2nd ref':>14s} {'vs adaptive':>11s} {'vs closed form':>14s}")
    for name, k_m in GROUNDS.items():
        band = np.minimum(np.searchsorted(BANDS, max(abs(k_m), 1.0) * rho_rows), len(BANDS) - 1)
        ref, _ = columns(k_m, f, REFERENCE)
        second, _ = columns(k_m, f, SECOND_REFERENCE)
        # The adaptive path on the rows up to k_p rho = 0.5 (its cost grows fast beyond).
        gx, gw = np.polynomial.legendre.leggauss(8)
        near = rho_rows <= 0.5
        ad = nia.near_interface_six_batch(1.0, k_m, rho_rows[near], f[2][near], f[3][near], 1e-12, 40.0, 40, 0.1,
                                          gx, gw)
        closed = "-"
        if k_m == 1.0:
            closed = f"{row_error(ref, homogeneous_closed_form(1.0, rho_rows, f[2] - f[3])).max():.1e}"
        print(f"{name:28s} {row_error(second, ref).max():14.1e} {row_error(ad, ref[near]).max():11.1e} "
              f"{closed:>14s}", flush=True)
        for i, rule in enumerate(CANDIDATES):
            rows, cpu = columns(k_m, f, rule)
            err = row_error(rows, ref)
            for b in np.unique(band):
                errors[i, b] = max(errors[i, b], err[band == b].max())
            costs[i] += cpu
    print(f"\n{'ng':>3s} {'p':>2s} {'detour':>6s} {'lam_mult':>8s} {'cost s':>7s} " +
          " ".join(f"{'band ' + str(b):>8s}" for b in range(len(BANDS))))
    for rule, cost, err in zip(CANDIDATES, costs, errors):
        print(f"{rule[0]:3d} {rule[1]:2d} {rule[2]:6.1f} {rule[3]:8.1f} {cost:7.3f} " +
              " ".join(f"{e:8.1e}" for e in err))
    write_table(pathlib.Path(args.out), costs, errors)


def write_table(path: pathlib.Path, costs: np.ndarray, errors: np.ndarray) -> None:
    lines = [
        '"""Measured error model of the columns path; written by benchmarks/error_model.py, do not edit.',
        "",
        "BANDS: upper ends of the distance bands in k_max * rho, k_max = max(|k_m|, k_p) (the last band",
        "also takes all beyond).",
        "CANDIDATES: rules (ng, p, detour, lam_mult); COSTS: their CPU seconds over the measured set;",
        "ERRORS: per rule, the worst row error in each band over every ground and height measured.",
        '"""',
        "from __future__ import annotations",
        "",
        f"BANDS: list[float] = {BANDS!r}",
        "CANDIDATES: list[tuple[int, int, float, float]] = [",
        *[f"    {tuple(r)!r}," for r in CANDIDATES],
        "]",
        "COSTS: list[float] = [",
        *[f"    {c:.4g}," for c in costs],
        "]",
        "ERRORS: list[list[float]] = [",
        *["    [" + ", ".join(f"{e:.2e}" for e in err) + "]," for err in errors],
        "]",
    ]
    path.write_text("\n".join(lines) + "\n")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
