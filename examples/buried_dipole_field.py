#!/usr/bin/env python3
"""The vertical electric field in the air of a vertical dipole buried in the ground.

A unit electric dipole (1 A·m), pointing up, sits at a depth d in a lossy ground. Along a
line of receivers at height h in the air its vertical field is, from three of the six
integrals (time factor e^(+jωt); docs/physics.md derives it),

    E_z = (−jωμ₀/4π)·(k_p²·I1 − I3 − I4)   in V/m.

With empymod installed (pip install empymod), the same field is computed by its layered-earth
Hankel transform and compared. The script exits with status 1 if the two differ by more than
--max-diff at any receiver, which is set above empymod's own transform accuracy here (its
2001-point filter is used; its default 201-point one is too coarse for the air wave at these
distances). Without matplotlib it only prints; with it, it plots magnitude and phase.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import warnings

import numpy as np

import near_interface as ni

MU_0 = 4e-7 * math.pi    # H/m; the 2019 SI value differs by 5e-10 relative
EMPYMOD_FILTER = "wer_2001_2018"
# Resistivity (ohm m) that stands for the air in empymod, which needs a finite value.
AIR_RESISTIVITY = 2e14


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    ap.add_argument("--freq-mhz", type=float, default=10.0, help="frequency in MHz")
    ap.add_argument("--eps-r", type=float, default=15.0, help="relative permittivity of the ground")
    ap.add_argument("--sigma", type=float, default=5e-3, help="conductivity of the ground in S/m")
    ap.add_argument("--depth", type=float, default=1.0, help="depth of the dipole below the surface, in m")
    ap.add_argument("--height", type=float, default=0.5, help="height of the receivers above the surface, in m")
    ap.add_argument("--rho-min", type=float, default=0.1, help="nearest receiver's horizontal distance, in m")
    ap.add_argument("--rho-max", type=float, default=100.0, help="farthest receiver's horizontal distance, in m")
    ap.add_argument("--n", type=int, default=200, help="receivers, log-spaced")
    ap.add_argument("--tol", type=float, default=1e-8, help="requested row error of six_integrals")
    ap.add_argument("--max-diff", type=float, default=3e-2,
                    help="largest relative difference from empymod accepted at any receiver")
    ap.add_argument("--out", default="buried_dipole_field.png", help="PNG to write ('' for none)")
    args = ap.parse_args(argv)
    if not (args.depth > 0 and args.height >= 0):
        ap.error("need --depth > 0 and --height >= 0")
    if not (0 <= args.rho_min < args.rho_max and args.n >= 2):
        ap.error("need 0 <= --rho-min < --rho-max and --n >= 2")
    return args


def vertical_field(k_p: float, k_m: complex, omega: float, rho: np.ndarray, height: float, depth: float,
                   tol: float) -> np.ndarray:
    """E_z in V/m at the receivers from a unit vertical dipole (1 A·m) at the given depth."""
    rows = ni.six_integrals(k_p, k_m, rho, np.full(rho.shape, height), np.full(rho.shape, -depth), tol=tol)
    return -1j * omega * MU_0 / (4 * math.pi) * (k_p**2 * rows[:, 1] - rows[:, 3] - rows[:, 4])


def empymod_field(args: argparse.Namespace, rho: np.ndarray) -> np.ndarray | None:
    """The same field from empymod, or None where it is not installed. empymod's z axis points
    down: the source is at +depth and the receivers at −height (a receiver on the surface
    counts as in the air). Flipping both dipoles' direction leaves ab = 33 unchanged."""
    try:
        import empymod
    except ImportError:
        return None
    ground_res = 1.0 / args.sigma if args.sigma > 0 else AIR_RESISTIVITY
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")       # numba's start-up chatter
        field = empymod.dipole(src=[0.0, 0.0, args.depth], rec=[rho, np.zeros_like(rho), -args.height],
                               depth=[0.0], res=[AIR_RESISTIVITY, ground_res],
                               freqtime=args.freq_mhz * 1e6, ab=33, epermH=[1.0, args.eps_r],
                               htarg={"dlf": EMPYMOD_FILTER}, verb=0)
    return np.asarray(field, dtype=np.complex128).reshape(rho.shape)


def phase_curve(x: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Phase in degrees, with a gap where it wraps from -180 to 180 (no vertical line)."""
    phase = np.degrees(np.angle(v))
    wraps = np.nonzero(np.abs(np.diff(phase)) > 180)[0] + 1
    return np.insert(x, wraps, np.nan), np.insert(phase, wraps, np.nan)


def plot(path: str, args: argparse.Namespace, rho: np.ndarray, ez: np.ndarray, ref: np.ndarray | None,
         wavelength: float, ground: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed, so no plot", file=sys.stderr)
        return False
    fig, (ax_m, ax_p) = plt.subplots(2, 1, figsize=(8, 7), sharex=True)
    ax_m.loglog(rho, np.abs(ez), color="C0", lw=2, label="six_integrals")
    ax_p.semilogx(*phase_curve(rho, ez), color="C0", lw=2)
    if ref is not None:
        every = max(1, rho.size // 40)
        ax_m.loglog(rho[::every], np.abs(ref[::every]), "o", color="C3", mfc="none", ms=5,
                    label=f"empymod ({EMPYMOD_FILTER})")
        ax_p.semilogx(rho[::every], np.degrees(np.angle(ref[::every])), "o", color="C3", mfc="none", ms=5)
    ax_m.set_ylabel("|E_z|  [V/m]")
    ax_p.set_ylabel("phase of E_z  [degrees]")
    ax_p.set_yticks(range(-180, 181, 90))
    ax_p.set_xlabel("horizontal distance rho  [m]")
    top = ax_m.secondary_xaxis("top", functions=(lambda m: m / wavelength, lambda w: w * wavelength))
    top.set_xlabel(f"rho  [free-space wavelengths, λ₀ = {wavelength:.3g} m]")
    for ax in (ax_m, ax_p):
        ax.grid(True, which="both", alpha=0.3)
    ax_m.legend()
    fig.suptitle(f"E_z at {args.height:g} m up, unit vertical dipole {args.depth:g} m deep\n"
                 f"{args.freq_mhz:g} MHz, {ground}", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    freq = args.freq_mhz * 1e6
    try:
        k_p, k_m = ni.ground_wavenumbers(args.eps_r, args.sigma, freq)
        omega = 2 * math.pi * freq
        rho = np.geomspace(args.rho_min, args.rho_max, args.n) if args.rho_min > 0 else \
            np.linspace(0.0, args.rho_max, args.n)
        ez = vertical_field(k_p, k_m, omega, rho, args.height, args.depth, args.tol)
    except (ValueError, MemoryError, RuntimeError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    wavelength = 2 * math.pi / k_p
    ground = f"ε_r = {args.eps_r:g}, σ = {args.sigma:g} S/m (k_m = {k_m:.4f} rad/m)"
    print(f"{args.freq_mhz:g} MHz, {ground}; λ₀ = {wavelength:.3g} m")
    print(f"unit vertical dipole {args.depth:g} m deep, {rho.size} receivers {args.height:g} m up, "
          f"rho {rho[0]:g} .. {rho[-1]:g} m")

    ref = empymod_field(args, rho)
    status = 0
    print(f"\n{'rho [m]':>9} {'E_z [V/m]':>27}" + (f" {'empymod':>27} {'rel. diff':>9}" if ref is not None else ""))
    diff = np.abs(ez - ref) / np.abs(ref) if ref is not None else None
    for i in np.unique(np.linspace(0, rho.size - 1, 9).round().astype(int)):
        line = f"{rho[i]:9.3g} {ez[i].real:+13.5e}{ez[i].imag:+13.5e}j"
        if ref is not None and diff is not None:
            line += f" {ref[i].real:+13.5e}{ref[i].imag:+13.5e}j {diff[i]:9.1e}"
        print(line)
    if ref is None or diff is None:
        print("\nempymod is not installed (pip install empymod): no comparison")
    else:
        worst = int(np.argmax(diff))
        print(f"\nrelative difference from empymod: worst {diff[worst]:.1e} (rho = {rho[worst]:.3g} m), "
              f"median {np.median(diff):.1e}; accepted up to {args.max_diff:g}")
        if not diff[worst] <= args.max_diff:
            print("DISAGREE: six_integrals and empymod differ beyond empymod's accuracy", file=sys.stderr)
            status = 1
        else:
            print("agree within empymod's accuracy")
    if args.out and plot(args.out, args, rho, ez, ref, wavelength, ground):
        print(f"plot: {os.path.abspath(args.out)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
