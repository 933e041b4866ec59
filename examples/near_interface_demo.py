#!/usr/bin/env python3
"""Demo: one interaction-matrix fill of the six interface integrals for wires that cross
from air into lossy ground.

A group of vertical wires (say the feed wires and ground rods of an HF antenna) crosses the
air-ground interface. Each wire is cut into segments above ground (observation points,
z >= 0) and below it (source points, zp <= 0). For every horizontal distance rho between
two wires, all (z, zp) pairs of the segment grid form one column, the way a fill groups its
point pairs, and the whole fill goes to near_interface.six_integrals at a requested accuracy
(it groups the pairs into columns and picks the quadrature itself). A sample, and the curves of
the plot, are recomputed with the adaptive near_interface_six_batch at rtol 1e-10 as a
cross-check; the PNG shows |I_c| against rho for three heights.

Units are normalised to the air's wavenumber: k_p = 1 and lengths in units of 1/k_p. The
ground's wavenumber is k_m = k_p * sqrt(eps_r * (1 - j tan_delta)) with the principal root,
so Im k_m < 0 for a lossy ground (time dependence e^(+j omega t)); tan_delta = sigma /
(2 pi f eps_0 eps_r). The default ground is average ground (eps_r = 15, sigma = 5 mS/m) at
10 MHz, where 1/k_p = 4.77 m.
"""
from __future__ import annotations

import argparse
import cmath
import concurrent.futures
import math
import os
import sys
import time

import numpy as np

import _near_interface_accel as nia
import near_interface as ni

EPS_0 = 8.8541878128e-12   # F/m
C_0 = 299792458.0          # m/s
# Kernel of each component, in the order of a result row.
COMPONENTS = [
    ("I0", "2λe^E/(g_p+g_m)  (TE)"),
    ("I1", "U = 2λe^E/(k_m²g_p+k_p²g_m)  (TM)"),
    ("I2", "(g_p−g_m)·U"),
    ("I3", "−g_p(g_p−g_m)·U"),
    ("I4", "−g_p·g_m·U"),
    ("I5", "g_m(g_p−g_m)·U"),
]
# A step that takes longer than this many seconds shows its elapsed time while it runs.
PROGRESS_AFTER = 2.0


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "),
                                 formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    g = ap.add_argument_group("ground (k_p = 1)")
    g.add_argument("--eps-r", type=float, default=15.0, help="relative permittivity of the ground")
    g.add_argument("--sigma", type=float, default=0.005, help="conductivity of the ground in S/m")
    g.add_argument("--freq-mhz", type=float, default=10.0, help="frequency in MHz (for sigma and the length scale)")
    g.add_argument("--tan-delta", type=float, default=None, help="loss tangent (instead of --sigma)")
    g.add_argument("--km", type=complex, default=None,
                   help="lower-medium wavenumber k_m itself, e.g. 3.17-0.16j (instead of the three above)")
    f = ap.add_argument_group("fill")
    f.add_argument("--n-rho", type=int, default=36, help="columns: horizontal distances, log-spaced")
    f.add_argument("--rho-min", type=float, default=0.02, help="smallest rho, in 1/k_p")
    f.add_argument("--rho-max", type=float, default=8.0, help="largest rho, in 1/k_p")
    f.add_argument("--n-seg", type=int, default=16, help="segments per wire half (members per column: its square)")
    f.add_argument("--height", type=float, default=2.0, help="wire length above and below ground, in 1/k_p")
    q = ap.add_argument_group("accuracy")
    q.add_argument("--tol", type=float, default=1e-6, help="requested worst row error of the fill")
    q.add_argument("--rtol", type=float, default=1e-10, help="tolerance of the adaptive cross-check")
    q.add_argument("--sample", type=int, default=48, help="members cross-checked, besides the plotted curves")
    q.add_argument("--seed", type=int, default=1, help="seed of the cross-check sample")
    ap.add_argument("--threads", type=int, default=0, help="threads of the fill (0: OpenMP's own count)")
    ap.add_argument("--out", default="near_interface_demo.png", help="PNG to write ('' for none)")
    return ap.parse_args(argv)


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


def ground_wavenumber(args: argparse.Namespace) -> tuple[complex, str]:
    if args.km is not None:
        return complex(args.km), f"k_m = {args.km:.4f}"
    tan_delta = args.tan_delta
    if tan_delta is None:
        tan_delta = args.sigma / (2 * math.pi * args.freq_mhz * 1e6 * EPS_0 * args.eps_r)
    k_m = cmath.sqrt(args.eps_r * (1 - 1j * tan_delta))
    return k_m, f"eps_r = {args.eps_r:g}, tan δ = {tan_delta:.3g}: k_m = {k_m:.4f}"


def build_columns(rho: np.ndarray, n_seg: int, height: float):
    """Concatenated columns: for every rho, all (z, zp) pairs of the segment centres (z-major)."""
    dz = height / n_seg
    z_obs = (np.arange(n_seg) + 0.5) * dz
    z_src = -(np.arange(n_seg) + 0.5) * dz
    zz, zzp = np.meshgrid(z_obs, z_src, indexing="ij")
    z = np.tile(zz.ravel(), rho.size)
    zp = np.tile(zzp.ravel(), rho.size)
    offsets = np.arange(rho.size + 1, dtype=np.int64) * zz.size
    return offsets, z, zp, z_obs, z_src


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


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    k_p = 1.0
    k_m, ground = ground_wavenumber(args)
    if k_m.imag > 0:
        print("warning: Im k_m > 0 is a medium with gain; a lossy ground has Im k_m < 0", file=sys.stderr)
    gx, gw = np.polynomial.legendre.leggauss(8)
    rho = np.geomspace(args.rho_min, args.rho_max, args.n_rho)
    offsets, z, zp, z_obs, z_src = build_columns(rho, args.n_seg, args.height)
    n, per = z.size, args.n_seg ** 2
    threads = openmp_threads(args.threads)
    scale = C_0 / (2 * math.pi * args.freq_mhz * 1e6)

    print(f"ground: {ground}   (1/k_p = {scale:.3g} m at {args.freq_mhz:g} MHz)")
    print(f"fill: {rho.size} columns (rho {args.rho_min:g} .. {args.rho_max:g}) x {per} members = {n} pairs; "
          f"tol = {args.tol:g}")
    try:
        (res, estimate), t_cols = run_step("fill", lambda: ni.six_integrals(
            k_p, k_m, np.repeat(rho, per), z, zp, tol=args.tol, n_threads=args.threads, return_error=True))
        # Cross-check: a random sample plus the members the plot shows (near, middle, far heights).
        rng = np.random.default_rng(args.seed)
        picks = [(0, 0), (args.n_seg // 2, args.n_seg // 2), (args.n_seg - 1, args.n_seg - 1)]
        curves = np.array([iz * args.n_seg + izp + per * c for iz, izp in picks for c in range(rho.size)])
        sample = rng.choice(n, size=min(args.sample, n), replace=False)
        check = np.unique(np.concatenate([sample, curves]))
        col_of = np.searchsorted(offsets, check, side="right") - 1
        ref, t_batch = run_step("adaptive cross-check", nia.near_interface_six_batch, k_p, k_m, rho[col_of],
                                z[check], zp[check], args.rtol, 40.0, 40, 0.1, gx, gw)
    except (ValueError, MemoryError, RuntimeError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    diff = np.max(np.abs(res[check] - ref), axis=1) / np.max(np.abs(ref), axis=1)

    print(f"fill:          {t_cols:.2f} s, {n / t_cols:,.0f} pairs/s on {threads} thread{'s' * (threads > 1)}; "
          f"self-check estimate {estimate:.1e}")
    print(f"cross-check:   {check.size} members with the adaptive path (rtol {args.rtol:g}) in {t_batch:.2f} s; "
          f"row-relative difference worst {diff.max():.1e}, median {np.median(diff):.1e}")
    print()
    print(f"{'rho':>7} {'z':>6} {'zp':>6}  {'I0':>23}  {'I1':>23}  {'I4':>23}  {'vs adaptive':>11}")
    show = [iz * args.n_seg + izp + per * c for iz, izp in picks[::2] for c in (0, rho.size // 2, rho.size - 1)]
    for i in show:
        c = i // per
        d = diff[np.searchsorted(check, i)]
        print(f"{rho[c]:7.3f} {z[i]:6.3f} {zp[i]:6.3f}  {fmt(res[i, 0])}  {fmt(res[i, 1])}  {fmt(res[i, 4])}  "
              f"{d:11.1e}")

    if args.out:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("\nmatplotlib is not installed, so no plot (bash tools/demo.sh installs it)", file=sys.stderr)
            return 0
        fig, axes = plt.subplots(2, 3, figsize=(14, 7.6), sharex=True)
        for ax, (name, kernel), comp in zip(axes.ravel(), COMPONENTS, range(6)):
            for (iz, izp), colour in zip(picks, ["C0", "C1", "C2"]):
                members = iz * args.n_seg + izp + per * np.arange(rho.size)
                ax.loglog(rho, np.abs(res[members, comp]), color=colour, lw=1.6,
                          label=f"z = {z_obs[iz]:.2f}, zp = {z_src[izp]:.2f}")
                at = np.searchsorted(check, members)
                ax.loglog(rho, np.abs(ref[at, comp]), "o", color=colour, mfc="none", ms=4, mew=0.8)
            ax.set_title(f"|{name}|:  {kernel}", fontsize=10)
            ax.grid(True, which="both", alpha=0.3)
        for ax in axes[1]:
            ax.set_xlabel("rho  [1/k_p]")
        for ax in axes[0]:
            top = ax.secondary_xaxis("top", functions=(lambda x: x * scale, lambda m: m / scale))
            top.set_xlabel(f"rho  [m] at {args.freq_mhz:g} MHz", fontsize=8)
            top.tick_params(labelsize=8)
        axes[0, 0].plot([], [], "o", color="0.3", mfc="none", ms=4, label="adaptive path (cross-check)")
        axes[0, 0].legend(fontsize=8, loc="lower left")
        fig.suptitle(f"Six interface integrals, wires crossing into ground ({ground}); lines: six_integrals "
                     f"(tol {args.tol:g}), circles: adaptive path", fontsize=11)
        fig.tight_layout()
        fig.savefig(args.out, dpi=110)
        plt.close(fig)
        print(f"\nplot: {os.path.abspath(args.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
