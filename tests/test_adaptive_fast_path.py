"""Work the adaptive path leaves out must not change a bit: J0 without its J1 twin."""

import numpy as np
import pytest

import _nia_testkit as tk


def bits(a):
    return np.asarray(a, dtype=complex).tobytes()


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
