"""Harmonic impedance of a buried horizontal ground electrode from 100 Hz to 10 MHz.

    python examples/mom_ground_electrode.py [--length 15] [--depth 0.5] [--rho-soil 1000] ...

A bare wire of length L and radius a lies at depth d in a homogeneous soil (resistivity
rho_soil, relative permittivity eps_r); a current I is injected at one end from a remote
source. Every pair of points is in the ground, so the air enters through the
ground-ground reflected potentials alone. Z(f) is the potential of the feed point against
remote ground over I (the stationary form of the injected half function, see
thin_wire_mom).

Check (the script exits 1 when it fails): at low frequency Z goes to the closed-form
grounding resistance of a horizontal wire. Take the leakage current uniform along the wire
(I/L per metre) and the air as an insulator, so that the wire's image in the surface
carries the same current. The potential of a uniform line source of length L averaged
over a parallel line of the same length at distance D is (rho_soil*I/(4*pi*L)) * 2 *
[asinh(L/D) - sqrt(1 + (D/L)^2) + D/L]. With D = a (the wire itself) and D = 2d (its
image), and R = the average potential over I:

    R = rho_soil/(2*pi*L) * [ln(2L/a) + ln(L/d) - 2 + 2d/L - (d/L)^2 + (d/L)^4/2 - ...]

for a, d << L: Dwight's formula for a buried horizontal wire, whose leading terms are
Sunde's R = rho_soil/(pi*L) * [ln(2L/sqrt(2*a*d)) - 1]. The script uses the bracketed
closed form above without truncation. The true leakage is not uniform (it is larger
towards the ends), so the average-potential value is a little high: the check allows 5 %.
"""
from __future__ import annotations

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thin_wire_mom as tw  # noqa: E402


def average_potential_resistance(rho_soil, length, radius, depth):
    """The horizontal wire's grounding resistance from uniform leakage and averaged potential."""
    def line(dist):
        x = dist / length
        return math.asinh(1 / x) - math.sqrt(1 + x * x) + x
    return rho_soil / (2 * math.pi * length) * (line(radius) + line(2 * depth))


def electrode_impedance(freq, eps_r, sigma, length, depth, radius, n_seg, tol):
    st = tw.Structure()
    segs = st.wire((0, 0, -depth), (length, 0, -depth), n_seg, radius)
    feed = st.inject(segs[0])
    ground = tw.Ground(freq, eps_r, sigma, tol)
    return tw.input_impedance(tw.Problem(st, ground, freq), feed)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--length", type=float, default=15.0, help="m")
    ap.add_argument("--depth", type=float, default=0.5, help="m")
    ap.add_argument("--radius", type=float, default=0.005, help="m")
    ap.add_argument("--rho-soil", type=float, default=1000.0, help="ohm.m")
    ap.add_argument("--eps-r", type=float, default=10.0)
    ap.add_argument("--f-min", type=float, default=100.0)
    ap.add_argument("--f-max", type=float, default=10e6)
    ap.add_argument("--per-decade", type=int, default=6)
    ap.add_argument("--n-seg", type=int, default=30)
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--out", default="ground_electrode.png", help="plot file ('' for none)")
    a = ap.parse_args(argv)
    sigma = 1.0 / a.rho_soil
    n_f = int(round(math.log10(a.f_max / a.f_min) * a.per_decade)) + 1
    freqs = np.logspace(math.log10(a.f_min), math.log10(a.f_max), max(n_f, 1))
    r_dc = average_potential_resistance(a.rho_soil, a.length, a.radius, a.depth)
    print(f"electrode {a.length:g} m long, {a.depth:g} m deep, radius {a.radius:g} m, in {a.rho_soil:g} ohm.m "
          f"(eps_r {a.eps_r:g})")
    print(f"closed-form grounding resistance (uniform leakage, averaged potential): {r_dc:.3f} ohm")
    print(f"{'f (Hz)':>12} {'Z (ohm)':>24} {'|Z|':>9} {'phase':>7}")
    zs = []
    for f in freqs:
        z = electrode_impedance(f, a.eps_r, sigma, a.length, a.depth, a.radius, a.n_seg, a.tol)
        zs.append(z)
        print(f"{f:12.4g} {z:24.3f} {abs(z):9.3f} {math.degrees(np.angle(z)):7.2f}")
    fails = []
    z0 = zs[0]
    if abs(z0 - r_dc) > 0.05 * r_dc:
        fails.append(f"Z({freqs[0]:g} Hz) = {z0:.3f} is not within 5 % of the closed form {r_dc:.3f}")
    if abs(z0.imag) > 0.01 * r_dc:
        fails.append(f"Z({freqs[0]:g} Hz) = {z0:.3f} is not resistive")
    plt = tw.pyplot() if a.out else None
    if plt is not None:
        zz = np.array(zs)
        fig, ax = plt.subplots(1, 2, figsize=(10, 4))
        ax[0].semilogx(freqs, abs(zz), "o-", ms=3, label="MoM")
        ax[0].axhline(r_dc, color="k", ls="--", label="closed-form R (low frequency)")
        ax[0].set_ylabel("|Z| (ohm)")
        ax[1].semilogx(freqs, np.degrees(np.angle(zz)), "o-", ms=3)
        ax[1].set_ylabel("phase (deg)")
        for x in ax:
            x.set_xlabel("frequency (Hz)")
        ax[0].legend(fontsize=8)
        fig.suptitle(f"horizontal electrode {a.length:g} m at {a.depth:g} m, {a.rho_soil:g} ohm.m")
        fig.tight_layout()
        fig.savefig(a.out, dpi=110)
        print(f"wrote {a.out}")
    return tw.verdict(fails)


if __name__ == "__main__":
    sys.exit(main())
