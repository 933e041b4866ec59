#!/usr/bin/env python3
"""Measure the columns path's row error over grounds, distances and heights, and write the
error model that near_interface picks its rules from and bounds its error with
(python/near_interface/_model_table.py).

    PYTHONPATH=<build dir> nice -n 10 python benchmarks/error_model.py [--out PATH] [--quick] [--merge]

Lengths are in 1/k_p (k_p = 1): the module is scale-free, and the row error is the front
door's, in units where k_p = 1. Each ground is measured at distances k_max*rho from 0 to
1e4 (k_max = max(|k_m|, k_p)) on columns of three kinds: one member alone (heights from the
interface to k_p*z = 1000 and k_p*|zp| = 1000), every low height pair in one column (the
closest pair, on the interface, sets the extents for members up to 10/k_p away), and the
interface pair with one far member. A column's cell is (band of k_max*rho, height class of
max(k_p*z, Re k_m*|zp|) over its members, spread class of (rho + dz_max)/(rho + dz_min),
dz = z - zp); the model keeps, per rule and cell, the worst row error over every ground and
column measured in it, and per rule its CPU time over the whole set.

A rule is (ng, p, detour, lam_mult, ray_decay, ray_step, branch_seeds): the last three are
the shape of the fast columns entry's rule (60, 0.25, True: the columns entry's). With
--merge only the candidates the table at --out does not hold are measured, and the table
keeps its other rows as they are (their costs are from the run that measured them).

Reference: the columns path on a much finer rule (ng = 16, p = 4, or p = 5 beyond
k_max*rho = 300, lam_mult = 3, detour = 3), checked against a second fine rule (ng = 20, the
same p, detour = 1, lam_mult = 1.5) on every column; a cell's errors at or below that
agreement are at the reference's own level and stored as that level.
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
sys.path.insert(0, str(ROOT / "python"))
from near_interface._errors import row_errors  # noqa: E402
from near_interface._model import BANDS, HEIGHTS, SPREADS, cell_of  # noqa: E402

# k_m / k_p = sqrt(eps_r (1 - j tan_delta)): from a matched ground to sea water at 10 kHz.
GROUNDS = {
    "matched (k_m = k_p)": 1.0 + 0j,
    "nearly lossless (10, 1e-3)": cmath.sqrt(10 * (1 - 1e-3j)),
    "dry sand (3, 0.02)": cmath.sqrt(3 * (1 - 0.02j)),
    "dry soil (4, 0.45)": cmath.sqrt(4 * (1 - 0.45j)),
    "average (15, 0.6)": cmath.sqrt(15 * (1 - 0.6j)),
    "wet (30, 1.7)": cmath.sqrt(30 * (1 - 1.7j)),
    "very lossy (5, 10)": cmath.sqrt(5 * (1 - 10j)),
    "sea water, 30 MHz (81, 30)": cmath.sqrt(81 * (1 - 30j)),
    "sea water, 4 MHz (81, 220)": cmath.sqrt(81 * (1 - 220j)),
    "sea water, 100 kHz (81, 8900)": cmath.sqrt(81 * (1 - 8900j)),
    "sea water, 10 kHz (81, 1.1e5)": cmath.sqrt(81 * (1 - 1.1e5j)),
}
# Distances as k_max * rho (0: on the axis).
KRHOS = [0.0, 1e-3, 0.01, 0.1, 0.3, 1.0, 2.0, 3.0, 6.0, 10.0, 20.0, 30.0, 60.0, 100.0, 300.0, 1000.0, 3000.0,
         1e4]
# (z, zp) of low pairs: on the interface, just off it, both sides, up to 10/k_p.
LOW = [(0.0, 0.0), (0.0, -0.01), (0.01, 0.0), (0.1, -0.1), (1.0, -1.0), (0.0, -1.0), (1.0, 0.0),
       (3.0, -3.0), (10.0, -10.0), (0.0, -10.0), (10.0, 0.0)]
# High and deep members, measured alone and beside the interface pair.
TALL = [(30.0, 0.0), (0.0, -30.0), (100.0, -1.0), (300.0, 0.0), (0.0, -300.0), (1000.0, 0.0), (0.0, -1000.0)]
# Rule shapes (ray_decay, ray_step, branch_seeds): the columns entry's; its head with only k_p and
# |Re k_m| among the breakpoints around the branch points; and that head with rays to e^-30 (one
# panel fewer on each ray). Shorter rays, or a longer first ray panel, cost more accuracy on
# grids of heights than these columns show (rays to e^-15 from a first panel of one decay
# length: 1e-5 on a 16 x 16 grid over average ground where the table said 1.1e-6).
FULL = (60.0, 0.25, True)
BASES = (60.0, 0.25, False)
SHORT = (30.0, 0.25, False)
# Candidate rules (ng, p, detour, lam_mult, *shape): fewer Gauss points, a shorter real segment
# (lam_mult 1.2) and coarser shapes for loose tolerances, more resolution for far and high pairs.
CANDIDATES = ([(ng, p, 3.0, lm, *FULL) for ng, p, lm in itertools.product([4, 6, 8], [0, 1, 2], [1.2, 1.5])]
              + [(ng, p, 3.0, 1.5, *FULL) for ng, p in itertools.product([12, 16], [0, 1, 2, 3])]
              + [(16, 4, 3.0, 1.5, *FULL), (16, 5, 3.0, 1.5, *FULL)]
              + [(ng, 0, 3.0, 1.2, *shape) for ng, shape in itertools.product([4, 5, 6, 8], [BASES, SHORT])]
              + [(ng, 1, 3.0, 1.2, *shape) for ng, shape in itertools.product([4, 6], [BASES, SHORT])])


def reference_rules(krho: float) -> tuple[Rule, Rule]:
    p = 4 if krho <= 300 else 5
    return (16, p, 3.0, 3.0, *FULL), (20, p, 1.0, 1.5, *FULL)


def columns_of(k_m: complex, krho: float, quick: bool) -> list[list[tuple[float, float]]]:
    """The member lists measured at one distance (both points at the origin left out)."""
    low = [(a, b) for a, b in LOW if krho > 0 or a - b > 0]
    tall = TALL[::3] if quick else TALL
    if krho >= 1000:  # rules of thousands of panels: fewer columns
        low, tall = low[::4], tall[2:3]
    singles = [[m] for m in low + tall]
    mixed = [low] + [[(0.0, 0.0), t] for t in tall if krho > 0]
    return singles + mixed


def run(k_m: complex, rho: float, cols: list[list[tuple[float, float]]], rule: Rule) -> tuple[np.ndarray, float]:
    """Rows and CPU seconds of the columns on a rule: the columns entry on the full shape, the
    fast one on the others."""
    ng, p, detour, lam_mult, *shape = rule
    gx, gw = np.polynomial.legendre.leggauss(ng)
    z = np.array([a for c in cols for a, _ in c])
    zp = np.array([b for c in cols for _, b in c])
    offsets = np.concatenate(([0], np.cumsum([len(c) for c in cols]))).astype(np.int64)
    args = (1.0, k_m, np.full(len(cols), rho), offsets, z, zp, lam_mult, p, detour, 1, gx, gw)
    t0 = time.process_time()
    if tuple(shape) == FULL:
        rows = nia.near_interface_six_columns(*args)
    else:
        rows = nia.near_interface_six_columns_fast(*args, *shape)
    return rows, time.process_time() - t0


def stored_table(path: pathlib.Path) -> tuple[list[Rule], list[float], np.ndarray] | None:
    """The candidates, costs and errors of the table at path (rules of four entries are on
    the full shape), or None where there is none."""
    if not path.exists():
        return None
    space: dict[str, object] = {}
    exec(compile(path.read_text(), str(path), "exec"), space)
    rules = [tuple(r) if len(r) == 7 else (*r, *FULL) for r in space["CANDIDATES"]]  # type: ignore[attr-defined]
    errors = np.array(space["ERRORS"], dtype=float)  # None -> nan
    return rules, list(space["COSTS"]), errors  # type: ignore[call-overload]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(ROOT / "python" / "near_interface" / "_model_table.py"))
    ap.add_argument("--quick", action="store_true", help="fewer heights and grounds (a smoke run)")
    ap.add_argument("--grounds", help="comma-separated indices of the grounds to measure")
    ap.add_argument("--merge", action="store_true",
                    help="measure only the candidates the table at --out lacks and keep its other rows")
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    stored = stored_table(out) if args.merge else None
    kept = {rule: i for i, rule in enumerate(stored[0])} if stored is not None else {}
    measure = [rule for rule in CANDIDATES if rule not in kept]
    grounds = dict(list(GROUNDS.items())[::3]) if args.quick else GROUNDS
    if args.grounds:
        grounds = {k: v for i, (k, v) in enumerate(GROUNDS.items()) if str(i) in args.grounds.split(",")}
    shape = (len(measure), len(BANDS), len(HEIGHTS), len(SPREADS))
    errors = np.full(shape, np.nan)
    floor = np.zeros(shape[1:])
    costs = np.zeros(len(measure))
    started = time.time()
    for name, k_m in grounds.items():
        k_max = max(abs(k_m), 1.0)
        agreement = 0.0
        for krho in KRHOS:
            rho = krho / k_max
            cols = columns_of(k_m, krho, args.quick)
            cells = [cell_of(k_m, rho, np.array([a for a, _ in c]), np.array([b for _, b in c]))
                     for c in cols]
            sizes = [len(c) for c in cols]
            first, second = reference_rules(krho)
            ref, _ = run(k_m, rho, cols, first)
            ref2, _ = run(k_m, rho, cols, second)
            own = np.maximum.reduceat(row_errors(ref2, ref, 1.0), np.cumsum([0] + sizes[:-1]))
            agreement = max(agreement, float(own.max()))
            for c, cell in enumerate(cells):
                floor[cell] = max(floor[cell], own[c])
            for i, rule in enumerate(measure):
                if krho >= 3000 and (rule[0] < 12 or rule[1] < 1):
                    continue  # far from any tol there: left unmeasured
                rows, cpu = run(k_m, rho, cols, rule)
                err = np.maximum.reduceat(row_errors(rows, ref, 1.0), np.cumsum([0] + sizes[:-1]))
                for c, cell in enumerate(cells):
                    errors[(i, *cell)] = np.fmax(errors[(i, *cell)], err[c])
                costs[i] += cpu
            if krho >= 1000:
                print(f"  k_max*rho {krho:g}: {time.time() - started:.0f} s", flush=True)
        print(f"{name:32s} reference against the second fine rule: {agreement:.1e} "
              f"({time.time() - started:.0f} s)", flush=True)
        write_table(out, *merged(stored, measure, costs, np.where(np.isnan(errors), np.nan,
                                                                   np.maximum(errors, floor[None]))))
    # Errors at the references' own level cannot be told apart from them: store that level.
    errors = np.where(np.isnan(errors), np.nan, np.maximum(errors, floor[None]))
    print(f"\n{'ng':>3s} {'p':>2s} {'lam_mult':>8s} {'shape':>17s} {'cost s':>7s} worst per band of k_max*rho "
          "(all heights, spreads)")
    for rule, cost, err in zip(measure, costs, errors):
        per_band = np.nanmax(err.reshape(len(BANDS), -1), axis=1, initial=0.0)
        print(f"{rule[0]:3d} {rule[1]:2d} {rule[3]:8.1f} {str(rule[4:]):>17s} {cost:7.3f} "
              + " ".join(f"{e:7.0e}" for e in per_band))
    write_table(out, *merged(stored, measure, costs, errors))


def merged(stored: tuple[list[Rule], list[float], np.ndarray] | None, measure: list[Rule], costs: np.ndarray,
           errors: np.ndarray) -> tuple[list[Rule], np.ndarray, np.ndarray, list[Rule]]:
    """Every candidate's cost and errors: the measured ones, and the stored table's for the
    rest; with the candidates that were measured now."""
    if stored is None:
        return list(measure), costs, errors, list(measure)
    rules, old_costs, old_errors = stored
    new = {rule: i for i, rule in enumerate(measure)}
    old = {rule: i for i, rule in enumerate(rules)}
    all_rules = [r for r in CANDIDATES if r in new or r in old]
    all_costs = np.array([costs[new[r]] if r in new else old_costs[old[r]] for r in all_rules])
    all_errors = np.stack([errors[new[r]] if r in new else old_errors[old[r]] for r in all_rules])
    return all_rules, all_costs, all_errors, list(measure)


def write_table(path: pathlib.Path, rules: list[Rule], costs: np.ndarray, errors: np.ndarray,
                measured: list[Rule]) -> None:
    def cell(e: float) -> str:
        return "None" if np.isnan(e) else f"{e:.1e}"

    merge_note = [] if len(measured) == len(rules) else [
        "",
        f"Merged: the last run measured only {len(measured)} of the {len(rules)} rules (those the table",
        "lacked: error_model.py --merge); the other rows, their costs included, are from earlier runs.",
    ]
    lines = [
        '"""Measured error model of the columns path; written by benchmarks/error_model.py, do not edit.',
        "",
        "CANDIDATES: rules (ng, p, detour, lam_mult, ray_decay, ray_step, branch_seeds); COSTS: their",
        "CPU seconds over the measured set; ERRORS[rule][band][height][spread]: the worst row error",
        "(units where k_p = 1) measured in each cell (_model.cell_of), None where nothing was measured.",
        *merge_note,
        '"""',
        "from __future__ import annotations",
        "",
        "CANDIDATES: list[tuple[int, int, float, float, float, float, bool]] = [",
        *[f"    {tuple(r)!r}," for r in rules],
        "]",
        "COSTS: list[float] = [" + ", ".join(f"{c:.4g}" for c in costs) + "]",
        "ERRORS: list[list[list[list[float | None]]]] = [",
    ]
    for rule in errors:
        lines.append("    [")
        for band in rule:
            lines.append("        [" + ", ".join("[" + ", ".join(cell(e) for e in h) + "]" for h in band) + "],")
        lines.append("    ],")
    lines.append("]")
    path.write_text("\n".join(lines) + "\n")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
