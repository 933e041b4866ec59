#!/usr/bin/env python3
"""Demo: one interaction-matrix fill of the six interface integrals for wires that cross
from air into lossy ground, in metres.

A group of vertical wires (say the feed wires and ground rods of an HF antenna) crosses the
air-ground interface. Each wire is cut into segments above ground (observation points,
z >= 0) and below it (source points, zp <= 0). For every horizontal distance rho between
two wires, all (z, zp) pairs of the segment grid form one column, the way a fill groups its
point pairs, and the whole fill goes to near_interface.six_integrals at a requested accuracy
(it groups the pairs into columns and picks the quadrature itself). A sample of the fill is
recomputed with the adaptive near_interface_six_batch at rtol 1e-10 as a cross-check.

The PNG shows, for three segment pairs (nearest, middle and farthest heights), the magnitude
and phase of each component against rho on a dense grid of distances, with rho in metres
(bottom) and in free-space wavelengths (top), and a last panel with the row error of the
fill's sample and of the curves against the adaptive path, with tol and each call's error
bound (the fill's against its sample, the curves' call against the curves) as lines.

The ground's wavenumber is k_m = k_p * sqrt(eps_r * (1 - j tan_delta)) with the principal
root, so Im k_m < 0 for a lossy ground (time dependence e^(+j omega t)); tan_delta = sigma /
(2 pi f eps_0 eps_r). The default ground is average ground (eps_r = 15, sigma = 5 mS/m) at
10 MHz, where the free-space wavelength is 30 m.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import math
import os
import sys
import time

# The options parse without NumPy or the extension (tools/demo.sh --help runs before any set-up).
try:
    import numpy as np

    import _near_interface_accel as nia
    import near_interface as ni
except ImportError as missing:
    IMPORT_ERROR: ImportError | None = missing
else:
    IMPORT_ERROR = None

# Kernel of each component, in the order of a result row, and its unit.
COMPONENTS = [
    ("I0", "2λe^E/(g_p+g_m)  (TE)", "1/m"),
    ("I1", "U = 2λe^E/(k_m²g_p+k_p²g_m)  (TM)", "m"),
    ("I2", "(g_p−g_m)·U", "no unit"),
    ("I3", "−g_p(g_p−g_m)·U", "1/m"),
    ("I4", "−g_p·g_m·U", "1/m"),
    ("I5", "g_m(g_p−g_m)·U", "1/m"),
]
# The row error's scaling: component c times k_p**UNIT_POWERS[c] is free of the length unit.
UNIT_POWERS = (-1.0, 1.0, 0.0, -1.0, -1.0, -1.0)
# A step that takes longer than this many seconds shows its elapsed time while it runs.
PROGRESS_AFTER = 2.0
# Settings of the adaptive cross-check: lam_mult, bisection depth, detour, Gauss points.
ADAPTIVE = (40.0, 40, 0.1, 8)


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0].replace("\n", " "),
                                 formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    g = ap.add_argument_group("ground")
    g.add_argument("--eps-r", type=float, default=15.0, help="relative permittivity of the ground")
    g.add_argument("--sigma", type=float, default=0.005, help="conductivity of the ground in S/m")
    g.add_argument("--freq-mhz", type=float, default=10.0, help="frequency in MHz")
    g.add_argument("--tan-delta", type=float, default=None, help="loss tangent (instead of --sigma)")
    f = ap.add_argument_group("fill (lengths in metres)")
    f.add_argument("--n-rho", type=int, default=36, help="columns of the fill: horizontal distances, log-spaced")
    f.add_argument("--rho-min", type=float, default=0.1, help="smallest rho")
    f.add_argument("--rho-max", type=float, default=40.0, help="largest rho")
    f.add_argument("--n-seg", type=int, default=16, help="segments per wire half (members per column: its square)")
    f.add_argument("--height", type=float, default=10.0, help="wire length above and below ground")
    f.add_argument("--n-curve", type=int, default=400, help="distances of each plotted curve, log-spaced")
    q = ap.add_argument_group("accuracy")
    q.add_argument("--tol", type=float, default=1e-6, help="requested worst row error of the fill")
    q.add_argument("--rtol", type=float, default=1e-10, help="tolerance of the adaptive cross-check")
    q.add_argument("--sample", type=int, default=192, help="members of the fill cross-checked")
    q.add_argument("--seed", type=int, default=1, help="seed of the cross-check sample")
    ap.add_argument("--threads", type=int, default=0, help="threads of the fill (0: OpenMP's own count)")
    ap.add_argument("--out", default="near_interface_demo.png", help="PNG to write ('' for none)")
    args = ap.parse_args(argv)
    if not (0 < args.rho_min < args.rho_max and args.height > 0):
        ap.error("need 0 < --rho-min < --rho-max and --height > 0")
    if args.n_rho < 1 or args.n_seg < 1 or args.n_curve < 2 or args.sample < 0:
        ap.error("need --n-rho >= 1, --n-seg >= 1, --n-curve >= 2 and --sample >= 0")
    return args


def usable_cpus() -> int:
    """CPUs this process may run on: its affinity mask where the OS has one (Linux), else all."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def openmp_threads(requested: int) -> int:
    """Threads the columns call runs on: min(requested, OpenMP's count), or that count for requested <= 0."""
    env = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    available = int(env) if env.isdigit() and int(env) > 0 else usable_cpus()
    return max(1, min(requested, available) if requested > 0 else available)


def row_errors(got, want, k_p: float):
    """Per row, the error that six_integrals' tol bounds: both rows taken to units where
    k_p = 1, then the largest component error over the largest modulus of `want`."""
    scale = np.power(k_p, UNIT_POWERS)
    g, w = got * scale, want * scale
    return np.max(np.abs(g - w), axis=1) / np.max(np.abs(w), axis=1)


def segment_grid(n_seg: int, height: float):
    """Segment centres of one wire half above ground (z) and one below (zp)."""
    dz = height / n_seg
    return (np.arange(n_seg) + 0.5) * dz, -(np.arange(n_seg) + 0.5) * dz


def run_step(label: str, fn, *args):
    """fn(*args) and its time. The module releases the interpreter lock, so the call runs in a
    worker thread while this one shows the elapsed time on a terminal once it passes
    PROGRESS_AFTER (piped output gets only the results)."""
    live = sys.stderr.isatty()
    t0 = time.perf_counter()
    shown = False
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        job = pool.submit(fn, *args)
        while True:
            try:
                value = job.result(timeout=0.5)
                break
            except concurrent.futures.TimeoutError:
                elapsed = time.perf_counter() - t0
                if live and elapsed >= PROGRESS_AFTER:
                    print(f"\r  {label}: {elapsed:.0f} s ...", end="", file=sys.stderr, flush=True)
                    shown = True
    if shown:
        print("\r\033[K", end="", file=sys.stderr, flush=True)
    return value, time.perf_counter() - t0


def fmt(v: complex) -> str:
    return f"{v.real:+.4e}{v.imag:+.4e}j"


def phase_curve(x, v):
    """Phase in degrees, with a gap where it wraps from -180 to 180 (no vertical line)."""
    phase = np.degrees(np.angle(v))
    wraps = np.nonzero(np.abs(np.diff(phase)) > 180)[0] + 1
    return np.insert(x, wraps, np.nan), np.insert(phase, wraps, np.nan)


def plot(path: str, args, k_p: float, ground: str, curve_rho, curves, curve_err, picks, sample_rho,
         sample_err, estimate: float, curve_estimate: float) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    wavelength = 2 * math.pi / k_p
    fig = plt.figure(figsize=(15, 16))
    # Two rows of components (magnitude over phase), a gap for the labels, the error panel.
    grid = fig.add_gridspec(6, 3, height_ratios=[2.1, 1, 2.1, 1, 0.45, 1.8], hspace=0.12, wspace=0.22)
    colours = ["C0", "C1", "C2"]
    first = None
    for comp, (name, kernel, unit) in enumerate(COMPONENTS):
        row, col = 2 * (comp // 3), comp % 3
        ax_m = fig.add_subplot(grid[row, col], sharex=first)
        first = first or ax_m
        ax_p = fig.add_subplot(grid[row + 1, col], sharex=first)
        for (label, _), values, colour in zip(picks, curves, colours):
            ax_m.loglog(curve_rho, np.abs(values[:, comp]), color=colour, lw=1.5, label=label)
            ax_p.semilogx(*phase_curve(curve_rho, values[:, comp]), color=colour, lw=1.2)
        ax_m.set_title(f"{name}:  {kernel}", fontsize=10)
        ax_m.set_ylabel(f"|{name}|  [{unit}]", fontsize=9)
        ax_p.set_ylabel("phase [°]", fontsize=9)
        ax_p.set_ylim(-200, 200)
        ax_p.set_yticks([-180, -90, 0, 90, 180])
        for ax in (ax_m, ax_p):
            ax.grid(True, which="both", alpha=0.25)
            ax.tick_params(labelsize=8)
        ax_m.tick_params(labelbottom=False)
        if row == 0:
            top = ax_m.secondary_xaxis("top", functions=(lambda m: m / wavelength, lambda w: w * wavelength))
            top.set_xlabel("rho  [wavelengths]", fontsize=9)
            top.tick_params(labelsize=8)
        if row == 2:
            ax_p.set_xlabel("rho  [m]", fontsize=9)
        else:
            ax_p.tick_params(labelbottom=False)
    first.legend(fontsize=8, loc="lower left")

    ax_e = fig.add_subplot(grid[5, :], sharex=first)
    ax_e.loglog(sample_rho, np.maximum(sample_err, 1e-17), ".", color="0.55", ms=4,
                label=f"fill sample ({sample_rho.size} members)")
    for (label, _), err, colour in zip(picks, curve_err, colours):
        ax_e.loglog(curve_rho, np.maximum(err, 1e-17), color=colour, lw=1.0, label=label)
    ax_e.axhline(args.tol, color="C3", ls="--", lw=1.5, label=f"tol = {args.tol:g}")
    # each call's own bound, drawn against that call's errors
    if estimate > 0:
        ax_e.axhline(estimate, color="0.55", ls=":", lw=1.2, label=f"fill's error bound {estimate:.1e}")
    if curve_estimate > 0:
        ax_e.axhline(curve_estimate, color="C3", ls=":", lw=1.2, label=f"curves' error bound {curve_estimate:.1e}")
    ax_e.set_ylabel("row error vs adaptive path", fontsize=9)
    ax_e.set_xlabel("rho  [m]", fontsize=9)
    top = ax_e.secondary_xaxis("top", functions=(lambda m: m / wavelength, lambda w: w * wavelength))
    top.set_xlabel("rho  [wavelengths]", fontsize=9)
    ax_e.set_ylim(1e-17, max(10 * args.tol, 10 * float(np.max(curve_err, initial=0.0)), 1e-12))
    ax_e.grid(True, which="both", alpha=0.25)
    ax_e.legend(fontsize=8, loc="upper left", ncol=3)
    fig.suptitle(f"Six interface integrals for wires crossing into ground: {ground}\n"
                 f"curves: six_integrals at tol {args.tol:g}; bottom: row error against the adaptive path "
                 f"at rtol {args.rtol:g} (units where k_p = 1)", fontsize=11)
    fig.subplots_adjust(top=0.91, bottom=0.04, left=0.06, right=0.98)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    if IMPORT_ERROR is not None:
        print(f"error: {IMPORT_ERROR}; install the extension first (bash tools/demo.sh does)", file=sys.stderr)
        return 2
    try:
        if args.tan_delta is None:
            k_p, k_m = ni.ground_wavenumbers(args.eps_r, args.sigma, args.freq_mhz * 1e6)
        else:
            k_p, k_m = ni.ground_wavenumbers(args.eps_r, freq_hz=args.freq_mhz * 1e6, tan_delta=args.tan_delta)
    except ValueError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    wavelength = 2 * math.pi / k_p
    ground = (f"ε_r = {args.eps_r:g}, " + (f"σ = {args.sigma:g} S/m" if args.tan_delta is None
                                            else f"tan δ = {args.tan_delta:g}")
              + f" at {args.freq_mhz:g} MHz (λ₀ = {wavelength:.3g} m, k_m/k_p = {k_m / k_p:.3f})")
    threads = openmp_threads(args.threads)
    lam_mult, depth, detour, ng = ADAPTIVE
    gx, gw = np.polynomial.legendre.leggauss(ng)

    # The fill: every (z, zp) pair of the segment grid at every distance, one column each.
    z_obs, z_src = segment_grid(args.n_seg, args.height)
    per = args.n_seg ** 2
    rho = np.geomspace(args.rho_min, args.rho_max, args.n_rho)
    zz, zzp = (a.ravel() for a in np.meshgrid(z_obs, z_src, indexing="ij"))
    fill_rho, fill_z, fill_zp = np.repeat(rho, per), np.tile(zz, rho.size), np.tile(zzp, rho.size)
    n = fill_rho.size
    # The plotted curves: three segment pairs on a dense grid of distances.
    last = args.n_seg - 1
    picks = [(f"z = {z_obs[i]:.3g} m, zp = {z_src[j]:.3g} m", (i, j))
             for i, j in ((0, 0), (last // 2, last // 2), (last, last))]
    curve_rho = np.geomspace(args.rho_min, args.rho_max, args.n_curve)
    c_rho = np.tile(curve_rho, 3)
    c_z = np.repeat([z_obs[i] for _, (i, _) in picks], curve_rho.size)
    c_zp = np.repeat([z_src[j] for _, (_, j) in picks], curve_rho.size)

    print(f"ground: {ground}")
    print(f"fill: {rho.size} columns (rho {args.rho_min:g} .. {args.rho_max:g} m) x {per} members = {n} pairs; "
          f"tol = {args.tol:g}")
    try:
        (res, estimate), t_fill = run_step("fill", lambda: ni.six_integrals(
            k_p, k_m, fill_rho, fill_z, fill_zp, tol=args.tol, n_threads=args.threads, return_error=True))
        (curves, curve_estimate), t_curves = run_step("curves", lambda: ni.six_integrals(
            k_p, k_m, c_rho, c_z, c_zp, tol=args.tol, n_threads=args.threads, return_error=True))
        rng = np.random.default_rng(args.seed)
        sample = np.sort(rng.choice(n, size=min(args.sample, n), replace=False))
        check_rho = np.concatenate([fill_rho[sample], c_rho])
        check_z = np.concatenate([fill_z[sample], c_z])
        check_zp = np.concatenate([fill_zp[sample], c_zp])
        ref, t_batch = run_step("adaptive cross-check", nia.near_interface_six_batch, k_p, k_m, check_rho,
                                check_z, check_zp, args.rtol, lam_mult, depth, detour, gx, gw)
    except (ValueError, MemoryError, RuntimeError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    sample_err = row_errors(res[sample], ref[:sample.size], k_p)
    curve_err = row_errors(curves, ref[sample.size:], k_p)
    every = np.concatenate([sample_err, curve_err])

    print(f"fill:          {t_fill:.2f} s, {n / t_fill:,.0f} pairs/s on {threads} thread{'s' * (threads > 1)}; "
          f"error bound {estimate:.1e}")
    print(f"curves:        {c_rho.size} pairs in {t_curves:.2f} s; error bound {curve_estimate:.1e}")
    print(f"cross-check:   {every.size} pairs with the adaptive path (rtol {args.rtol:g}) in {t_batch:.2f} s; "
          f"row error worst {every.max():.1e}, median {np.median(every):.1e} (tol {args.tol:g})")
    print()
    print(f"{'rho [m]':>8} {'z [m]':>6} {'zp [m]':>6}  {'I0 [1/m]':>23}  {'I1 [m]':>23}  {'I4 [1/m]':>23}  "
          f"{'row error':>9}")
    for k in np.unique(np.linspace(0, sample.size - 1, min(6, sample.size)).round().astype(int)):
        i = sample[k]
        print(f"{fill_rho[i]:8.3f} {fill_z[i]:6.3f} {fill_zp[i]:6.3f}  {fmt(res[i, 0])}  {fmt(res[i, 1])}  "
              f"{fmt(res[i, 4])}  {sample_err[k]:9.1e}")

    if args.out:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("\nmatplotlib is not installed, so no plot (bash tools/demo.sh installs it)", file=sys.stderr)
            return 0
        curve_rows = [curves[k * curve_rho.size:(k + 1) * curve_rho.size] for k in range(3)]
        curve_errs = [curve_err[k * curve_rho.size:(k + 1) * curve_rho.size] for k in range(3)]
        plot(args.out, args, k_p, ground, curve_rho, curve_rows, curve_errs, picks, fill_rho[sample], sample_err,
             estimate, curve_estimate)
        print(f"\nplot: {os.path.abspath(args.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
