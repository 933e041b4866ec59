"""Input impedance of a horizontal half-wave dipole against its height over a lossy ground.

    python examples/mom_dipole_over_ground.py [--freq 10e6] [--eps-r 15] [--sigma 5e-3] ...

The dipole (length lambda0/2, centre-fed by a delta gap) lies along x at height h; every
pair of points is in the air, so the ground enters through the air-air reflected
potentials alone. Checks (the script exits 1 when one fails):

- as the ground's conductivity grows, Z(h) goes to the perfect-ground result, computed
  here without any ground term: the dipole and its opposite image in free space;
- far above the ground Z goes to the dipole's own free-space value, and the difference
  follows the image of a plane wave at normal incidence: Z - Z_free -> Gamma * (Z_free -
  Z_perfect) with the Fresnel reflection coefficient Gamma = (1 - n)/(1 + n), n = k_m/k_p
  (-1 for a perfect ground, whose image current is -I);
- the free-space value is near the thin half-wave dipole's 73 + j42.5 ohm (it lies a few
  ohm above for a finite radius).
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thin_wire_mom as tw  # noqa: E402


def dipole(lam, h, n_seg, radius, image=False):
    st = tw.Structure()
    st.wire((-lam / 4, 0, h), (lam / 4, 0, h), n_seg, radius)
    if image:
        st.wire((-lam / 4, 0, -h), (lam / 4, 0, -h), n_seg, radius)
    return st


def impedance(freq, ground, lam, h, n_seg, radius):
    return tw.input_impedance(tw.Problem(dipole(lam, h, n_seg, radius), ground, freq), n_seg // 2 - 1)


def perfect(freq, lam, h, n_seg, radius):
    """The dipole over a perfect ground by image theory, in free space: gaps of +1 and -1 V."""
    n = n_seg - 1
    cur = tw.solve(tw.Problem(dipole(lam, h, n_seg, radius, image=True), tw.FreeSpace(freq), freq),
                   {n_seg // 2 - 1: 1.0, n + n_seg // 2 - 1: -1.0})
    return complex(1.0 / cur[n_seg // 2 - 1])


def converging(h, sigmas, dev, freq, eps_r):
    """What is wrong with the distances |Z - Z_perfect| over growing conductivities: each must
    shrink, and on a good conductor (sigma > 10*w*eps) at least about as fast as the surface
    impedance, 1/sqrt(sigma)."""
    out = []
    s = np.sort(sigmas)
    d = np.array(dev)[np.argsort(sigmas)]
    for i in range(len(s) - 1):
        if d[i + 1] > d[i]:
            out.append(f"h = {h}: |Z - Z_perfect| grows from {d[i]:.4g} to {d[i + 1]:.4g} ohm as sigma "
                       f"goes from {s[i]:g} to {s[i + 1]:g}")
        good = s[i] > 10 * 2 * np.pi * freq * tw.EPS_0 * eps_r
        if good and d[i + 1] > 1.5 * d[i] * np.sqrt(s[i] / s[i + 1]):
            out.append(f"h = {h}: |Z - Z_perfect| shrinks from {d[i]:.4g} only to {d[i + 1]:.4g} ohm as sigma "
                       f"goes from {s[i]:g} to {s[i + 1]:g}")
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--freq", type=float, default=10e6, help="Hz")
    ap.add_argument("--eps-r", type=float, default=15.0)
    ap.add_argument("--sigma", type=float, default=5e-3, help="S/m (the ground of the height sweep)")
    ap.add_argument("--sigmas", type=str, default="5e-3,0.05,0.5,5,50,500", help="the conductivity sweep, S/m")
    ap.add_argument("--heights", type=str, default="0.01,0.02,0.05,0.1,0.15,0.2,0.25,0.3,0.4,0.5",
                    help="heights in lambda0")
    ap.add_argument("--far", type=str, default="2,4", help="heights (lambda0) of the free-space check")
    ap.add_argument("--n-seg", type=int, default=40, help="segments (even)")
    ap.add_argument("--radius", type=float, default=1e-4, help="wire radius in lambda0")
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--out", default="dipole_over_ground.png", help="plot file ('' for none)")
    a = ap.parse_args(argv)
    lam = tw.C_0 / a.freq
    rad = a.radius * lam
    heights = [float(x) for x in a.heights.split(",")]
    sigmas = [float(x) for x in a.sigmas.split(",")]
    far = [float(x) for x in a.far.split(",")]
    z_free = impedance(a.freq, tw.FreeSpace(a.freq), lam, 3 * lam, a.n_seg, rad)
    print(f"free space: Z = {z_free:.3f} ohm")
    fails = []
    if abs(z_free - (73.1 + 42.5j)) > 0.15 * abs(73.1 + 42.5j):
        fails.append(f"free-space Z {z_free:.2f} is far from 73 + j42.5")

    print(f"{'h/lam0':>7} {'Z perfect':>20} " + " ".join(f"{'Z, sigma=' + format(s, 'g'):>20}" for s in sigmas))
    table = {}
    for h in heights:
        zp = perfect(a.freq, lam, h * lam, a.n_seg, rad)
        zs = [impedance(a.freq, tw.Ground(a.freq, a.eps_r, s, a.tol), lam, h * lam, a.n_seg, rad) for s in sigmas]
        table[h] = (zp, zs)
        print(f"{h:7.3f} {zp:20.2f} " + " ".join(f"{z:20.2f}" for z in zs))
        fails += converging(h, sigmas, [abs(z - zp) for z in zs], a.freq, a.eps_r)

    ground = tw.Ground(a.freq, a.eps_r, a.sigma, a.tol)
    n = ground.k_m / ground.k_p
    gamma = (1 - n) / (1 + n)
    print(f"sigma = {a.sigma:g}: far above the ground, Z - Z_free against Gamma*(Z_free - Z_perfect), "
          f"Gamma = {gamma:.4f}")
    far_rows = []
    for h in far:
        zg = impedance(a.freq, ground, lam, h * lam, a.n_seg, rad)
        est = gamma * (z_free - perfect(a.freq, lam, h * lam, a.n_seg, rad))
        rel = abs((zg - z_free) - est) / abs(est)
        far_rows.append((h, zg, est, rel))
        print(f"  h = {h:g} lam0: Z = {zg:.3f}, Z - Z_free = {zg - z_free:.3f}, estimate {est:.3f}, "
              f"off by {rel:.2e} of it")
    if far_rows:
        if far_rows[-1][3] > 0.02:
            fails.append(f"h = {far_rows[-1][0]}: Z - Z_free is {far_rows[-1][3]:.3f} off the plane-wave image")
        if abs(far_rows[-1][1] - z_free) > 0.05 * abs(z_free):
            fails.append(f"h = {far_rows[-1][0]}: Z is not within 5 % of free space")

    plt = tw.pyplot() if a.out else None
    if plt is not None:
        fig, ax = plt.subplots(1, 2, figsize=(10, 4))
        hs = np.array(heights)
        for j, s in enumerate(sigmas):
            zz = np.array([table[h][1][j] for h in heights])
            ax[0].plot(hs, zz.real, "o-", ms=3, label=f"sigma = {s:g} S/m")
            ax[1].plot(hs, zz.imag, "o-", ms=3, label=f"sigma = {s:g} S/m")
        zp = np.array([table[h][0] for h in heights])
        for i, part in enumerate((zp.real, zp.imag)):
            ax[i].plot(hs, part, "k--", label="perfect ground (image)")
            ax[i].axhline((z_free.real, z_free.imag)[i], color="gray", ls=":", label="free space")
            ax[i].set_xlabel("height / lambda0")
            ax[i].set_ylabel(("R", "X")[i] + " (ohm)")
        ax[0].legend(fontsize=7)
        fig.suptitle(f"horizontal half-wave dipole, {a.freq / 1e6:g} MHz, eps_r = {a.eps_r:g}")
        fig.tight_layout()
        fig.savefig(a.out, dpi=110)
        print(f"wrote {a.out}")
    return tw.verdict(fails)


if __name__ == "__main__":
    sys.exit(main())
