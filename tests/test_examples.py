"""The demo, its launcher and the example problems run as a user runs them."""
from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Children import the modules this process imported, whatever their working directory.
CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p)}


def test_demo_small_fill_is_within_tol(tmp_path):
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "near_interface_demo.py"),
                          "--n-rho", "4", "--n-seg", "3", "--n-curve", "12", "--sample", "6", "--tol", "1e-8",
                          "--out", ""], capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         env=CHILD_ENV)
    assert run.returncode == 0, run.stderr
    line = next(x for x in run.stdout.splitlines() if x.startswith("cross-check:"))
    worst = float(line.split("row error worst ")[1].split(",")[0])
    assert worst <= 1e-8


def test_demo_launcher_help_sets_nothing_up():
    run = subprocess.run(["bash", os.path.join(ROOT, "tools", "demo.sh"), "--help"], capture_output=True,
                         text=True, timeout=60, cwd=ROOT, env={**os.environ, "PYTHON": sys.executable})
    assert run.returncode == 0, run.stderr
    assert "usage: bash tools/demo.sh" in run.stdout and "--tol" in run.stdout
    assert "setting up" not in run.stderr


# The thin-wire MoM problems, each a small version of its script: the script's own check
# (against image theory, a closed form or the perfect-ground limit) must pass.
MOM_RUNS = [
    ("mom_dipole_over_ground.py", ["--heights", "0.02,0.1", "--sigmas", "5e-3,5,500", "--n-seg", "8", "--far", "4"]),
    ("mom_ground_electrode.py", ["--f-max", "1e4", "--per-decade", "1", "--n-seg", "10"]),
    ("mom_monopole_radials.py", ["--radials", "4,16", "--depths", "0.02,0.1", "--n-radial", "4", "--n-mono", "4",
                                 "--radial-length", "0.25", "--sigmas", "50", "--max-off", "0.35"]),
]


@pytest.mark.parametrize("script,args", MOM_RUNS, ids=[s for s, _ in MOM_RUNS])
def test_mom_problem_passes_its_check(tmp_path, script, args):
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", script), *args, "--out", ""],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path, env=CHILD_ENV)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "check: passed" in run.stdout


def _tw():
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import thin_wire_mom
    finally:
        sys.path.pop(0)
    return thin_wire_mom


F = 10e6


def _monopole(tw, ground, n=6):
    lam = tw.C_0 / F
    st = tw.Structure()
    ids = st.wire((0, 0, lam / 4), (0, 0, 0), n, 1e-4 * lam)
    return tw.input_impedance(tw.Problem(st, ground, F), st.base(ids[-1]))


def _dipole_pair(tw, ground, h, image):
    """A horizontal dipole at height h, and with image=True its opposite image at -h fed -1 V."""
    lam = tw.C_0 / F
    st = tw.Structure()
    st.wire((-lam / 4, 0, h), (lam / 4, 0, h), 8, 1e-4 * lam)
    if image:
        st.wire((-lam / 4, 0, -h), (lam / 4, 0, -h), 8, 1e-4 * lam)
        return complex(1 / tw.solve(tw.Problem(st, ground, F), {3: 1.0, 10: -1.0})[3])
    return tw.input_impedance(tw.Problem(st, ground, F), 3)


def _screen(tw, n_radials=3):
    """Monopole, lead and radials: pairs of all three blocks, with corners and a node on z = 0."""
    lam = tw.C_0 / F
    st = tw.Structure()
    a = 1e-4 * lam
    mono = st.wire((0, 0, 4.0), (0, 0, 0), 3, a)
    lead = st.wire((0, 0, 0), (0, 0, -0.4), 1, a)
    feed = st.join(mono[-1], lead[0])
    for k in range(n_radials):
        phi = 2 * np.pi * k / n_radials
        rad = st.wire((0, 0, -0.4), (5 * np.cos(phi), 5 * np.sin(phi), -0.4), 3, a)
        st.join(lead[-1], rad[0])
    return st, feed


def test_mom_perfect_ground_matches_image_theory():
    """The reflected-potential path with a perfect ground's images against the same wires and
    their images in free space: the vertical monopole is half its dipole, the horizontal
    dipole the pair fed +1/-1 V."""
    tw = _tw()
    lam = tw.C_0 / F
    st = tw.Structure()
    st.wire((0, 0, lam / 4), (0, 0, -lam / 4), 12, 1e-4 * lam)
    half_dipole = tw.input_impedance(tw.Problem(st, tw.FreeSpace(F), F), 5) / 2
    assert abs(_monopole(tw, tw.PerfectGround(F)) - half_dipole) < 1e-6 * abs(half_dipole)
    for h in (0.02 * lam, 0.2 * lam):
        want = _dipole_pair(tw, tw.FreeSpace(F), h, image=True)
        assert abs(_dipole_pair(tw, tw.PerfectGround(F), h, image=False) - want) < 1e-9 * abs(want)


def test_mom_ground_of_air_is_free_space():
    """A 'ground' with the air's constants: every block together (cross pairs, the ground's own
    direct term, the interface node) must give the free-space matrix."""
    tw = _tw()
    st, _ = _screen(tw)
    _, z_free = tw.Problem(st, tw.FreeSpace(F), F).matrix()
    _, z_air = tw.Problem(st, tw.Ground(F, 1.0, 1e-12, tol=1e-9), F).matrix()
    assert np.abs(z_air - z_free).max() < 1e-5 * np.abs(z_free).max()


@pytest.mark.parametrize("eps_r,sigma", [(15.0, 5e-3), (4.0, 1e-3), (80.0, 4.0)])
def test_mom_matrix_is_reciprocal_over_ground(eps_r, sigma):
    """Galerkin testing in reciprocal media gives Z = Z^T; the terms of the vertical potential
    of horizontal currents and the corner and interface end terms are what keep it so."""
    tw = _tw()
    st, _ = _screen(tw)
    _, z = tw.Problem(st, tw.Ground(F, eps_r, sigma, tol=1e-8), F, n_gauss=10).matrix()
    assert np.abs(z - z.T).max() < 5e-4 * np.abs(z).max()


def test_mom_symmetry_sets_change_nothing():
    """Testing one radial of a rotated set against all gives the full solve's impedance."""
    tw = _tw()
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import mom_monopole_radials as mr
    finally:
        sys.path.pop(0)
    lam = tw.C_0 / F
    g = tw.Ground(F, 15.0, 5e-3, tol=1e-8)
    st, feed = mr.monopole_over_radials(lam / 4, 0.1, 4, lam / 4, 1e-4 * lam, 3, 3)
    reduced = tw.input_impedance(tw.Problem(st, g, F), feed)
    st.group = list(range(st.n_basis))
    full = tw.input_impedance(tw.Problem(st, g, F), feed)
    assert abs(reduced - full) < 1e-10 * abs(full)


REFUSED = {
    "segment through the interface": ((0, 0, 1.0), (0, 0, -2.0), 1e-3, "ground"),
    "oblique over ground": ((0, 0, 1.0), (1.0, 0, 2.0), 1e-3, "ground"),
    "below a perfect ground": ((0, 0, -1.0), (1.0, 0, -1.0), 1e-3, "perfect"),
    "ground of another frequency": ((0, 0, 1.0), (1.0, 0, 1.0), 1e-3, "other"),
    "no radius": ((0, 0, 1.0), (1.0, 0, 1.0), 0.0, "ground"),
    "shorter than thick": ((0, 0, 1.0), (1e-3, 0, 1.0), 1e-3, "ground"),
}


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_mom_refuses_wires_it_cannot_model(case):
    p0, p1, radius, ground = case
    tw = _tw()
    gr = {"ground": tw.Ground(F, 15.0, 5e-3), "perfect": tw.PerfectGround(F), "other": tw.Ground(2 * F, 15.0, 5e-3)}
    with pytest.raises(ValueError):
        st = tw.Structure()
        st.wire(p0, p1, 2, radius)
        tw.Problem(st, gr[ground], F).matrix()


def test_mom_electrode_at_low_frequency_is_the_insulating_image():
    """At 100 Hz in 1000 ohm.m the air is an insulator to the soil: a charge's image is +1/R'
    and the magnetic one vanishes (mu_0 on both sides). The same electrode and segments with
    those static images alone must give the package's ground-ground result, to the terms of
    order |k_m|*L they leave out (5e-4 of Z here)."""
    tw = _tw()
    freq = 100.0

    class InsulatingAir(tw.FreeSpace):
        def __init__(self):
            self.k_p, self.k_m = tw.ni.ground_wavenumbers(10.0, 1e-3, freq)

        def potentials(self, rho, z, zp):
            r = np.hypot(rho, z + zp)
            nil = np.zeros(r.shape, np.complex128)
            return {"hx": (nil, nil, nil), "vz": (nil, nil, nil), "phi": (1 / r + nil, nil, nil + 1), "hz": nil}

    def impedance(ground):
        st = tw.Structure()
        st.wire((0, 0, -0.5), (15.0, 0, -0.5), 12, 0.005)
        feed = st.inject(0)
        return tw.input_impedance(tw.Problem(st, ground, freq), feed)

    want = impedance(InsulatingAir())
    assert abs(impedance(tw.Ground(freq, 10.0, 1e-3, tol=1e-8)) - want) < 1e-3 * abs(want)


def test_readme_examples_run_as_pasted():
    """The README's Python blocks, run one after another as a new user pastes them."""
    import re
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert blocks
    names: dict[str, object] = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), names)  # noqa: S102
    assert names["I"].shape == (20, 320, 6) and names["G"].shape == (320, 320, 6)
    assert 0.0 < names["bound"] <= 1e-8 and 0.0 < names["err"] <= 1e-8
