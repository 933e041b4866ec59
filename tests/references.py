"""Oracles shared by the tests and the accuracy benchmark: closed forms of homogeneous
space, the six kernels in NumPy and in mpmath, integrals along the real axis (mpmath, and a
composite Gauss rule in NumPy for large rho), the row-relative error measure, and the bit
pattern that bitwise comparisons use."""
from __future__ import annotations

import functools
import math

import mpmath
import numpy as np
import scipy.special


def bits(a):
    """The raw bytes of a complex128 array, so signed zeros compare, with every NaN made the
    same NaN: a NaN's sign follows the operand order the compiler picked, which differs
    between builds (the sanitizer build flips some)."""
    parts = np.asarray(a, dtype=np.complex128).view(np.float64).copy()
    parts[np.isnan(parts)] = np.nan
    return parts.tobytes()


def running_under_asan():
    """True in a process that has AddressSanitizer's runtime loaded (the sanitizer suite
    preloads it into the interpreter and every child inherits it)."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def row_relative_error(got, want):
    """Per row: largest component error over the row's largest modulus."""
    return np.max(np.abs(got - want), axis=1) / np.max(np.abs(want), axis=1)


def homogeneous_closed_form(k, rho, dz):
    """Homogeneous space (k_m = k_p = k), R = sqrt(rho^2 + dz^2), dz = z - zp:
    I0 = e^(-jkR)/R, I1 = I0/k^2, I2 = I3 = I5 = 0, I4 = -(1/k^2) d^2/d(dz)^2 [e^(-jkR)/R]."""
    R = np.hypot(rho, dz)
    e = np.exp(-1j * k * R)
    d1 = -e * (1j * k * R + 1) / R**2                        # d/dR of e^(-jkR)/R
    d2 = e * (2 + 2j * k * R - (k * R) ** 2) / R**3          # d^2/dR^2
    dzz = d2 * dz**2 / R**2 + d1 * rho**2 / R**3             # d^2/d(dz)^2 through R
    zero = np.zeros_like(R, dtype=complex)
    return np.stack([e / R, e / (k**2 * R), zero, zero, -dzz / k**2, zero], axis=1)


def vertical_wavenumber(lam, k):
    """g = sqrt(-j(lam - k)) sqrt(j(lam + k)), principal roots (time convention e^(+jwt))."""
    return np.sqrt(-1j * (lam - k)) * np.sqrt(1j * (lam + k))


def block_exponent(block, gp, gm, z, zp):
    """The kernels' exponent of a pair of heights: g_m zp - g_p z across the interface (z the air
    point's height), -g_p (z + zp) with both points in the air, g_m (z + zp) with both in the
    ground."""
    if block == "air":
        return -gp * (z + zp)
    if block == "ground":
        return gm * (z + zp)
    return gm * zp - gp * z


def six_kernels(k_p, k_m, z, zp, lam, root=vertical_wavenumber, block="cross"):
    """The six kernels at the points lam (last axis: the six), from their closed forms in NumPy:
    g = root(lam, k), T = 2 lam e^E (E of block_exponent), U = T/(k_m^2 g_p + k_p^2 g_m),
    then T/(g_p + g_m), U, (g_p - g_m) U and that times -g_p, -g_p g_m U, (g_p - g_m) U times g_m."""
    lam = np.asarray(lam, dtype=complex)
    gp = root(lam, k_p)
    gm = root(lam, k_m)
    t = 2 * lam * np.exp(block_exponent(block, gp, gm, z, zp))
    u = t / (k_m**2 * gp + k_p**2 * gm)
    d = (gp - gm) * u
    return np.stack([t / (gp + gm), u, d, -gp * d, -gp * gm * u, gm * d], axis=-1)


def real_axis_gauss(k_p, k_m, rho, z, zp, ng=20, root=vertical_wavenumber, block="cross", kernels=None, order=0):
    """The six integrals along the real lambda axis by a composite ng-point Gauss rule in
    double precision, for a lossy lower medium (Im k_m != 0: the integrand is regular on the
    axis) and a pair apart in height (it is cut where e^(-lambda s) < e^-45, s = |z| + |zp|);
    the kernels take their vertical wavenumbers from root and their exponent from block
    (six_kernels), or are kernels(lam) -> (len(lam), c) with the Bessel factor J_order(lam rho)
    left to this rule.

    Panels are at most pi/rho (half a J0 period) and 0.5 long, |Im k_m|/4 within four |Im k_m|
    of Re k_m, where g_m turns. The branch point lambda = k_p is a square-root singularity:
    on either side of it lambda = k_p -+ t^2 makes the integrand smooth in t. Agrees with the
    mpmath integral to about 1e-13 of a row and with itself at 32 points to about 1e-14 for
    z - zp >= 0.5 and rho up to 100; much closer pairs need far longer axes."""
    x, w = np.polynomial.legendre.leggauss(ng)
    step = min(np.pi / rho, 0.5) if rho > 0 else 0.5
    nodes, weights = [], []

    def panels(lo, hi, width, substitute=None):
        edges = np.linspace(lo, hi, max(1, int(np.ceil((hi - lo) / width))) + 1)
        half = np.diff(edges)[:, None] / 2
        t = (half * x + (edges[:-1, None] + half)).ravel()
        wt = (half * w).ravel()
        if substitute is None:
            nodes.append(t), weights.append(wt)
        else:  # lambda = k_p + substitute * t^2, d lambda = 2 |t| dt
            nodes.append(k_p + substitute * t * t), weights.append(2 * t * wt)

    side = 0.5 * k_p
    for sign in (-1.0, 1.0):
        panels(0.0, np.sqrt(side), step / 2, substitute=sign)
    panels(0.0, k_p - side, step)
    lo = max(k_p + side, k_m.real - 4 * abs(k_m.imag))
    hi = max(lo, k_m.real + 4 * abs(k_m.imag))
    end = max(hi, 45.0 / (abs(z) + abs(zp)) + 2 * abs(k_m))
    panels(k_p + side, lo, step)
    panels(lo, hi, min(step, abs(k_m.imag) / 4))
    panels(hi, end, step)
    lam, wt = np.concatenate(nodes), np.concatenate(weights)
    values = six_kernels(k_p, k_m, z, zp, lam, root, block) if kernels is None else kernels(lam)
    bessel = scipy.special.j0(lam * rho) if order == 0 else scipy.special.jv(order, lam * rho)
    return wt @ (values * bessel[:, None])


def mp_vertical_wavenumber(lam, k):
    """g = sqrt(-j(lam - k)) sqrt(j(lam + k)) in mpmath, principal roots."""
    j = mpmath.mpc(0, 1)
    return mpmath.sqrt(-j * (lam - k)) * mpmath.sqrt(j * (lam + k))


def mp_six_kernels(k_p, k_m, rho, z, zp, block="cross"):
    """lam -> the six J0-weighted kernels at lam in mpmath, at the working precision in force
    when the parameters are converted (call it inside the same mpmath.workdps)."""
    kp, km = mpmath.mpf(k_p), mpmath.mpc(k_m)
    rr, zz, zzp = mpmath.mpf(rho), mpmath.mpf(z), mpmath.mpf(zp)
    cache = {}

    def kernels(lam):
        if lam not in cache:
            gp, gm = mp_vertical_wavenumber(lam, kp), mp_vertical_wavenumber(lam, km)
            t = 2 * mpmath.exp(block_exponent(block, gp, gm, zz, zzp)) * lam * mpmath.besselj(0, lam * rr)
            u = t / (km**2 * gp + kp**2 * gm)
            d = (gp - gm) * u
            cache[lam] = (t / (gp + gm), u, d, -gp * d, -gp * gm * u, gm * d)
        return cache[lam]

    return kernels


def real_axis_reference(k_p, k_m, rho, z, zp, breaks, dps=20, block="cross"):
    """The six integrals by mpmath along the real lambda axis (valid for Im k_m < 0, where
    the integrand is regular there), cut at `breaks`, whose last entry ends the integral;
    the exponent of block (block_exponent)."""
    with mpmath.workdps(dps):
        kernels = mp_six_kernels(k_p, k_m, rho, z, zp, block)
        return np.array([complex(mpmath.quad(lambda x, c=c: kernels(x)[c], breaks)) for c in range(6)])


@functools.lru_cache(maxsize=None)
def apart_pair_reference(k_p, k_m, rho, z, zp, dps=30):
    """The six integrals of one pair apart in height (z - zp = s of order 0.1 .. 1, rho up to
    a few s) by mpmath along the real axis, to about 1e-16 of each component: breaks at the
    branch points, at a few |k_m| and every 0.5 out to e^-60, where it ends. At 30 digits the
    plain g_p - g_m keeps about 1e-30 lambda^2/|k_m^2 - k_p^2| of itself: 1e-21 at
    lambda = 1/s on a near-matched ground (|k_m^2 - k_p^2| = 2e-7)."""
    s, km = z - zp, abs(k_m)
    ends = sorted({0.0, k_p, abs(k_m.real), km, 0.5 * km, 2 * km, 4 * km, *np.arange(0.5, 60 / s, 0.5)})
    return real_axis_reference(k_p, k_m, rho, z, zp, [e for e in ends if e <= 60 / s] + [70 / s], dps=dps)


# Grounds where g_p and g_m are close (I2, I3 and I5 far below I0): sea water (eps_r 80,
# 4 S/m) and soil (eps_r 10, 0.01 S/m) at 50 Hz, (k_p, k_m) in 1/m, and a near-matched ground;
# and two pairs 0.5 apart (rho, z, zp) whose integrals apart_pair_reference reaches.
CLOSE_GROUNDS = {"sea water, 50 Hz": (1.047922510975841e-06, 0.028099259713427853 - 0.028099258150195754j),
                 "soil 0.01 S/m, 50 Hz": (1.047922510975841e-06, 0.001404964900632074 - 0.001404960992551823j),
                 "near-matched": (1.0, 1.0000001 - 1e-9j)}
CLOSE_PAIRS = (np.array([0.0, 0.5]), np.array([0.1, 0.2]), np.array([-0.4, -0.3]))


def close_pairs_reference(k_p, k_m):
    """apart_pair_reference of each of CLOSE_PAIRS -> (2, 6)."""
    return np.array([apart_pair_reference(k_p, complex(k_m), *map(float, pair)) for pair in zip(*CLOSE_PAIRS)])


# A deep lossy pair whose decay clamp would start the rays at L = 4.5 <= Re k_m = 5, so that
# the second-kind ray would cross the cut hanging down from k_m (row off by ~1e11). With
# zp = -20 the integrand is below e^-100 by lambda = 8, so [0, 8] suffices. Breaks at the
# upper branch point 1, through the J0/exponential oscillation below Re k_m (about 16 turns)
# and finely around Re k_m = 5, where g_m turns within |Im k_m| = 0.05.
DEEP_LOSSY = dict(k_p=1.0, k_m=5 - 0.05j, rho=0.5, z=0.0, zp=-20.0)
DEEP_LOSSY_BREAKS = ([0.0, 0.5, 1.0] + list(np.arange(1.25, 4.8, 0.25)) + list(np.arange(4.8, 5.2001, 0.05))
                     + [5.5, 6.0, 7.0, 8.0])


def python_thread_runs_during(make_call, seconds=0.3):
    """True when another Python thread got to run in the middle third of a call: with the
    interpreter lock held for the whole call it could only run at its edges. make_call(k)
    gives a call of about k times the work of make_call(1); k grows until a call lasts
    `seconds`, so that the middle third is long next to a sleeping thread's wake-up on any
    machine; three such calls with no tick in their middle are False."""
    import threading
    import time

    k, long_calls = 1, 0
    while True:
        call = make_call(k)
        stamps, stop = [], threading.Event()

        def ticker():
            while not stop.is_set():
                stamps.append(time.perf_counter())
                time.sleep(0.001)

        worker = threading.Thread(target=ticker)
        worker.start()
        try:
            t0 = time.perf_counter()
            call()
            t1 = time.perf_counter()
        finally:
            stop.set()
            worker.join()
        third = (t1 - t0) / 3
        if any(t0 + third < s < t1 - third for s in stamps):
            return True
        if t1 - t0 >= seconds:
            long_calls += 1  # on a loaded machine the ticker may miss one long call's middle
            if long_calls == 3:
                return False
            continue
        k *= max(2, math.ceil(2 * seconds / max(t1 - t0, 1e-6)))


# A columns rule far finer than any the front door picks (16 Gauss points, 2^4 sub-panels,
# short straight runs, a raised arch): 1e-13 or better against the adaptive path at rtol 1e-12,
# the closed forms and a second fine rule on the measured grounds (benchmarks/error_model.py).
def fine_columns_reference(k_p, k_m, rho, z, zp, ng=16, p=4, detour=3.0, lam_mult=3.0):
    """Rows of arbitrary pairs in input order, each pair alone in its column, on a fine rule."""
    import _near_interface_accel as nia

    rho, z, zp = (np.atleast_1d(np.asarray(a, dtype=np.float64)) for a in (rho, z, zp))
    gx, gw = np.polynomial.legendre.leggauss(ng)
    offsets = np.arange(rho.size + 1, dtype=np.int64)
    return nia.near_interface_six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, 0, gx, gw)


def numpy_grid_rows(k_p, k_m, rho, z_offsets, z, zp_offsets, zp, lam_mult, p, detour, n_threads, gx, gw):
    """The product entry's contract in NumPy: per column the columns path's rule for the grid's
    closest pair (from the test kit), its factors A[z, n] = e^(-g_p,n z) and
    B_c[n, zp] = fac_c[n] e^(g_m,n zp), and the rows A @ B_c of every (z, zp), row-major."""
    import _nia_testkit as tk

    out = []
    for c in range(len(rho)):
        zs, zps = z[z_offsets[c]:z_offsets[c + 1]], zp[zp_offsets[c]:zp_offsets[c + 1]]
        s = tk.column_scratch(float(rho[c]), k_p, k_m, float(zs[0] - zps[-1]), lam_mult, p, detour, gx, gw)
        a = np.exp(-np.outer(zs, s["gp"]))
        e = np.exp(np.outer(s["gm"], zps))
        rows = np.stack([a @ (s["fac"][k][:, None] * e) for k in range(6)], axis=-1)
        out.append(rows.reshape(-1, 6))
    return np.concatenate(out) if out else np.zeros((0, 6), dtype=np.complex128)


# Fills in the corners of the front door's domain (units where k_p = 1; generators take a
# NumPy Generator, k_m, a pair count and the largest k_max*rho), for the bound's tests and
# benchmarks/bound_corners.py: (family, ground, k_m, generator).
def _log_or_zero(r, n, lo, hi, zero):
    return np.where(r.random(n) < zero, 0.0, 10 ** r.uniform(np.log10(lo), np.log10(hi), n))


def _near_axis(r, k_m, n, reach):
    """rho 1e-9 .. 1e-3, z and |zp| 0 .. 1e-3 (log-uniform, a third exactly 0)."""
    return 10 ** r.uniform(-9, -3, n), _log_or_zero(r, n, 1e-9, 1e-3, 0.3), -_log_or_zero(r, n, 1e-9, 1e-3, 0.3)


def _interface(r, k_m, n, reach):
    """k_max rho 1e-3 .. reach, z and |zp| on the interface or 1e-6 .. 1e-3 / k_max off it."""
    k_max = max(abs(k_m), 1.0)
    return (10 ** r.uniform(-3, np.log10(reach), n) / k_max, _log_or_zero(r, n, 1e-6, 1e-3, 0.5) / k_max,
            -_log_or_zero(r, n, 1e-6, 1e-3, 0.5) / k_max)


def _spread(r, k_m, n, reach):
    """k_max rho 1e-3 .. reach, k_max z and k_max |zp| 0 .. 10 (for the ends of |k_m|/k_p)."""
    k_max = max(abs(k_m), 1.0)
    return (10 ** r.uniform(-3, np.log10(reach), n) / k_max, _log_or_zero(r, n, 1e-6, 10, 0.3) / k_max,
            -_log_or_zero(r, n, 1e-6, 10, 0.3) / k_max)


_CORNER_GROUNDS = {"matched": 1.0 + 0j, "near-matched": 1.0000001 - 1e-9j, "average": np.sqrt(15 * (1 - 0.6j)),
                   "sea water, 10 Hz": 8.5e4 * np.exp(-0.25j * np.pi)}
CORNER_FAMILIES = ([("near axis", g, k, _near_axis) for g, k in _CORNER_GROUNDS.items()]
                   + [("interface", g, k, _interface) for g, k in _CORNER_GROUNDS.items()]
                   + [("spread", "|k_m|/k_p = 1e5", 1e5 * np.exp(-0.25j * np.pi), _spread),
                      ("spread", "nearly lossless", np.sqrt(10 * (1 - 1e-4j)), _spread)])


def _zero_safe_error(got, want):
    """row_relative_error, with rows that underflow to zero in both (deep in sea water) exact."""
    with np.errstate(divide="ignore", invalid="ignore"):
        err = row_relative_error(got, want)
    return np.where(np.all(got == want, axis=1), 0.0, np.where(np.isnan(err), np.inf, err))


def corner_references(k_m, rho, z, zp):
    """Truth rows for fills with k_p = 1 (a fine rule: 16 points on 2^4 sub-panels, 2^5 beyond
    k_max rho = 300) and, per row, their agreement with a second fine rule (20 points, detour
    1, lam_mult 1.5) and with the adaptive path at rtol 1e-12 (where its work cap allows)."""
    import _near_interface_accel as nia

    far = max(abs(k_m), 1.0) * rho > 300
    want = np.empty((rho.size, 6), dtype=complex)
    agree = np.zeros(rho.size)
    for sel, p in ((~far, 4), (far, 5)):
        if sel.any():
            a = fine_columns_reference(1.0, k_m, rho[sel], z[sel], zp[sel], p=p)
            b = fine_columns_reference(1.0, k_m, rho[sel], z[sel], zp[sel], ng=20, p=p, detour=1.0, lam_mult=1.5)
            want[sel], agree[sel] = a, _zero_safe_error(b, a)
    gx, gw = np.polynomial.legendre.leggauss(8)
    try:
        adaptive = nia.near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-12, 40.0, 40, 0.1, gx, gw)
        agree = np.maximum(agree, _zero_safe_error(adaptive, want))
    except ValueError:  # its work cap, far out
        pass
    return want, agree
