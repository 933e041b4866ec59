"""An rtol below what double precision resolves ends at the rounding floor instead of
bisecting every segment down to the depth budget; calls that stay above the floor run
exactly as before."""

import struct
import subprocess
import sys

import numpy as np
import pytest

import _nia_testkit as tk

NG = 4
GX, GW = np.polynomial.legendre.leggauss(NG)
EXACT = (np.exp(1j) - 1) / 1j  # integral of e^(ix) over [0, 1]


def noisy(x, level=1e-13):
    """e^(ix) with a fixed pseudo-random relative error of up to `level`, as rounding
    puts into an integrand evaluated in floating point."""
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    wobble = ((bits * 0x9E3779B97F4A7C15) % (1 << 64)) / float(1 << 63) - 1.0
    return [np.exp(1j * x) * (1.0 + level * wobble)] * 6


def full_tree(depth):
    # every segment splits down to depth 0
    return NG * (2 ** (depth + 2) - 1)


# (rtol, depth, most evaluations): below the noise (1e-13) and with a deep budget, the
# old rule would evaluate the full tree, 4 * 2^42 points at depth 40.
FLOOR_CASES = [
    pytest.param(1e-15, 40, 200_000, id="rtol below the noise, depth 40"),
    pytest.param(0.0, 60, 200_000, id="rtol 0, depth 60"),
    pytest.param(1e-300, 2**31 - 1, 200_000, id="rtol 1e-300, unlimited depth"),
]


@pytest.mark.parametrize("rtol, depth, most", FLOOR_CASES)
def test_noise_bound_segment_stops_at_the_floor(rtol, depth, most):
    out, count = tk.adaptive_segment(noisy, 0.0, 1.0, rtol, depth, GX, GW)
    assert count <= most
    # the six components are one value; the floor keeps it to the noise level
    assert np.max(np.abs(np.array(out) - EXACT)) <= 1e-11 * abs(EXACT)


def test_shallow_budget_runs_the_full_tree():
    # a budget below the floor rule's least depth costs at most its full tree, as before
    _, count = tk.adaptive_segment(noisy, 0.0, 1.0, 1e-15, 10, GX, GW)
    assert count == full_tree(10)


def test_resolved_segment_is_untouched_by_the_floor():
    # above the noise the segment converges by its test alone: same points and value
    # with any depth budget at or past the one it needs
    runs = [tk.adaptive_segment(noisy, 0.0, 1.0, 1e-9, depth, GX, GW) for depth in (20, 40, 2**31 - 1)]
    assert len({(tuple(out), count) for out, count in runs}) == 1


# The triple of the report (lossy ground, rho = 20 just below the interface, lam_mult 60,
# depth 50) and two ordinary pairs, at tolerances below their floor. Before, rtol 1e-13 on
# the first did not end within 300 s. Each call runs in a child with a timeout that only
# a hang exceeds; its rows must agree with rtol 1e-12.
FLOOR_RUN = r"""
import sys
import numpy as np
import _near_interface_accel as nia
gx, gw = np.polynomial.legendre.leggauss(8)
k_m, lam_mult, rho, z, zp, rtol = complex(sys.argv[1]), float(sys.argv[2]), *map(float, sys.argv[3:7])
args = (np.array([rho]), np.array([z]), np.array([zp]))
got = nia.near_interface_six_batch(1.0, k_m, *args, rtol, lam_mult, 50, 0.1, gx, gw)[0]
ref = nia.near_interface_six_batch(1.0, k_m, *args, 1e-12, lam_mult, 50, 0.1, gx, gw)[0]
print(np.max(np.abs(got - ref)) / np.max(np.abs(ref)))
"""

TRIPLE_CASES = [
    ("3.1655-0.142j", 60.0, 20.0, 0.0, -0.02, 1e-13),
    ("3.1655-0.142j", 60.0, 20.0, 0.0, -0.02, 1e-16),
    ("4.03-1.12j", 40.0, 0.3, 0.5, -0.5, 1e-16),
    ("4.03-1.12j", 40.0, 2.0, 0.1, -0.1, 1e-16),
]


@pytest.mark.parametrize("case", TRIPLE_CASES, ids=[f"rho {c[2]:g}, rtol {c[5]:g}" for c in TRIPLE_CASES])
def test_triple_below_its_floor_ends(case):
    child = subprocess.run([sys.executable, "-c", FLOOR_RUN, *map(str, case)], capture_output=True, text=True,
                           timeout=240)
    assert child.returncode == 0, child.stderr
    # the rtol 1e-12 row is itself good to a few 1e-12 of the row
    assert float(child.stdout) <= 1e-10
