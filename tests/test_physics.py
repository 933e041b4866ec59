"""What the six integrals mean physically: the identities between them, and the vertical field
of a buried vertical dipole against empymod (an independent layered-earth code; these tests are
skipped where it is not installed)."""
from __future__ import annotations

import cmath
import importlib.util
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import near_interface as ni

MU_0 = 4e-7 * math.pi
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Children import the modules this process imported, whatever their working directory.
CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p)}


@pytest.mark.parametrize("k_m", [cmath.sqrt(15 * (1 - 0.6j)), cmath.sqrt(3 * (1 - 0.05j)),
                                 cmath.sqrt(80 * (1 - 120j))], ids=["average", "dry", "sea water"])
def test_difference_kernels_are_combinations_of_i0_and_i1(k_m):
    # g_p^2 - g_m^2 = k_m^2 - k_p^2 makes I3 = k_p^2 I1 - I0 and I5 = k_m^2 I1 - I0 exact; a
    # swapped or mis-signed column breaks them.
    rho = np.array([0.0, 0.05, 0.7, 3.0, 20.0, 0.4, 1.5])
    z = np.array([0.3, 0.0, 0.5, 0.1, 1.0, 2.0, 0.0])
    zp = np.array([-0.2, -0.1, -0.5, 0.0, -0.3, -0.05, -1.0])
    rows = ni.six_integrals(1.0, k_m, rho, z, zp, tol=1e-10)
    i0, i1, i3, i5 = rows[:, 0], rows[:, 1], rows[:, 3], rows[:, 5]
    scale = np.maximum(np.max(np.abs(rows), axis=1), abs(k_m) ** 2 * np.abs(i1))
    assert np.all(np.abs(i3 - (i1 - i0)) <= 1e-8 * scale)
    assert np.all(np.abs(i5 - (k_m**2 * i1 - i0)) <= 1e-8 * scale)


def empymod_ez(src_z, rec_z, rho, freq, eps_r, sigma):
    """empymod's E_z (ab = 33) of a unit vertical dipole; its z axis points down, and the air
    is the layer above 0."""
    empymod = pytest.importorskip("empymod")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ez = empymod.dipole(src=[0.0, 0.0, src_z], rec=[rho, np.zeros_like(rho), rec_z], depth=[0.0],
                            res=[2e14, 1.0 / sigma], freqtime=freq, ab=33, epermH=[1.0, eps_r],
                            htarg={"dlf": "wer_2001_2018"}, verb=0)
    return np.asarray(ez, dtype=np.complex128)


# (frequency in Hz, eps_r, sigma in S/m, dipole depth in m, receiver height in m). Receivers
# 0.1 to 10 m out, where empymod's 2001-point filter is within 2e-3 at these frequencies.
CASES = [(10e6, 15.0, 5e-3, 1.0, 0.5), (10e6, 15.0, 5e-3, 0.2, 0.0), (1e6, 15.0, 5e-3, 2.0, 2.0),
         (10e6, 5.0, 1e-3, 0.5, 1.0)]


@pytest.mark.parametrize("freq, eps_r, sigma, depth, height", CASES)
def test_vertical_field_of_buried_vertical_dipole_matches_empymod(freq, eps_r, sigma, depth, height):
    rho = np.geomspace(0.1, 10.0, 12)
    k_p, k_m = ni.ground_wavenumbers(eps_r, sigma, freq)
    rows = ni.six_integrals(k_p, k_m, rho, np.full(rho.size, height), np.full(rho.size, -depth), tol=1e-9)
    front = -1j * 2 * math.pi * freq * MU_0 / (4 * math.pi)
    air_side = front * (k_p**2 * rows[:, 1] - rows[:, 3] - rows[:, 4])
    ground_side = front * (k_m**2 * rows[:, 1] - rows[:, 4] - rows[:, 5])
    # Source in the ground, receivers in the air; and by reciprocity the reverse, which the
    # ground-side form describes with the same integrals.
    buried = empymod_ez(depth, -height, rho, freq, eps_r, sigma)
    raised = empymod_ez(-height, depth, rho, freq, eps_r, sigma)
    assert np.all(np.abs(air_side - buried) <= 5e-3 * np.abs(buried))
    assert np.all(np.abs(ground_side - raised) <= 5e-3 * np.abs(raised))


def load_example():
    spec = importlib.util.spec_from_file_location("buried_dipole_field",
                                                  os.path.join(ROOT, "examples", "buried_dipole_field.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_buried_dipole_example_agrees_with_empymod(tmp_path):
    pytest.importorskip("empymod")
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "buried_dipole_field.py"),
                          "--n", "40", "--out", ""], capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         env=CHILD_ENV)
    assert run.returncode == 0, run.stderr
    assert "agree within empymod's accuracy" in run.stdout


@pytest.mark.parametrize("wrong", ["no I4", "I5 for I3", "e^(-iwt) factor", "k_m for k_p"])
def test_buried_dipole_example_reports_a_wrong_relation(wrong, capsys):
    # The example's acceptance must stay tight enough to catch a relation that is plausibly wrong.
    pytest.importorskip("empymod")
    example = load_example()

    def field(k_p, k_m, omega, rho, height, depth, tol):
        r = ni.six_integrals(k_p, k_m, rho, np.full(rho.shape, height), np.full(rho.shape, -depth), tol=tol)
        front = -1j * omega * MU_0 / (4 * math.pi)
        return {"no I4": front * (k_p**2 * r[:, 1] - r[:, 3]),
                "I5 for I3": front * (k_p**2 * r[:, 1] - r[:, 5] - r[:, 4]),
                "e^(-iwt) factor": np.conj(front) * (k_p**2 * r[:, 1] - r[:, 3] - r[:, 4]),
                "k_m for k_p": front * (k_m**2 * r[:, 1] - r[:, 3] - r[:, 4])}[wrong]

    example.vertical_field = field
    assert example.main(["--n", "40", "--out", ""]) == 1
    assert "DISAGREE" in capsys.readouterr().err
