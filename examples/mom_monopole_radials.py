"""Input impedance of a quarter-wave monopole over a screen of buried radials.

    python examples/mom_monopole_radials.py [--freq 10e6] [--radials 4,8,16,32,64] [--depths 0.02,0.1,0.3]

A vertical monopole of height lambda0/4 stands on the ground, fed at its base (z = 0). A
vertical wire runs from the base down to the depth d of the radials, where N straight
radials of equal length spread out at equal angles. Monopole and radials are coupled
across the interface, each radial with itself and the others in the ground and the
monopole with itself in the air: all three blocks of the package. The N radials carry
equal currents, so one of them is tested against all (thin_wire_mom's symmetry sets).

Check (the script exits 1 when it fails): as the screen grows the impedance goes to that
of the monopole over a perfect ground, which by image theory is half the impedance of
the free-space dipole of twice the height (computed here with the same segments and no
ground term). At every depth |Z - Z_perfect| shrinks as radials are added, at the most
radials it shrinks as the screen rises towards the surface (the vertical lead to the
radials adds its own inductance), and the largest, shallowest screen is within 20 % of
Z_perfect (what remains is mostly the loss in the ground between and beyond the radials).
Over grounds of growing conductivity that screen's |Z - Z_perfect| shrinks, to within 5 %
at the highest (50 S/m by default).
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thin_wire_mom as tw  # noqa: E402


def monopole_over_radials(height, depth, n_radials, radial_length, radius, n_mono, n_radial):
    """The structure and its feed function (at the base, z = 0)."""
    st = tw.Structure()
    mono = st.wire((0, 0, height), (0, 0, 0), n_mono, radius)
    lead = st.wire((0, 0, 0), (0, 0, -depth), 1, radius)
    feed = st.join(mono[-1], lead[0])
    first = hub = None
    for k in range(n_radials):
        phi = 2 * np.pi * k / n_radials
        end = (radial_length * np.cos(phi), radial_length * np.sin(phi), -depth)
        rad = st.wire((0, 0, -depth), end, n_radial, radius, copy_of=first)
        b = st.join(lead[-1], rad[0], group=hub)
        if first is None:
            first, hub = rad, b
    return st, feed


def perfect_ground(freq, height, radius, n_mono):
    """Half the free-space dipole of twice the height: the monopole over a perfect ground."""
    st = tw.Structure()
    st.wire((0, 0, height), (0, 0, -height), 2 * n_mono, radius)
    return tw.input_impedance(tw.Problem(st, tw.FreeSpace(freq), freq), n_mono - 1) / 2


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--freq", type=float, default=10e6, help="Hz")
    ap.add_argument("--eps-r", type=float, default=15.0)
    ap.add_argument("--sigma", type=float, default=5e-3, help="S/m")
    ap.add_argument("--radials", type=str, default="4,8,16,32,64", help="numbers of radials")
    ap.add_argument("--depths", type=str, default="0.02,0.1,0.3", help="depths of the radials, m")
    ap.add_argument("--radial-length", type=float, default=0.5, help="in lambda0")
    ap.add_argument("--radius", type=float, default=3e-5, help="wire radius in lambda0")
    ap.add_argument("--n-mono", type=int, default=16, help="segments of the monopole")
    ap.add_argument("--n-radial", type=int, default=16, help="segments of each radial")
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--sigmas", type=str, default="0.5,50",
                    help="higher conductivities (S/m) the largest, shallowest screen is also solved over")
    ap.add_argument("--max-off", type=float, default=0.2,
                    help="largest |Z - Z_perfect|/|Z_perfect| allowed for the largest, shallowest screen")
    ap.add_argument("--out", default="monopole_radials.png", help="plot file ('' for none)")
    a = ap.parse_args(argv)
    lam = tw.C_0 / a.freq
    h, rad = lam / 4, a.radius * lam
    counts = sorted(int(x) for x in a.radials.split(","))
    depths = sorted(float(x) for x in a.depths.split(","))
    z_pec = perfect_ground(a.freq, h, rad, a.n_mono)
    print(f"monopole {h:.3f} m at {a.freq / 1e6:g} MHz over eps_r {a.eps_r:g}, sigma {a.sigma:g} S/m; "
          f"radials {a.radial_length:g} lambda0 long")
    print(f"perfect ground: Z = {z_pec:.3f} ohm")
    print(f"{'N':>4} " + " ".join(f"{'Z, d = ' + format(d, 'g') + ' m':>20}" for d in depths))
    ground = tw.Ground(a.freq, a.eps_r, a.sigma, a.tol)
    table = np.zeros((len(counts), len(depths)), np.complex128)
    for i, n in enumerate(counts):
        for j, d in enumerate(depths):
            st, feed = monopole_over_radials(h, d, n, a.radial_length * lam, rad, a.n_mono, a.n_radial)
            table[i, j] = tw.input_impedance(tw.Problem(st, ground, a.freq), feed)
        print(f"{n:4d} " + " ".join(f"{z:20.2f}" for z in table[i]))
    off = np.abs(table - z_pec)
    fails = []
    for j, d in enumerate(depths):
        if np.any(np.diff(off[:, j]) > 0):
            fails.append(f"d = {d:g} m: |Z - Z_perfect| does not shrink with more radials: {np.round(off[:, j], 2)}")
    if np.any(np.diff(off[-1, :]) < 0):
        fails.append(f"N = {counts[-1]}: |Z - Z_perfect| does not shrink as the screen rises: {np.round(off[-1], 2)}")
    rel = off[-1, 0] / abs(z_pec)
    print(f"largest, shallowest screen: |Z - Z_perfect| = {off[-1, 0]:.3f} ohm ({rel:.3f} of |Z_perfect|)")
    if rel > a.max_off:
        fails.append(f"N = {counts[-1]}, d = {depths[0]:g} m: {rel:.3f} of |Z_perfect| off (> {a.max_off:g})")
    sig = sorted(float(x) for x in a.sigmas.split(",") if x)
    over = [table[-1, 0]]
    for s in sig:
        st, feed = monopole_over_radials(h, depths[0], counts[-1], a.radial_length * lam, rad, a.n_mono, a.n_radial)
        over.append(tw.input_impedance(tw.Problem(st, tw.Ground(a.freq, a.eps_r, s, a.tol), a.freq), feed))
        print(f"N = {counts[-1]}, d = {depths[0]:g} m over sigma = {s:g} S/m: Z = {over[-1]:.3f} ohm")
    off_s = np.abs(np.array(over) - z_pec)
    if np.any(np.diff(off_s) > 0):
        fails.append(f"|Z - Z_perfect| does not shrink as sigma grows: {np.round(off_s, 3)}")
    if sig and off_s[-1] > 0.05 * abs(z_pec):
        fails.append(f"over sigma = {sig[-1]:g} S/m the screen is {off_s[-1] / abs(z_pec):.3f} of |Z_perfect| off")
    plt = tw.pyplot() if a.out else None
    if plt is not None:
        fig, ax = plt.subplots(1, 2, figsize=(10, 4))
        for j, d in enumerate(depths):
            ax[0].semilogx(counts, table[:, j].real, "o-", ms=3, base=2, label=f"radials at {d:g} m")
            ax[1].semilogx(counts, table[:, j].imag, "o-", ms=3, base=2, label=f"radials at {d:g} m")
        for i, part in enumerate((z_pec.real, z_pec.imag)):
            ax[i].axhline(part, color="k", ls="--", label="perfect ground")
            ax[i].set_xlabel("number of radials")
            ax[i].set_ylabel(("R", "X")[i] + " (ohm)")
        ax[0].legend(fontsize=8)
        fig.suptitle(f"lambda/4 monopole over buried radials ({a.radial_length:g} lambda0), "
                     f"{a.freq / 1e6:g} MHz, eps_r = {a.eps_r:g}, sigma = {a.sigma:g} S/m")
        fig.tight_layout()
        fig.savefig(a.out, dpi=110)
        print(f"wrote {a.out}")
    return tw.verdict(fails)


if __name__ == "__main__":
    sys.exit(main())
