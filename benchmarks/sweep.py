#!/usr/bin/env python3
"""A sweep of 20 frequencies in one call against 20 calls, one per frequency, on two fills of
1e4 pairs, in metres (eps_r 13, 5 mS/m, 3 to 12 MHz):

  radial  a quarter-wave monopole (25 segments, 7 MHz) over 8 buried radials of 50 points
          (six_integrals: 1e4 pairs, rho from hypot of rotated coordinates);
  wires   a horizontal wire of 100 points 1 m up against a buried one of 100 points, 0.3 m
          deep, crossing at 30 degrees (six_integrals_grid: 100 x 100 pairs).

    PYTHONPATH=<build dir> python benchmarks/sweep.py [--repeats 5] [--threads 1 0]

The two ways run interleaved, repeat after repeat; a time is the best of the repeats. Every
frequency's rows of the sweep are checked bit for bit against its own call.
"""
from __future__ import annotations

import argparse
import time

import numpy as np

import near_interface as ni

FREQS = np.linspace(3e6, 12e6, 20)
EPS_R, SIGMA = 13.0, 5e-3


def radial():
    lam = 2 * np.pi / ni.ground_wavenumbers(EPS_R, SIGMA, 7e6)[0]
    z_obs = (np.arange(25) + 0.5) * (0.25 * lam / 25)
    s = (np.arange(50) + 0.5) * (0.2 * lam / 50)
    phi = 2 * np.pi * np.arange(8) / 8
    r = np.hypot(np.outer(np.cos(phi), s).ravel(), np.outer(np.sin(phi), s).ravel())
    rho, z = np.tile(r, 25), np.repeat(z_obs, r.size)
    return lambda k_p, k_m, **kw: ni.six_integrals(k_p, k_m, rho, z, np.full(rho.size, -0.05 * lam), **kw)


def wires():
    t = np.linspace(-10.0, 10.0, 100)
    a = np.deg2rad(30.0)
    air = np.column_stack([t, np.zeros(100), np.full(100, 1.0)])
    ground = np.column_stack([t * np.cos(a), t * np.sin(a), np.full(100, -0.3)])
    return lambda k_p, k_m, **kw: ni.six_integrals_grid(k_p, k_m, air, ground, **kw)


FILLS = {"radial": radial, "wires": wires}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 0])
    ap.add_argument("--tols", type=float, nargs="+", default=[1e-4, 1e-6, 1e-10])
    args = ap.parse_args()
    k_p, k_m = ni.ground_wavenumbers(EPS_R, SIGMA, FREQS)
    print(f"| fill | tol | threads | 20 calls (s) | one sweep (s) | speed-up |")
    print("|---|---|---|---|---|---|")
    for name, make in FILLS.items():
        fill = make()
        for tol in args.tols:
            for threads in args.threads:
                kw = dict(tol=tol, n_threads=threads)
                swept = fill(k_p, k_m, **kw)  # warm, and the bitwise check
                for f in range(FREQS.size):
                    assert swept[f].tobytes() == fill(float(k_p[f]), complex(k_m[f]), **kw).tobytes()
                calls, sweep = [], []
                for _ in range(args.repeats):
                    t0 = time.perf_counter()
                    for f in range(FREQS.size):
                        fill(float(k_p[f]), complex(k_m[f]), **kw)
                    t1 = time.perf_counter()
                    fill(k_p, k_m, **kw)
                    t2 = time.perf_counter()
                    calls.append(t1 - t0)
                    sweep.append(t2 - t1)
                a, b = min(calls), min(sweep)
                print(f"| {name} | {tol:g} | {threads or 'all'} | {a:.3f} | {b:.3f} | {a / b:.2f}x |", flush=True)


if __name__ == "__main__":
    main()
