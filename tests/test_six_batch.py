"""near_interface_six_batch: contour choice, argument checks, ray budget, threads (the physics
both entry points share is in test_six_paths.py)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _near_interface_accel as nia
import _nia_testkit as tk

GX, GW = np.polynomial.legendre.leggauss(8)
DEPTH = 30
# A lossy lower medium (Im k_m < 0 under the e^(+jwt) time convention).
BASE = dict(k_p=1.0, k_m=2 - 0.5j, rho=[0.3], z=[0.5], zp=[-0.5], rtol=1e-10, lam_mult=40.0, depth=DEPTH,
            detour=0.1, gx=GX, gw=GW)
ARG_ORDER = list(BASE)


def six_batch(**overrides):
    args = {**BASE, **overrides}
    return nia.near_interface_six_batch(*(args[name] for name in ARG_ORDER))


def test_minus_zero_rho_takes_the_single_ray():
    got = six_batch(rho=[0.0, -0.0], z=[0.5, 0.5], zp=[-0.5, -0.5])
    assert got[0].tobytes() == got[1].tobytes() and np.all(np.isfinite(got))


@pytest.mark.parametrize("k_p, k_m", [(np.nan, 2 + 0.5j), (1.0, complex(np.nan, 0.5)), (1.0, complex(2.0, np.nan))])
def test_nan_wavenumbers_give_nan_rows(k_p, k_m):
    got = six_batch(k_p=k_p, k_m=k_m, rho=[0.3, 0.0], z=[0.5, 0.5], zp=[-0.5, -0.5])
    assert got.shape == (2, 6) and np.all(np.isnan(got))


# ---------------------------------------------------------------------------------------------
# Argument checks: first failing check wins, in the order dimensions, lengths, Gauss rule,
# triples in index order (z, zp, then R), then the ray-start settings.

RTOL_MSG = "rtol must be finite and > 0"
LAM_MSG = "lam_mult must be finite and > 1"
KMAX_MSG = "need max(|k_m|, k_p) > 0"
KP_MSG = "k_p must be > 0 and not subnormal"
KM_MSG = "k_m must have Re k_m >= 0"
REJECTED = [
    ("rho 2-D", dict(rho=[[0.3]]), "array has incorrect number of dimensions: 2; expected 1"),
    ("rho before z", dict(rho=[[0.3]], z=[[[0.5]]]), "array has incorrect number of dimensions: 2; expected 1"),
    ("z before zp", dict(z=[[[0.5]]], zp=[[-0.5]]), "array has incorrect number of dimensions: 3; expected 1"),
    ("lengths before Gauss", dict(rho=[1.0, 1, 1], z=[1.0, 1, 1], zp=[-1.0, -1], gx=[]),
     "rho, z and zp must have the same length"),
    ("gx gw lengths", dict(gx=GX[:4], gw=np.ones(5)), "bad Gauss rule"),
    ("gx 2-D", dict(gx=GX[None, :]), "bad Gauss rule"),
    ("empty rule, n = 0", dict(rho=[], z=[], zp=[], gx=[], gw=[]), "bad Gauss rule"),
    ("Gauss before triples", dict(z=[-1.0], gx=GX[:4]), "bad Gauss rule"),
    ("node just past 1", dict(gx=np.r_[GX[:-1], 1.0 + 2.0**-52]), "bad Gauss rule"),
    ("NaN node", dict(gx=np.r_[GX[:-1], np.nan]), "bad Gauss rule"),
    ("zero weights", dict(gw=0 * GW), "bad Gauss rule"),
    ("doubled weights", dict(gw=2 * GW), "bad Gauss rule"),
    ("weights off by 1e-11", dict(gw=np.r_[GW[:-1], GW[-1] + 1e-11]), "bad Gauss rule"),
    ("sum within 1e-12 of 2, not exact", dict(gw=np.r_[GW[:-1], GW[-1] + 5e-13]), "bad Gauss rule"),
    ("NaN weight", dict(gw=np.r_[GW[:-1], np.nan]), "bad Gauss rule"),
    ("rule contents before triples", dict(z=[-1.0], gw=2 * GW), "bad Gauss rule"),
    ("z < 0", dict(z=[-1.0]), "need z >= 0 >= zp"),
    ("z NaN", dict(z=[np.nan]), "need z >= 0 >= zp"),
    ("zp > 0", dict(zp=[0.5]), "need z >= 0 >= zp"),
    ("zp NaN", dict(zp=[np.nan]), "need z >= 0 >= zp"),
    ("rho < 0", dict(rho=[-1.0]), "need R > 0"),
    ("R = 0", dict(rho=[0.0], z=[0.0], zp=[0.0]), "need R > 0"),
    ("z before rho in a triple", dict(rho=[-1.0], z=[-1.0]), "need z >= 0 >= zp"),
    ("triples in index order", dict(rho=[-1.0, 0.3], z=[0.5, -1.0], zp=[-0.5, -0.5]), "need R > 0"),
    ("rtol 0", dict(rtol=0.0), RTOL_MSG),
    ("rtol < 0", dict(rtol=-1e-10), RTOL_MSG),
    ("rtol NaN", dict(rtol=np.nan), RTOL_MSG),
    ("rtol inf", dict(rtol=np.inf), RTOL_MSG),
    ("triples before rtol", dict(z=[-1.0], rtol=0.0), "need z >= 0 >= zp"),
    ("rtol before lam_mult", dict(rtol=0.0, lam_mult=0.0), RTOL_MSG),
    ("lam_mult 1", dict(lam_mult=1.0), LAM_MSG),
    ("lam_mult 0.9", dict(lam_mult=0.9), LAM_MSG),
    ("lam_mult 0", dict(lam_mult=0.0), LAM_MSG),
    ("lam_mult < 0", dict(lam_mult=-40.0), LAM_MSG),
    ("lam_mult inf", dict(lam_mult=np.inf), LAM_MSG),
    ("lam_mult NaN", dict(lam_mult=np.nan), LAM_MSG),
    ("zero wavenumbers", dict(k_p=0.0, k_m=0j), KMAX_MSG),
    ("negative k_p", dict(k_p=-1.0, k_m=0j), KMAX_MSG),
    ("negative k_p, lossy k_m", dict(k_p=-1.0), KP_MSG),
    ("k_p 0", dict(k_p=0.0), KP_MSG),
    ("subnormal k_p", dict(k_p=5e-324), KP_MSG),
    ("largest subnormal k_p", dict(k_p=2.225073858507201e-308), KP_MSG),
    ("Re k_m < 0", dict(k_m=-2 - 0.5j), KM_MSG),
    ("k_p before k_m", dict(k_p=0.0, k_m=-2 - 0.5j), KP_MSG),
    ("triples before settings", dict(z=[-1.0], lam_mult=0.0, k_p=0.0, k_m=0j), "need z >= 0 >= zp"),
    ("lam_mult before wavenumbers", dict(lam_mult=0.0, k_p=0.0, k_m=0j), LAM_MSG),
]


@pytest.mark.parametrize("overrides, message", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejected_arguments(overrides, message):
    with pytest.raises(ValueError) as info:
        six_batch(**overrides)
    assert str(info.value) == message


ACCEPTED = [
    ("n = 0", dict(rho=[], z=[], zp=[]), (0, 6)),
    ("rho = 0 just below", dict(rho=[0.0], z=[0.0], zp=[-0.1]), (1, 6)),
    ("z = -0.0", dict(z=[-0.0]), (1, 6)),
    ("int32 arrays", dict(rho=np.array([1, 2], np.int32), z=np.array([1, 0], np.int32), zp=np.array([0, -1])), (2, 6)),
    ("lam_mult below 1.1, tail backwards", dict(lam_mult=1.05, z=[0.0], zp=[0.0]), (1, 6)),
    ("smallest normal k_p", dict(k_p=2.2250738585072014e-308), (1, 6)),
    ("k_m = 0", dict(k_m=0j), (1, 6)),
    ("Re k_m = -0.0", dict(k_m=complex(-0.0, -0.5)), (1, 6)),
    ("one-point rule", dict(gx=[0.0], gw=[2.0], rtol=1e-3, depth=8), (1, 6)),
]


@pytest.mark.parametrize("overrides, shape", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_arguments(overrides, shape):
    got = six_batch(**overrides)
    assert got.shape == shape and got.dtype == np.complex128 and got.flags.c_contiguous and got.flags.owndata


TYPE_ERRORS = [
    ("float depth", lambda: six_batch(depth=30.0)),
    ("None k_p", lambda: six_batch(k_p=None)),
    ("missing gw", lambda: nia.near_interface_six_batch(*(BASE[n] for n in ARG_ORDER[:-1]))),
    ("extra argument", lambda: nia.near_interface_six_batch(*(BASE[n] for n in ARG_ORDER), 1)),
]


@pytest.mark.parametrize("call", [c[1] for c in TYPE_ERRORS], ids=[c[0] for c in TYPE_ERRORS])
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------------------------------------
# Ray budget: the single upward ray of a pair 1e-300 apart does not decay within its 90
# doubling panels (e^(-lambda*1e-300) stays 1), so it never goes quiet (depth 0 keeps that
# quick). A pair 1e6 deep has rays that are exactly zero, quiet at once.

DEEP = (0.0, 0.0, -1e6)
FLAT = (0.0, 0.0, -1e-300)
BUDGET = [
    ("single upward ray", [FLAT], True),
    ("one failing triple among good ones", [DEEP, FLAT, DEEP], True),
    ("zero rays are quiet", [DEEP, (0.3, 0.0, -1e6)], False),
]


@pytest.mark.parametrize("triples, fails", [c[1:] for c in BUDGET], ids=[c[0] for c in BUDGET])
def test_ray_budget(triples, fails):
    rho, z, zp = (list(c) for c in zip(*triples))
    if fails:
        with pytest.raises(RuntimeError, match="^rotated tail did not go quiet inside the panel budget$"):
            six_batch(rho=rho, z=z, zp=zp, depth=0)
    else:
        assert np.all(np.isfinite(six_batch(rho=rho, z=z, zp=zp, depth=0)))


# ---------------------------------------------------------------------------------------------
# Work limit: a pair whose adaptive work passes 20 times its a-priori estimate (with the floor
# rule's share) is stopped, and the call raises ValueError naming the first such pair, whichever
# thread met it. The 1-point rule at rtol 1e-10 bisects each piece towards a million segments;
# stopped, the call takes about a second. DEEP's integrand is zero, which any rule meets at once.

def limit_message(pair):
    return rf"^pair {pair}: the adaptive work passed its limit of \S+ integrand evaluations"


def test_runaway_pair_is_stopped_and_named():
    with pytest.raises(ValueError, match=limit_message(1)):
        six_batch(rho=[0.0, 1.0, 5.0], z=[0.0, 0.5, 0.1], zp=[-1e6, -0.5, -0.1], depth=20, gx=[0.0], gw=[2.0])


def test_work_limit_leaves_rows_alone_and_names_the_first_pair_past_it():
    # about 5e3 evaluations for the near pairs, 1.5e5 for the far ones at rho = 50
    args = (1.0, 2 - 0.5j, [0.3, 50.0, 0.0, 50.0], [0.5, 0.1, 0.01, 0.2], [-0.5, -0.1, -0.02, -0.1], 1e-13, 40.0,
            DEPTH, 0.1, GX, GW)
    assert tk.six_batch_run(*args, work_multiple=np.inf).tobytes() == nia.near_interface_six_batch(*args).tobytes()
    # No multiple leaves the allowance of 1e5 evaluations alone.
    with pytest.raises(ValueError, match=limit_message(1)):
        tk.six_batch_run(*args, work_multiple=0.0)


# ---------------------------------------------------------------------------------------------
# Threads.

def varied_triples(n, seed=7):
    rng = np.random.default_rng(seed)
    rho = np.where(rng.random(n) < 0.2, 0.0, rng.uniform(0.0, 5.0, n))
    return rho, rng.uniform(0.0, 2.0, n), -rng.uniform(0.01, 3.0, n)


# Runs in a fresh interpreter, whose OpenMP runtime reads OMP_NUM_THREADS at start-up.
THREADED_RUN = """
import sys
import numpy as np
import _near_interface_accel as nia
rng = np.random.default_rng(7)
n = 64
rho = np.where(rng.random(n) < 0.2, 0.0, rng.uniform(0.0, 5.0, n))
z, zp = rng.uniform(0.0, 2.0, n), -rng.uniform(0.01, 3.0, n)
gx, gw = np.polynomial.legendre.leggauss(8)
np.save(sys.argv[1], nia.near_interface_six_batch(1.0, 2 - 0.5j, rho, z, zp, 1e-8, 40.0, 30, 0.1, gx, gw))
"""


def test_result_is_bitwise_independent_of_thread_count(tmp_path):
    results = []
    for n_threads in (1, 2):
        out = tmp_path / f"threads{n_threads}.npy"
        env = {**os.environ, "OMP_NUM_THREADS": str(n_threads)}
        subprocess.run([sys.executable, "-c", THREADED_RUN, str(out)], env=env, check=True)
        results.append(np.load(out).tobytes())
    rho, z, zp = varied_triples(64)
    here = six_batch(k_m=2 - 0.5j, rho=rho, z=z, zp=zp, rtol=1e-8)
    assert results[0] == results[1] == here.tobytes()
