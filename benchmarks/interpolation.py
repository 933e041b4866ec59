#!/usr/bin/env python3
"""Interpolation in rho: the front door on fills whose (z, zp) pairs recur over many
distances, against the front door as it was before interpolation (commit 9330f99), and on
fills where interpolation must not cost anything.

    PYTHONPATH=<build dir> python benchmarks/interpolation.py [--repeats 3] [--threads 2]
                                                             [--baseline 9330f99] [--sample 300]

The baseline package is taken from git (`git archive <commit> python/near_interface`) into a
temporary folder and imported under another name; both run on the same native module. Times
are the best of the repeats, both front doors interleaved. The error is the worst row error
(the package's norm: units where k_p = 1, largest component error over the row's largest
modulus) of the new rows against the adaptive path at rtol 1e-12 on a sample of rows, the
estimate is what six_integrals(..., return_error=True) returns.

Fills (7 MHz, eps_r 13, 5 mS/m, metres unless said):
  horizontal  a horizontal wire (0.5 wavelength, 40 points, 0.1 wavelength high) above 8
              buried radials (0.2 wavelength, 40 points each, 0.05 wavelength deep): one
              (z, zp) pair, nearly one rho per pair;
  vertical    5 vertical wires (0.1 .. 0.25 wavelength, 10 .. 20 points) scattered within
              0.3 wavelength of the centre, above the same radials' points;
  demo        36 rho x 256 (z, zp) pairs, average ground at 10 MHz in units of 1/k_p (the
              front door's demo fill);
  crossing    a vertical wire crossing the interface (24 points above x 24 below, on its
              own axis and at its radius).
"""
from __future__ import annotations

import argparse
import importlib.util
import os
import subprocess
import sys
import tarfile
import tempfile
import time
from types import ModuleType

import numpy as np

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _errors, _fill

from front_door import demo_fill  # the front door benchmark's fill (this script runs from benchmarks/)

F = 7e6
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def radials(lam: float, n_rad: int = 8, n_seg: int = 10, length: float = 0.2) -> tuple[np.ndarray, np.ndarray]:
    gx, _ = np.polynomial.legendre.leggauss(4)
    s = ((np.arange(n_seg)[:, None] + 0.5 + 0.5 * gx[None, :]) * (length * lam / n_seg)).ravel()
    phi = 2 * np.pi * np.arange(n_rad) / n_rad
    return np.outer(np.cos(phi), s).ravel(), np.outer(np.sin(phi), s).ravel()


def horizontal_fill():
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, F)
    lam = 2 * np.pi / k_p
    xr, yr = radials(lam)
    n = 40
    xw = (np.arange(n) + 0.5) / n * 0.5 * lam - 0.25 * lam
    yw = np.full(n, 0.03 * lam)
    rho = np.hypot(xw[:, None] - xr[None, :], yw[:, None] - yr[None, :]).ravel()
    return k_p, k_m, rho, np.full(rho.size, 0.1 * lam), np.full(rho.size, -0.05 * lam)


def vertical_fill(seed: int = 1):
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, F)
    lam = 2 * np.pi / k_p
    xr, yr = radials(lam)
    rng = np.random.default_rng(seed)
    rho, z = [], []
    for _ in range(5):
        r, a = 0.3 * lam * np.sqrt(rng.uniform()), rng.uniform(0, 2 * np.pi)
        h = rng.uniform(0.1, 0.25) * lam
        ns = int(rng.integers(10, 21))
        zs = (np.arange(ns) + 0.5) * h / ns
        rr = np.hypot(r * np.cos(a) - xr, r * np.sin(a) - yr)
        rho.append(np.repeat(rr, ns))
        z.append(np.tile(zs, rr.size))
    rho_a, z_a = np.concatenate(rho), np.concatenate(z)
    return k_p, k_m, rho_a, z_a, np.full(rho_a.size, -0.05 * lam)


def crossing_fill():
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, F)
    lam = 2 * np.pi / k_p
    c = (np.arange(24) + 0.5) * (0.1 * lam / 24)
    zz, zzp = np.meshgrid(c, -c, indexing="ij")
    rho = np.concatenate([np.zeros(zz.size), np.full(zz.size, 1e-3)])
    return k_p, k_m, rho, np.tile(zz.ravel(), 2), np.tile(zzp.ravel(), 2)


FILLS = {"horizontal": horizontal_fill, "vertical": vertical_fill, "demo": demo_fill, "crossing": crossing_fill}


def load_baseline(commit: str, folder: str) -> ModuleType:
    """The front door as of `commit`, imported as near_interface_baseline."""
    archive = subprocess.run(["git", "-C", ROOT, "archive", commit, "python/near_interface"], check=True,
                             capture_output=True).stdout
    path = os.path.join(folder, "archive.tar")
    with open(path, "wb") as f:
        f.write(archive)
    with tarfile.open(path) as tar:
        tar.extractall(folder, filter="data")
    package = os.path.join(folder, "python", "near_interface")
    spec = importlib.util.spec_from_file_location("near_interface_baseline", os.path.join(package, "__init__.py"),
                                                  submodule_search_locations=[package])
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["near_interface_baseline"] = module
    spec.loader.exec_module(module)
    return module


def adaptive_rows(k_p, k_m, rho, z, zp):
    gx, gw = np.polynomial.legendre.leggauss(8)
    return nia.near_interface_six_batch(k_p, k_m, rho, z, zp, 1e-12, 40.0, 40, 0.1, gx, gw)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--baseline", default="9330f99")
    ap.add_argument("--sample", type=int, default=300, help="rows checked against the adaptive path")
    ap.add_argument("--fills", default=",".join(FILLS))
    ap.add_argument("--tols", default="1e-6,1e-10")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        base = load_baseline(args.baseline, folder)
        print(f"| fill | pairs | tol | {args.baseline} s | now s | speed-up | interpolated pairs | node pairs "
              f"| worst row error (sample) | estimate |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for name in args.fills.split(","):
            k_p, k_m, rho, z, zp = FILLS[name]()
            sample = np.unique(np.linspace(0, rho.size - 1, min(args.sample, rho.size)).round().astype(int))
            want = adaptive_rows(k_p, k_m, rho[sample], z[sample], zp[sample])
            for tol in (float(t) for t in args.tols.split(",")):
                t_base, t_now = [], []
                for _ in range(args.repeats):
                    t0 = time.perf_counter()
                    base.six_integrals(k_p, k_m, rho, z, zp, tol=tol, n_threads=args.threads)
                    t_base.append(time.perf_counter() - t0)
                    t0 = time.perf_counter()
                    done = _fill.fill(k_p, k_m, rho, z, zp, tol=tol, n_threads=args.threads)
                    t_now.append(time.perf_counter() - t0)
                it = done.interpolated
                n_interp = 0
                if it is not None:
                    n_interp = int(np.isin(input_members(rho, z, zp, tol, k_p, k_m), it.members).sum())
                err = _errors.worst_row_error(done.rows[sample], want, k_p)
                tb, tn = min(t_base), min(t_now)
                print(f"| {name} | {rho.size} | {tol:.0e} | {tb:.3f} | {tn:.3f} | {tb / tn:.1f}x | {n_interp} "
                      f"| {0 if it is None else it.node_pairs} | {err:.1e} | {done.estimate:.1e} |", flush=True)


def input_members(rho, z, zp, tol, k_p, k_m):
    """Each input row's member in the fill (to count the interpolated rows)."""
    from near_interface._grouping import group_columns
    return group_columns(rho, z, zp, tol, max(abs(k_m), k_p)).row_to_member


if __name__ == "__main__":
    main()
