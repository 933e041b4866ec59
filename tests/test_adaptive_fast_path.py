"""Work the adaptive path leaves out must not change a bit: J0 without its J1 twin, and
the segment and ray tests decided from squared moduli where those settle them."""

import numpy as np
import pytest

import _nia_testkit as tk
from references import bits


def bessel_arguments():
    """Every method region, its boundaries, both half-planes, the real axis with either zero,
    huge imaginary parts and NaN."""
    rng = np.random.default_rng(5)
    mod = np.r_[0.0, 1e-7, 1e-6, np.sqrt(1e-12), 0.5, 7.999, 8.0, 8.001, 24.99, 25.0, 25.01, 60.0, 400.0,
                np.exp(rng.uniform(-8, 7, 400))]
    ang = rng.uniform(-np.pi, np.pi, mod.size)
    z = mod * np.exp(1j * ang)
    real = np.r_[mod, -mod]
    special = [complex(x, s) for x in (3.0, -3.0, 30.0, 0.0) for s in (0.0, -0.0)]
    special += [complex(1.0, 720.0), complex(30.0, -800.0), complex(np.nan, 1.0), complex(2.0, np.nan)]
    return np.r_[z, real + 0j, real - 0j * 1, np.array(special)]


def test_j0_alone_is_the_first_output_of_j0_j1x():
    z = bessel_arguments()
    j0, _ = tk.bessel_j0_j1x(z)
    assert bits(tk.bessel_j0(z)) == bits(j0)


# Six-vectors for the segment test E <= rtol * max(scale, M, 1e-300) and the ray's quiet
# test, placed at the decision line and around the ranges where the squared moduli stop
# tracking hypot (tiny, huge, non-finite parts). Each is decided by hypot and by the
# shortcut; the two must agree.
def near_line_cases():
    rng = np.random.default_rng(9)
    cases = []
    for scale_exp in (-320, -200, -150, 0, 150, 200, 300):
        r = (rng.normal(size=6) + 1j * rng.normal(size=6)) * 10.0**scale_exp
        m = np.max(np.abs(r))  # hypot, as the path's moduli
        for rtol in (1e-6, 1e-10, 0.0, -1.0, np.inf, np.nan):
            thr = rtol * m if np.isfinite(rtol) and rtol > 0 else 1e-3 * m
            for f in (1 - 1e-15, 1 - 4e-16, 1.0, 1 + 2e-16, 1 + 1e-15, 0.5, 2.0):
                d = np.zeros(6, dtype=complex)
                # f = 1: a real difference exactly on the line (equality passes)
                d[rng.integers(6)] = thr if f == 1.0 else thr * f * np.exp(1j * rng.uniform(0, 2 * np.pi))
                cases.append((r, d, rtol))
    for bad in (np.inf, -np.inf, np.nan, 1e300, 5e-324):
        r = rng.normal(size=6) + 1j * rng.normal(size=6)
        small = r * 1e-7
        r[2] = small[2] = complex(bad, 1.0)
        cases += [(r, small, 1e-6), (small, r, 1e-6)]
    cases.append((np.zeros(6, dtype=complex), np.zeros(6, dtype=complex), 1e-6))
    return cases


NEAR_LINE = near_line_cases()


@pytest.mark.parametrize("scale", [0.0, 1e-3, np.nan])
def test_size_tests_agree_with_hypot(scale):
    for r, d, rtol in NEAR_LINE:
        fast, exact = tk.size_tests(r, d, rtol, scale)
        assert fast == exact, (r, d, rtol)
