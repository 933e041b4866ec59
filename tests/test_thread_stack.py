"""Worker threads with the smallest stack GCC's OpenMP runtime accepts (OMP_STACKSIZE=16K)
run both entry points at deep refinement and give the rows of ordinary stacks. Under
AddressSanitizer, whose red zones widen every frame, the workers get 64K (about 24K is
the least that works there)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _near_interface_accel as nia
from references import running_under_asan

GX, GW = np.polynomial.legendre.leggauss(8)
K_M = 3.1655 - 0.142j


def batch_call():
    # rtol 1e-13 at depth 50 takes the triples to the bottom of their budget: with the
    # recursion of before, each level a frame of about 1 KiB
    rng = np.random.default_rng(3)
    rho = np.r_[20.0, 0.0, rng.uniform(0.0, 3.0, 10)]
    z = np.r_[0.0, 0.5, rng.uniform(0.0, 1.0, 10)]
    zp = np.r_[-0.02, -0.5, -rng.uniform(0.0, 1.0, 10)]
    return nia.near_interface_six_batch(1.0, K_M, rho, z, zp, 1e-13, 60.0, 50, 0.1, GX, GW)


def columns_call():
    # a fill: the widest member loop runs on both threads
    rho = np.geomspace(0.02, 8.0, 8)
    h = np.linspace(0.0625, 2.0, 8)
    z, zp = (np.tile(a.ravel(), rho.size) for a in np.meshgrid(h, -h, indexing="ij"))
    offsets = np.arange(rho.size + 1) * h.size**2
    return nia.near_interface_six_columns(1.0, K_M, rho, offsets, z, zp, 40.0, 3, 1.0, 2, GX, GW)


CALLS = {"batch": batch_call, "columns": columns_call}

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import test_thread_stack as t
sys.stdout.buffer.write(t.CALLS[sys.argv[2]]().tobytes())
"""


@pytest.mark.parametrize("entry", sorted(CALLS))
def test_smallest_worker_stack(entry):
    env = dict(os.environ, OMP_STACKSIZE="64K" if running_under_asan() else "16K", OMP_NUM_THREADS="2")
    child = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__), entry], env=env,
                           capture_output=True, timeout=600)
    assert child.returncode == 0, child.stderr.decode()
    assert child.stdout == CALLS[entry]().tobytes()
