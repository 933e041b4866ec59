#!/usr/bin/env python3
"""The vertical electric field in the air of a vertical dipole buried in the ground.

A unit electric dipole (1 A·m), pointing up, sits at a depth d in a lossy ground. Along a
line of receivers at height h in the air its vertical field is, from three of the six
integrals (time factor e^(+jωt); docs/physics.md derives it),

    E_z = (−jωμ₀/4π)·(k_p²·I1 − I3 − I4)   in V/m.

With empymod installed (pip install empymod), the same field is computed by its layered-earth
Hankel transform and compared. empymod's accuracy at a receiver is estimated from two of its
evaluations with its 2001-point filter (its default 201-point one is too coarse for the air
wave at these distances): the standard transform and the lagged convolution, which
interpolates differently. The script exits with status 1 if the two programs differ at any
judged receiver by more than --max-diff or that estimate, whichever is larger. Receivers very
close to the axis or many wavelengths out are plotted but not judged: there empymod's filter
transform fails without its two evaluations showing it.
Without matplotlib it only prints; with it, it plots magnitude and phase.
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
# empymod's error at a receiver is taken as this many times the spread of its two evaluations
# there and at its ACCURACY_WINDOW neighbours on each side (the spread varies quickly along
# the line while the error does not).
ACCURACY_FACTOR = 8.0
ACCURACY_WINDOW = 5
# Receivers judged: rho >= JUDGED_NEAR * (height + depth) and k_p * rho <= JUDGED_FAR.
JUDGED_NEAR = 0.05
JUDGED_FAR = 30.0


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
    ap.add_argument("--max-diff", type=float, default=1e-2,
                    help="relative difference from empymod always accepted (more where empymod's "
                         "own accuracy is worse)")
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
    rows = ni.six_integrals(k_p, k_m, rho, height, -depth, tol=tol)       # heights broadcast against rho
    return -1j * omega * MU_0 / (4 * math.pi) * (k_p**2 * rows[:, 1] - rows[:, 3] - rows[:, 4])


def empymod_field(args: argparse.Namespace, rho: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """The same field from empymod and its estimated relative error per receiver, or None where
    empymod is not installed. empymod's z axis points down: the source is at +depth and the
    receivers at −height (a receiver on the surface counts as in the air). Flipping both
    dipoles' direction leaves ab = 33 unchanged."""
    try:
        import empymod
    except ImportError:
        return None
    ground_res = 1.0 / args.sigma if args.sigma > 0 else AIR_RESISTIVITY

    def field(pts_per_dec: int) -> np.ndarray:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")       # numba's start-up chatter
            ez = empymod.dipole(src=[0.0, 0.0, args.depth], rec=[rho, np.zeros_like(rho), -args.height],
                                depth=[0.0], res=[AIR_RESISTIVITY, ground_res],
                                freqtime=args.freq_mhz * 1e6, ab=33, epermH=[1.0, args.eps_r],
                                htarg={"dlf": EMPYMOD_FILTER, "pts_per_dec": pts_per_dec}, verb=0)
        return np.asarray(ez, dtype=np.complex128).reshape(rho.shape)

    standard, lagged = field(0), field(-1)
    spread = np.abs(lagged - standard) / np.abs(standard)
    padded = np.pad(spread, ACCURACY_WINDOW, mode="edge")
    local = np.lib.stride_tricks.sliding_window_view(padded, 2 * ACCURACY_WINDOW + 1).max(axis=1)
    return standard, ACCURACY_FACTOR * local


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

    found = empymod_field(args, rho)
    ref, accuracy = found if found is not None else (None, None)
    status = 0
    print(f"\n{'rho [m]':>9} {'E_z [V/m]':>27}" + (f" {'empymod':>27} {'rel. diff':>9}" if ref is not None else ""))
    diff = np.abs(ez - ref) / np.abs(ref) if ref is not None else None
    for i in np.unique(np.linspace(0, rho.size - 1, 9).round().astype(int)):
        line = f"{rho[i]:9.3g} {ez[i].real:+13.5e}{ez[i].imag:+13.5e}j"
        if ref is not None and diff is not None:
            line += f" {ref[i].real:+13.5e}{ref[i].imag:+13.5e}j {diff[i]:9.1e}"
        print(line)
    if ref is None or diff is None or accuracy is None:
        print("\nempymod is not installed (pip install empymod): no comparison")
    else:
        accepted = np.maximum(args.max_diff, accuracy)
        near = JUDGED_NEAR * (args.height + args.depth)
        judged = (rho >= near) & (k_p * rho <= JUDGED_FAR)
        print(f"\nrelative difference from empymod: median {np.median(diff):.1e}, largest {diff.max():.1e}; "
              f"empymod's own accuracy estimated at {np.median(accuracy):.1e} (median) to {accuracy.max():.1e}")
        print(f"judged: {judged.sum()} of {rho.size} receivers (rho >= {near:.3g} m and k_p rho <= {JUDGED_FAR:g})")
        if judged.any():
            worst = int(np.argmax(np.where(judged, diff / accepted, -1.0)))
            print(f"closest to the limit: rho = {rho[worst]:.3g} m, difference {diff[worst]:.1e}, "
                  f"accepted {accepted[worst]:.1e}")
        if not np.all(diff[judged] <= accepted[judged]):
            print("DISAGREE: six_integrals and empymod differ beyond empymod's accuracy", file=sys.stderr)
            status = 1
        else:
            print("agree within empymod's accuracy")
    if args.out and plot(args.out, args, rho, ez, ref, wavelength, ground):
        print(f"plot: {os.path.abspath(args.out)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
