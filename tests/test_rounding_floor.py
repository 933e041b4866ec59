"""An rtol below what double precision resolves ends at the rounding floor instead of
bisecting every segment down to the depth budget (benchmarks/bitwise_check.py shows that
calls above the floor keep their bits)."""

import subprocess
import sys

import pytest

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
