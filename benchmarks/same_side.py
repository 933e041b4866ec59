#!/usr/bin/env python3
"""Same-side fills against cross fills of the same shape, through the front door.

    PYTHONPATH=<build dir>:python python benchmarks/same_side.py [--tol 1e-4] [--repeats 7] [--threads 0]
        [--baseline COMMIT]

Fills (average ground, eps_r 15, 5 mS/m, 10 MHz, in metres):
  wire     a horizontal wire of 500 segments, 0.5 wavelength long, 0.05 wavelength up, against
           itself (air-air, 250,000 pairs on one image height); the cross fill of its shape is
           the wire against its mirror 0.05 wavelength down;
  grid     a grounding grid of 2 x 11 buried wires, 20 m square, 0.5 m deep, 10 points a wire
           (220 points) against itself (ground-ground); the cross fill is the grid against its
           mirror 0.5 m up;
  flat     the wire's pairs as arrays (six_integrals), air-air against cross;
  monopole a quarter-wave mast of 60 segment centres and four buried radials of
           60 points, 0.3 m deep (300 points) against itself: every block in one grid; its
           "cross" fill is the mast against the radials.
With --baseline, each fill also runs on the front door of that commit (on this build), and
its rows are compared with this one's. The fills run interleaved, best of the repeats; the
error is the worst row error
(units where k_p = 1) against the adaptive path at rtol 1e-12 on every 97th pair at its image
heights, with the fill's own estimate beside it.
"""
from __future__ import annotations

import argparse
import math
import os
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _blocks, _errors
from interpolation import load_baseline

K_P, K_M = ni.ground_wavenumbers(15, 5e-3, 10e6)
LAM = 2 * math.pi / K_P


def wire() -> tuple[np.ndarray, np.ndarray]:
    x = np.linspace(0.0, 0.5 * LAM, 500)
    up = np.column_stack([x, np.zeros(x.size), np.full(x.size, 0.05 * LAM)])
    return up, up * [1, 1, -1]


def grid() -> tuple[np.ndarray, np.ndarray]:
    t = np.linspace(-10.0, 10.0, 10)
    lines = np.linspace(-10.0, 10.0, 11)
    pts = np.concatenate([np.column_stack([t, np.full(t.size, c), np.full(t.size, -0.5)]) for c in lines]
                         + [np.column_stack([np.full(t.size, c) + 0.01, t, np.full(t.size, -0.5)]) for c in lines])
    return pts, pts * [1, 1, -1]


def monopole() -> tuple[np.ndarray, np.ndarray]:
    mast = np.column_stack([np.zeros(60), np.zeros(60), (np.arange(60) + 0.5) * (0.25 * LAM / 60)])
    t = np.linspace(0.1, 0.25 * LAM, 60)
    radials = np.concatenate([np.column_stack([t * math.cos(a), t * math.sin(a), np.full(60, -0.3)])
                              for a in (0.0, 0.5 * math.pi, math.pi, 1.5 * math.pi)])
    return mast, radials


def grid_call(obs: np.ndarray, src: np.ndarray) -> tuple[Callable[..., Any], tuple[Any, ...], tuple[np.ndarray, ...]]:
    rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1]).ravel()
    z = np.repeat(obs[:, 2], src.shape[0])
    zp = np.tile(src[:, 2], obs.shape[0])
    return ni.six_integrals_grid, (K_P, K_M, obs, src), (rho, z, zp)


def fills() -> list[tuple[str, tuple[Any, ...], tuple[Any, ...]]]:
    """(name, same-side fill, cross fill of its shape), each fill (function, arguments, flat pairs)."""
    w_same, w_down = wire()
    g_same, g_up = grid()
    out = [("wire (air-air)", grid_call(w_same, w_same), grid_call(w_same, w_down)),
           ("grid (ground-ground)", grid_call(g_same, g_same), grid_call(g_up, g_same))]
    same_pairs, cross_pairs = out[0][1][2], out[0][2][2]
    out.append(("flat wire (air-air)", (ni.six_integrals, (K_P, K_M, *same_pairs), same_pairs),
                (ni.six_integrals, (K_P, K_M, *cross_pairs), cross_pairs)))
    mast, radials = monopole()
    both = np.concatenate([mast, radials])
    out.append(("monopole (every block)", grid_call(both, both), grid_call(mast, radials)))
    return out


def on(module: Any, fill: tuple[Any, ...]) -> tuple[Any, ...]:
    """The same fill through another front door."""
    fn, call_args, pairs = fill
    return getattr(module, fn.__name__), call_args, pairs


def error_of(rows: np.ndarray, pairs: tuple[np.ndarray, ...]) -> float:
    rho, z, zp = pairs
    sample = np.arange(0, rho.size, 97)
    _, ze, zpe = _blocks.engine_heights(z[sample], zp[sample])
    gx, gw = np.polynomial.legendre.leggauss(8)
    want = nia.near_interface_six_batch(K_P, K_M, rho[sample], ze, zpe, 1e-12, 40.0, 40, 0.1, gx, gw)
    return float(_errors.row_errors(rows.reshape(-1, 6)[sample], want, K_P).max())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tol", type=float, default=1e-4)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--baseline", default=None, help="a commit whose front door runs each same-side fill too")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        base = load_baseline(args.baseline, folder) if args.baseline else None
        table(args, base)


def table(args: argparse.Namespace, base: Any) -> None:
    print(f"Load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; tol {args.tol:g}, "
          f"best of {args.repeats}, same-side and cross interleaved, n_threads {args.threads}\n")
    then = f" | {args.baseline} ms | same bits as {args.baseline}" if base is not None else ""
    print(f"| fill | pairs | same-side ms{then} | cross ms | ns/pair same / cross | same / cross "
          "| error same (estimate) | error cross (estimate) |")
    print("|---|---|---|---|---|---|---|---|" + ("---|---|" if base is not None else ""))
    for name, same, cross in fills():
        runs = [same, cross] + ([on(base, same)] if base is not None else [])
        best = [np.inf] * len(runs)
        got = [fn(*call_args, tol=args.tol, n_threads=args.threads, return_error=True) for fn, call_args, _ in runs]
        for _ in range(args.repeats):
            for k, (fn, call_args, _) in enumerate(runs):
                t0 = time.perf_counter()
                fn(*call_args, tol=args.tol, n_threads=args.threads)
                best[k] = min(best[k], time.perf_counter() - t0)
        n, n_cross = same[2][0].size, cross[2][0].size
        errs = [error_of(got[k][0], fill[2]) for k, fill in enumerate((same, cross))]
        old = f" | {best[2] * 1e3:.1f} | {got[2][0].tobytes() == got[0][0].tobytes()}" if base is not None else ""
        print(f"| {name} | {n} | {best[0] * 1e3:.1f}{old} | {best[1] * 1e3:.1f} | {best[0] / n * 1e9:.0f} / "
              f"{best[1] / n_cross * 1e9:.0f} | {best[0] / n / (best[1] / n_cross):.2f} | {errs[0]:.1e} "
              f"({got[0][1]:.1e}) | {errs[1]:.1e} ({got[1][1]:.1e}) |", flush=True)
    print(f"\nLoad average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
