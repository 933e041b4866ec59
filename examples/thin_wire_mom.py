"""A small thin-wire method-of-moments solver for wires in the air, in the ground or both.

Setting: air above z >= 0, ground below, e^(+jwt), mu_0 everywhere. Wires are straight
perfectly conducting segments of radius a. In free space they may lie anywhere; with a
ground each is horizontal or vertical and none crosses z = 0 (a wire through the
interface has a node on it).

Method (Galerkin, mixed potentials). The current is a sum of triangle functions f_n, each
made of two halves on adjacent segments (f rises from 0 to 1 along the first, falls back to
0 along the second), or one half at a wire's end where a current is injected. Testing the
field on the wire with the same functions and moving the scalar potential's gradient onto
the testing function gives

    Z_mn = (j*w*mu_0/4pi) * sum over halves p of m, q of n of
           [ int_p f_p t_p . a_q  -  int_p (df_p/dl) psi_q ],

with a_q the vector potential of half q (A = mu_0/4pi * a) and psi_q = div(a_q)/k_o^2 the
scalar potential it makes in the observation medium o (continuous across the interface,
so a test function on both sides needs no term of its own at z = 0). The source's
derivatives are moved onto the source half as well, so only potentials of point pairs
are needed:

- same medium s (wavenumber k): with G = e^(-jkR)/R and the reflected potentials of the
  package (hx, hz = I2, vz, phi; the direct G is added here),
    horizontal source:  a.t_p = (t_p.t_q) int f (G + hx) + t_pz [int f' I2 - [f I2]]
                        psi   = (1/k^2) [int f' (G + phi) - [f (G + phi)]]
    vertical source:    a.t_p = t_pz s_q int f (G + vz)          (s_q = t_qz = +-1)
                        psi   = (1/k^2) [int f' (G - vz) + [f (vz - G)]]
- across the interface (the package's transmitted potentials; I1 = vz/k_o^2):
    horizontal source:  a.t_p = (t_p.t_q) int f hx + t_pz [int f' I2 - [f I2]]
                        psi   = int f' I1 - [f I1]
    vertical source:    a.t_p = t_pz s_q int f vz
                        psi   = int f' I1 - [f I1] - s_q int f I2

[f K] is K at the half's node (where f = 1): the end terms of the integrations by parts
along the source. The two halves of one function on one side cancel each other's direct
terms; what remains at a corner between a vertical and a horizontal half, at a node on the
interface and at a fed end is the physics of those places. On a same-side pair the
derivative along z of a reflected part is +d/dz' (they depend on z + z'), which is why
the vertical source's reflected term enters psi with the opposite sign of the direct one.

Singularities. Kernels are evaluated with the reduced thin-wire distance
R = sqrt(|r - r'|^2 + a^2) (source current on the axis, observation on the surface). On
every source half the 1/R part of G, and the closed-form 1/R' parts of the reflected
potentials (the package's split; R' to the mirrored source line on one side, to the source
line itself across), are integrated in closed form against f; the rests are smooth and
take an n-point Gauss rule, as does the testing integral.

Feeds: a delta-gap voltage at a function's node (Z_in = V/I there), or a current injected
at a wire's free end into a half function (its own charge only, the lead's end charge
left out), whose input impedance is the stationary Z_00 - Z_0n Z^-1 Z_n0: the potential
of the feed point against remote ground at low frequency.

Symmetry: functions may be grouped into sets of rotated copies carrying equal currents
(radials of a screen); only one copy of each set is tested, against all sources.

Grounds: `FreeSpace` (nothing reflected), `PerfectGround` (images, air only) and
`Ground` (the package's `reflected_potentials` at a tol, for every ground term).
"""
from __future__ import annotations

import math
import sys
from dataclasses import dataclass, field

import numpy as np

import near_interface as ni
from near_interface._ground import C_0, EPS_0

MU_0 = 1.0 / (EPS_0 * C_0 ** 2)


# ---------------------------------------------------------------------------------------
# grounds: the reflected / transmitted potentials of point pairs


class FreeSpace:
    """Air everywhere: no reflected potentials."""

    def __init__(self, freq_hz: float):
        self.k_p = 2 * math.pi * freq_hz / C_0
        self.k_m = complex(self.k_p)

    def potentials(self, rho, z, zp):
        return None


class PerfectGround(FreeSpace):
    """A perfectly conducting ground: each air source's image, nothing below z = 0."""

    def potentials(self, rho, z, zp):
        if np.any(z < 0) or np.any(zp < 0):
            raise ValueError("a perfect ground has no wires below z = 0")
        r = np.hypot(rho, z + zp)
        smooth = (np.exp(-1j * self.k_p * r) - 1.0) / r
        one = np.ones_like(r, dtype=np.complex128)
        zero = np.zeros_like(r, dtype=np.complex128)
        # (full, smooth, coefficient of 1/R') of hx, vz, phi; hz = I2 vanishes
        return {"hx": (-(smooth + 1 / r), -smooth, -one), "vz": (smooth + 1 / r, smooth, one),
                "phi": (-(smooth + 1 / r), -smooth, -one), "hz": zero}


class Ground(FreeSpace):
    """Air over a lossy ground, every ground term from `near_interface.reflected_potentials`."""

    def __init__(self, freq_hz: float, eps_r: float, sigma: float, tol: float = 1e-6):
        self.k_p, self.k_m = ni.ground_wavenumbers(eps_r, sigma, freq_hz)
        self.tol = tol
        self.estimate = 0.0

    def potentials(self, rho, z, zp):
        p = ni.reflected_potentials(self.k_p, self.k_m, rho, z, zp, tol=self.tol, split=True)
        self.estimate = max(self.estimate, p.estimate)
        r = np.hypot(rho, np.abs(z) + np.abs(zp))
        return {name: (getattr(p, name), getattr(p.smooth, name), getattr(p.singular, name) * r)
                for name in ("hx", "vz", "phi")} | {"hz": p.hz}


# ---------------------------------------------------------------------------------------
# geometry


@dataclass
class Half:
    """One half of a current function on a segment, current along p0 -> p1."""

    seg: int
    rising: bool       # f = 1 at p1 (rising) or at p0 (falling)
    basis: int
    node_term: bool = True


@dataclass
class Structure:
    segs: list = field(default_factory=list)      # (p0, p1, radius)
    halves: list = field(default_factory=list)
    n_basis: int = 0
    group: list = field(default_factory=list)     # each function's symmetry set
    ends: dict = field(default_factory=dict)      # segment -> the function at its p1

    def wire(self, p0, p1, n: int, radius: float, copy_of: list[int] | None = None) -> list[int]:
        """n equal segments from p0 to p1, joined by n - 1 functions; returns the segment ids.
        With copy_of (another wire's segments) the functions join that wire's symmetry sets."""
        p0, p1 = np.asarray(p0, float), np.asarray(p1, float)
        if not (n >= 1 and radius > 0 and np.all(np.isfinite(p0)) and np.all(np.isfinite(p1))
                and np.linalg.norm(p1 - p0) > 2 * radius):
            raise ValueError("a wire needs n >= 1 segments, a radius > 0 and a length > 2*radius")
        ids = []
        for i in range(n):
            ids.append(len(self.segs))
            self.segs.append((p0 + (p1 - p0) * i / n, p0 + (p1 - p0) * (i + 1) / n, float(radius)))
        for i, (a, b) in enumerate(zip(ids, ids[1:])):
            self.join(a, b, None if copy_of is None else self.group[self.ends[copy_of[i]]])
        return ids

    def join(self, seg_in: int, seg_out: int, group: int | None = None) -> int:
        """A function flowing along seg_in into its end node, then out along seg_out."""
        if not np.allclose(self.segs[seg_in][1], self.segs[seg_out][0], rtol=0, atol=1e-12):
            raise ValueError("segments do not meet")
        n = self._new(group)
        self.halves += [Half(seg_in, True, n), Half(seg_out, False, n)]
        self.ends[seg_in] = n
        return n

    def base(self, seg: int) -> int:
        """A half function rising along seg to its p1 on a perfect ground (its image completes it)."""
        n = self._new(None)
        self.halves.append(Half(seg, True, n))
        return n

    def inject(self, seg: int) -> int:
        """A half function at seg's p0 (a wire's free end) that a current is injected into."""
        n = self._new(None)
        self.halves.append(Half(seg, False, n, node_term=False))
        return n

    def _new(self, group):
        n = self.n_basis
        self.n_basis += 1
        self.group.append(n if group is None else group)
        return n


# ---------------------------------------------------------------------------------------
# integrals


def _line_integrals(obs, start, t, length, radius):
    """int_0^l dxi / R and int_0^l xi dxi / R, R = sqrt(|obs - start - xi*t|^2 + a^2), for every
    observation point (rows) and line (columns)."""
    d = obs[:, None, :] - start[None, :, :]
    u = np.einsum("oqc,qc->oq", d, t)
    h2 = np.maximum(np.einsum("oqc,oqc->oq", d, d) - u * u, 0.0) + radius[None, :] ** 2
    h = np.sqrt(h2)
    j0 = np.arcsinh((length[None, :] - u) / h) + np.arcsinh(u / h)
    j1 = np.sqrt((length[None, :] - u) ** 2 + h2) - np.sqrt(u * u + h2) + u * j0
    return j0, j1


def _pairs(obs, src, radius):
    """rho (with the source's radius), z, zp of every observation point and source point."""
    dx = obs[:, None, 0] - src[None, :, 0]
    dy = obs[:, None, 1] - src[None, :, 1]
    rho = np.sqrt(dx * dx + dy * dy + radius[None, :] ** 2)
    z = np.broadcast_to(obs[:, None, 2], rho.shape)
    zp = np.broadcast_to(src[None, :, 2], rho.shape)
    return rho, z, zp


class Problem:
    """The impedance matrix of a structure over a ground at one frequency."""

    def __init__(self, st: Structure, ground: FreeSpace, freq_hz: float, n_gauss: int = 5):
        self.st, self.ground, self.n_gauss = st, ground, n_gauss
        self.omega = 2 * math.pi * freq_hz
        segs = st.segs
        self.p0 = np.array([s[0] for s in segs])
        self.p1 = np.array([s[1] for s in segs])
        self.radius = np.array([s[2] for s in segs])
        self.length = np.linalg.norm(self.p1 - self.p0, axis=1)
        self.t = (self.p1 - self.p0) / self.length[:, None]
        if abs(ground.k_p * C_0 / self.omega - 1) > 1e-12:
            raise ValueError(f"the ground is for another frequency than {freq_hz!r} Hz")
        zmid = 0.5 * (self.p0[:, 2] + self.p1[:, 2])
        # free space has one medium, whatever the heights
        layered = type(ground) is not FreeSpace
        self.in_ground = (zmid < 0) & layered
        if layered:
            if np.any(self.p0[:, 2] * self.p1[:, 2] < 0):
                raise ValueError("a segment crosses z = 0: split the wire there")
            tz = np.abs(self.t[:, 2])
            if np.any((tz > 1e-12) & (tz < 1 - 1e-12)):
                raise ValueError("over a ground every segment must be horizontal or vertical")
        self.vertical = np.abs(self.t[:, 2]) > 0.5
        self.k = np.where(self.in_ground, ground.k_m, ground.k_p).astype(np.complex128)

    # the halves' rules
    def _halves(self, which):
        x, w = np.polynomial.legendre.leggauss(self.n_gauss)
        x, w = 0.5 * (x + 1), 0.5 * w
        hs = [self.st.halves[i] for i in which]
        seg = np.array([h.seg for h in hs])
        ln = self.length[seg]
        alpha = np.array([0.0 if h.rising else 1.0 for h in hs])
        beta = np.array([1.0 if h.rising else -1.0 for h in hs]) / ln
        pts = self.p0[seg][:, None, :] + (x[None, :, None] * ln[:, None, None]) * self.t[seg][:, None, :]
        xi = x[None, :] * ln[:, None]
        node = np.where(np.array([h.rising for h in hs])[:, None], self.p1[seg], self.p0[seg])
        node_on = np.array([h.node_term for h in hs], float)
        return dict(seg=seg, pts=pts, w=w[None, :] * ln[:, None], f=alpha[:, None] + beta[:, None] * xi,
                    alpha=alpha, beta=beta, node=node, node_on=node_on, basis=np.array([h.basis for h in hs]))

    def matrix(self, test_halves=None):
        """Rows of Z (ohm) of the functions the given halves belong to (all by default), against
        every function: (row function ids, matrix)."""
        st = self.st
        test = list(range(len(st.halves))) if test_halves is None else list(test_halves)
        T, S = self._halves(test), self._halves(range(len(st.halves)))
        nq, ng = len(st.halves), self.n_gauss
        obs = T["pts"].reshape(-1, 3)
        n_obs, n_pts = len(obs), nq * ng
        o_seg = np.repeat(T["seg"], ng)
        q_seg = S["seg"]
        # source points: every half's Gauss nodes, then its node (for the end terms); a node on
        # the interface is taken a hair inside its own half's medium
        s_seg = np.concatenate([np.repeat(q_seg, ng), q_seg])
        s_pts = np.concatenate([S["pts"].reshape(-1, 3), S["node"]])
        on_if = s_pts[:, 2] == 0
        hair = 1e-9 * self.length[s_seg[on_if]]
        s_pts[on_if, 2] = np.where(self.in_ground[s_seg[on_if]], -hair, hair)
        rho, z, zp = _pairs(obs, s_pts, self.radius[s_seg])
        same = self.in_ground[o_seg][:, None] == self.in_ground[s_seg][None, :]
        ks = self.k[s_seg][None, :]
        ko = self.k[o_seg][:, None]
        r = np.sqrt(rho ** 2 + (z - zp) ** 2)
        g = np.where(same, np.exp(-1j * ks * r) / r, 0.0)
        g_num = g[:, :n_pts] - np.where(same[:, :n_pts], 1.0 / r[:, :n_pts], 0.0)
        pot = self.ground.potentials(rho, z, zp)
        if pot is None:
            nil = np.zeros(rho.shape, np.complex128)
            pot = {"hx": (nil, nil, nil), "vz": (nil, nil, nil), "phi": (nil, nil, nil), "hz": nil}
        inv_ks2 = 1.0 / ks ** 2
        inv_ko2 = 1.0 / ko ** 2
        one = np.ones(rho.shape)

        def kernel(d, terms):
            """K = d*G + sum r*reflected[name]: (Gauss-node rest, 1/R' weight per half, direct 1/R
            weight per half, node values)."""
            num = d[:, :n_pts] * g_num
            coef = 0.0
            node = d[:, n_pts:] * g[:, n_pts:]
            for w, name in terms:
                full, smooth, c = pot[name]
                num = num + w[:, :n_pts] * smooth[:, :n_pts]
                coef = coef + (w[:, :n_pts] * c[:, :n_pts])[:, ::ng]
                node = node + w[:, n_pts:] * full[:, n_pts:]
            return num.reshape(n_obs, nq, ng), coef, d[:, :n_pts:ng], node

        starts, tq, lq, aq = self.p0[q_seg], self.t[q_seg], self.length[q_seg], self.radius[q_seg]
        jd = _line_integrals(obs, starts, tq, lq, aq)
        mirror = np.array([1.0, 1.0, -1.0])
        ji = _line_integrals(obs, starts * mirror, tq * mirror, lq, aq)
        same_q = same[:, :n_pts:ng]
        jr = tuple(np.where(same_q, a, b) for a, b in zip(ji, jd))
        al, be = S["alpha"][None, :], S["beta"][None, :]
        wf = S["f"] * S["w"]
        wd = S["beta"][:, None] * S["w"]

        def int_f(k):
            num, coef, dcoef, _ = k
            return (np.einsum("oqk,qk->oq", num, wf) + coef * (al * jr[0] + be * jr[1])
                    + dcoef * (al * jd[0] + be * jd[1]))

        def int_d(k):
            num, coef, dcoef, _ = k
            return np.einsum("oqk,qk->oq", num, wd) + be * (coef * jr[0] + dcoef * jd[0])

        # [f K]: +K at a rising half's node, -K at a falling one's (none at an injection point)
        end = np.where(S["node_on"] > 0, np.where(S["alpha"] == 0.0, 1.0, -1.0), 0.0)[None, :]
        sd = np.where(same, 1.0, 0.0)
        k_ah = kernel(sd, [(one, "hx")])
        k_av = kernel(sd, [(one, "vz")])
        # psi of a horizontal source: (G + phi)/k_s^2 on one side, I1 = vz/k_o^2 across
        k_ph = kernel(sd * inv_ks2, [(np.where(same, inv_ks2, 0.0), "phi"), (np.where(same, 0.0, inv_ko2), "vz")])
        # psi of a vertical source: (G - vz)/k_s^2 on one side, I1 across (plus its I2 term)
        k_pv = kernel(sd * inv_ks2, [(np.where(same, -inv_ks2, inv_ko2), "vz")])
        i2 = (pot["hz"][:, :n_pts].reshape(n_obs, nq, ng), 0.0, 0.0, pot["hz"][:, n_pts:])

        tp = self.t[o_seg]
        tpz = tp[:, 2][:, None]
        sq = tq[:, 2][None, :]
        vert_q = self.vertical[q_seg][None, :]
        a_h = (tp @ tq.T) * int_f(k_ah) + tpz * (int_d(i2) - end * i2[3])
        a_v = tpz * sq * int_f(k_av)
        psi_h = int_d(k_ph) - end * k_ph[3]
        # same side: (1/k^2)[int f'(G - vz) + [f (vz - G)]]; across: int f' I1 - [f I1] - s int f I2
        psi_v_same = int_d(k_pv) - end * k_pv[3]
        psi_v = np.where(same_q, psi_v_same, psi_h - sq * int_f(i2))
        a_t = np.where(vert_q, a_v, a_h)
        psi = np.where(vert_q, psi_v, psi_h)
        w_f = (T["f"] * T["w"]).reshape(-1)[:, None]
        w_d = (T["beta"][:, None] * T["w"]).reshape(-1)[:, None]
        cell = (w_f * a_t - w_d * psi).reshape(len(test), ng, nq).sum(axis=1)
        rows = np.unique(T["basis"])
        ri = np.searchsorted(rows, T["basis"])
        by_row = np.zeros((len(rows), nq), np.complex128)
        np.add.at(by_row, ri, cell)
        zmat = np.zeros((st.n_basis, len(rows)), np.complex128)
        np.add.at(zmat, S["basis"], by_row.T)
        return rows, (1j * self.omega * MU_0 / (4 * math.pi)) * zmat.T


def _reduced(problem: Problem):
    """The matrix of one function per symmetry set against each set's summed sources."""
    st = problem.st
    groups = np.array(st.group)
    reps = np.unique(groups)
    rep_set = set(reps.tolist())
    rows, z = problem.matrix([i for i, h in enumerate(st.halves) if h.basis in rep_set])
    col = np.searchsorted(reps, groups)
    zr = np.zeros((len(reps), len(reps)), np.complex128)
    np.add.at(zr.T, col, z.T)
    return reps, col, zr


def solve(problem: Problem, volts: dict[int, complex]) -> np.ndarray:
    """Every function's current (A) for delta-gap voltages (V) at the nodes of the given
    functions (each its symmetry set's first)."""
    reps, col, zr = _reduced(problem)
    v = np.zeros(len(reps), np.complex128)
    for b, volt in volts.items():
        v[np.searchsorted(reps, b)] = volt
    return np.linalg.solve(zr, v)[col]


def input_impedance(problem: Problem, basis: int) -> complex:
    """The input impedance (ohm) at one function: V/I of a delta gap at its node, or, for an
    injected half, the stationary Z_00 - Z_0n Z_nn^-1 Z_n0 (both are 1/(Z^-1)_00)."""
    reps, _, zr = _reduced(problem)
    e = np.zeros(len(reps), np.complex128)
    i = np.searchsorted(reps, basis)
    e[i] = 1.0
    return complex(1.0 / np.linalg.solve(zr, e)[i])


# What the problem scripts share: a plotting module if there is one, and the verdict.

def pyplot():
    """matplotlib.pyplot on the Agg backend, or None (with a note) where it is not installed."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed, so no plot", file=sys.stderr)
        return None
    return plt


def verdict(fails: list[str]) -> int:
    """Print each failed check and the verdict; the script's exit status."""
    for f in fails:
        print("FAIL:", f, file=sys.stderr)
    print("check:", "failed" if fails else "passed")
    return 1 if fails else 0
