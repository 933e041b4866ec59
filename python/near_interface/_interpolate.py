"""Interpolation in rho: a (z, zp) pair that recurs over many distances is computed on
Chebyshev-Lobatto nodes in bands of rho and interpolated there, instead of one column (one
rule) per distance.

What is interpolated is a smooth function of rho. A row is taken to units where k_p = 1 and
multiplied by s = e^(j k_p R) R q / (1 + q), q = (k_p R)^2, R = hypot(rho, z - zp): that
removes the upper medium's phase e^(-j k_p R) and the growth of the rows towards R = 0 (1/R,
and 1/R^3 for I4), so the function is bounded and slowly varying. A row keeps its row error
under s (one factor for all six components), so errors are measured on f = row * scale * s.

As a function of complex rho, a row is analytic in the right half-plane and in the strip
|Im rho| < z - zp; its nearest singularities are rho = +-j (z - zp). A band [a, b] is
interpolated in rho or in ln(rho), whichever puts those points on the larger Bernstein
ellipse (in ln(rho) they lie on the lines Im = +-pi/2, so bands near rho = 0 are graded
geometrically). The lower medium's wave e^(-j k_m rho), which s does not remove, limits a
band's width to a few periods of k_m - k_p while it has not died out.

Each band is filled at degree D (D + 1 nodes) and its error measured against direct rows at
check points: midpoints (in angle) between the nodes, spread over the band, where the
interpolation error of a Chebyshev-Lobatto interpolant peaks. The largest miss times a
margin is the band's estimate; where it exceeds the band's share of tol, D doubles (the old
nodes and check points are among the new nodes). The node rows are computed by the caller's
direct fill at a tol well below the requested one; their own estimate, carried to each row
through its Lebesgue function (sum_j |l_j(x)| times each node row's size, at most the
Lebesgue constant times the largest), is added. A row whose estimate still exceeds its share is
left to the direct fill.
"""
from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

import _near_interface_accel as nia

from . import _progress
from ._checks import TOL_MIN
from ._errors import ROUNDING_LEVEL, unit_scale
from ._grouping import Columns, distinct, sorted_triples
from ._types import Indices, Reals, Rows

# Node rows are computed at tol * NODE_TOL_FRACTION: their error bound, amplified by the
# interpolation's Lebesgue constant (< 4 up to degree 128), stays within an eighth of tol
# (at tol/100 the node columns cost the horizontal-wire fill 1.4-1.7x as much, for the same rows).
NODE_TOL_FRACTION = 1.0 / 30.0
# An interpolated row's estimate must be within tol * ROW_SHARE (the rest is left for the
# merge of nearby distances into one column and for rounding).
ROW_SHARE = 0.5
# Check points per band, and the margin on their largest miss: the error between them may be
# a little larger than at them.
CHECKS = 6
CHECK_MARGIN = 3.0
# Bands put the rows' nearest singularity on a Bernstein ellipse of at least this parameter:
# the interpolation error then falls at least like RHO_STAR^-D.
RHO_STAR = 4.0
# A band's half-width times the lower medium's residual wavenumber |k_m - k_p| (while that
# wave lives) and times k_p (always): both kept to a few radians.
HALF_WIDTH_KM = 4.0
HALF_WIDTH_KP = 8.0
# The lower medium's wave e^(-|Im k_m| rho) counts as dead past this many e-folds below tol.
DEAD_EFOLDS = 6.0
# Degrees: the first one from tol, doubled while the estimate exceeds the share, up to D_MAX.
D_MIN = 8
D_MAX = 128
# A (z, zp) pair is interpolated only where it recurs at this many distances.
MIN_RECUR = 8
# Cost of one column's rule in member evaluations; node columns run at a tighter tol and
# cost about NODE_COST times a direct one. A band is interpolated only where that saves work.
RULE_COST = 50.0
NODE_COST = 1.5
# The plan's own work (its Python, its extra module calls and their checks), in the same
# units: about a hundred columns' rules. A fill whose bands save less than this is filled
# directly (a monopole over radials, 40 distances: 1.5x slower interpolated at tol 1e-4).
PLAN_COST = 100 * RULE_COST
# Fills of at most this many distances (beyond a band's least) are first tested for any band
# that could pay.
PREFILTER_DISTANCES = 64

# The caller's direct fill: rows of the pairs (rho, z, zp) at a tol, with their estimate.
Direct = Callable[[Reals, Reals, Reals, float], tuple[Rows, float]]


@dataclass(frozen=True)
class Interpolated:
    """What interpolation did to a fill: the members whose rows it wrote, its largest row
    estimate, and the members left to the direct fill (as columns: rest member i is member
    rest_members[i] of the fill)."""

    members: Indices
    # each interpolated member's own estimate (in the order of members)
    member_estimates: Reals
    rest: Columns
    rest_members: Indices
    node_pairs: int

    @property
    def estimate(self) -> float:
        return float(self.member_estimates.max())


@dataclass
class _Band:
    """One band's interpolation: its variable and ends, its keys, its degree, and the values
    of f known so far, by index on the Lobatto grid of twice the degree (shape (keys, 6))."""

    index: int
    log: bool
    lo_x: float
    hi_x: float
    keys: Indices
    degree: int
    known: dict[int, Rows] = field(default_factory=dict)
    # per key: the estimate of f's absolute error (in units where k_p = 1), and its share
    # from the check points' misses alone
    error: Reals = field(default_factory=lambda: np.zeros(0))
    miss: Reals = field(default_factory=lambda: np.zeros(0))

    def grid(self) -> Reals:
        return _lobatto(self.lo_x, self.hi_x, 2 * self.degree)

    def wanted(self) -> list[int]:
        """Grid indices of the nodes (even) and of the check points (odd, spread)."""
        checks = 2 * distinct(np.linspace(0, self.degree - 1, min(CHECKS, self.degree)).round().astype(int)) + 1
        return list(range(0, 2 * self.degree + 1, 2)) + [int(i) for i in checks]

    def nodes(self) -> tuple[Reals, Rows]:
        """The nodes and the values of f there, (keys, degree + 1, 6)."""
        idx = range(0, 2 * self.degree + 1, 2)
        return self.grid()[::2], np.stack([self.known[i] for i in idx], axis=1)


def _bernstein_lin(a: float, b: float, dz: float) -> float:
    """Parameter of the Bernstein ellipse of [a, b] through rho = j dz."""
    m, h = 0.5 * (a + b), 0.5 * (b - a)
    u = (1j * dz - m) / h
    r = abs(u + np.sqrt(u * u - 1.0))
    return float(max(r, 1.0 / r))


def _bernstein_log(a: float, b: float) -> float:
    """Parameter of the largest Bernstein ellipse of [ln a, ln b] inside |Im| < pi/2."""
    if a <= 0.0:
        return 1.0
    q = math.pi / math.log(b / a)
    return q + math.sqrt(1.0 + q * q)


def _band_log(a: float, b: float, dz: float, k_p: float, k_m: complex, tol: float) -> bool | None:
    """Whether [a, b] is a band in ln(rho) (True) or in rho (False), or None where it is too
    wide in both: the nearest singularity on an ellipse of at least RHO_STAR, and the waves'
    phase over the band (the span of k rho in its variable's half-width) within limits."""
    lives = abs(k_m.imag) * a < math.log(1.0 / tol) + DEAD_EFOLDS
    best: tuple[float, bool] | None = None
    for log in (False, True):
        if log and a <= 0.0:
            continue
        span = b * 0.5 * math.log(b / a) if log else 0.5 * (b - a)
        if span * k_p > HALF_WIDTH_KP or (lives and span * abs(k_m - k_p) > HALF_WIDTH_KM):
            continue
        ellipse = _bernstein_log(a, b) if log else _bernstein_lin(a, b, dz)
        if ellipse >= RHO_STAR and (best is None or ellipse > best[0]):
            best = (ellipse, log)
    return None if best is None else best[1]


def _band_ok(a: float, b: float, dz: float, k_p: float, k_m: complex, tol: float) -> bool:
    return _band_log(a, b, dz, k_p, k_m, tol) is not None


def _widest(a: float, hi: float, dz: float, k_p: float, k_m: complex, tol: float) -> float:
    """The end of the widest band from a (at most hi) that _band_ok allows."""
    if a >= hi or _band_ok(a, hi, dz, k_p, k_m, tol):
        return hi
    # No band reaches past this: its phase k_p * span would exceed HALF_WIDTH_KP in either variable.
    reach = 2.0 * HALF_WIDTH_KP / k_p
    good, bad = a, min(hi, max(a + reach, math.e * a, reach))
    for _ in range(60):
        mid = 0.5 * (good + bad)
        if mid <= good or mid >= bad:
            break
        if _band_ok(a, mid, dz, k_p, k_m, tol):
            good = mid
        else:
            bad = mid
    return good if good > a else bad


def band_edges(rho: Reals, dz: float, k_p: float, k_m: complex, tol: float,
               max_bands: int) -> list[tuple[float, float]] | None:
    """Bands (a, b) covering the sorted distances rho, each from a distance as wide as
    _band_ok allows (dz: the smallest z - zp of the pairs interpolated); None past max_bands."""
    bands: list[tuple[float, float]] = []
    a, hi = float(rho[0]), float(rho[-1])
    while True:
        b = _widest(a, hi, dz, k_p, k_m, tol)
        bands.append((a, b))
        if b >= hi:
            return bands
        if len(bands) >= max_bands:
            return None
        # the next band starts at b, or at the next distance past a gap
        a = max(b, float(rho[np.searchsorted(rho, b, side="right")]))


def _first_degree(tol: float) -> int:
    """The degree at which the worst ellipse RHO_STAR meets the row share with margin."""
    d = math.log(16.0 * CHECK_MARGIN / (tol * ROW_SHARE)) / math.log(RHO_STAR)
    return int(min(max(math.ceil(d), D_MIN), D_MAX))


def _lobatto(lo: float, hi: float, degree: int) -> Reals:
    """Chebyshev-Lobatto nodes of [lo, hi], from hi down to lo (node j of degree D is node 2j
    of degree 2D, bit for bit)."""
    j = np.arange(degree + 1)
    return np.asarray(0.5 * (lo + hi) + 0.5 * (hi - lo) * np.sin(np.pi * (degree - 2 * j) / (2 * degree)))


def _weights(degree: int) -> Reals:
    w = np.where(np.arange(degree + 1) % 2 == 0, 1.0, -1.0)
    w[0] *= 0.5
    w[-1] *= 0.5
    return w


def _barycentric(x_nodes: Reals, x: Reals) -> Reals:
    """The weights that take values at x_nodes to the interpolant's values at x (row i sums to
    1; a row at a node is that node's unit row)."""
    d = x[:, None] - x_nodes[None, :]
    exact = d == 0.0
    c = _weights(x_nodes.size - 1) / np.where(exact, 1.0, d)
    hit = exact.any(axis=1)
    c[hit] = exact[hit]
    c /= c.sum(axis=1, keepdims=True)
    return c


def _apply(c: Reals, f: Rows) -> Rows:
    """Weights (n, nodes) times node values (..., nodes, 6), summed node by node in a fixed
    order: einsum's own loops (no BLAS), so a row's value depends on its own inputs only."""
    real = np.einsum("ij,...jk->...ik", c, np.ascontiguousarray(f).view(np.float64))
    out: Rows = np.ascontiguousarray(real).view(np.complex128)
    return out


def _factor(rho: Reals, dz: Reals, k_p: float) -> Rows:
    """s = e^(j k_p R) R q / (1 + q), q = (k_p R)^2: the rows times s are smooth and bounded."""
    r = np.hypot(rho, dz)
    q = (k_p * r) ** 2
    s: Rows = np.exp(1j * (k_p * r)) * (r * (q / (1.0 + q)))
    return s


def _lebesgue(degree: int) -> float:
    """A bound of the Lebesgue constant of Chebyshev-Lobatto interpolation."""
    return 2.0 / math.pi * math.log(degree) + 1.0


def _keys(z: Reals, zp: Reals, threads: int) -> tuple[Reals, Indices]:
    """The distinct (z, zp) pairs, by value (-0.0 == 0.0), and each member's pair."""
    order, fresh = sorted_triples(1, np.zeros(z.size, dtype=np.int64), z, zp, threads)
    key_of = np.empty(z.size, dtype=np.int64)
    key_of[order] = np.cumsum(fresh) - 1
    first = order[fresh]
    key_zz: Reals = np.stack([z[first] + 0.0, zp[first] + 0.0], axis=1)
    return key_zz, key_of


def _sub_columns(cols: Columns, keep: npt.NDArray[np.bool_]) -> tuple[Columns, Indices]:
    """The kept members as columns of their own, and each one's member index in cols."""
    members = np.flatnonzero(keep).astype(np.int64)
    column = np.repeat(np.arange(cols.n_columns), np.diff(cols.offsets))[members]
    used, counts = np.unique(column, return_counts=True)
    offsets = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    rest = Columns(rho=np.ascontiguousarray(cols.rho[used]), offsets=offsets,
                   z=np.ascontiguousarray(cols.z[members]), zp=np.ascontiguousarray(cols.zp[members]),
                   row_to_member=np.arange(members.size, dtype=np.int64))
    return rest, members


def _check(band: _Band, node_estimate: float) -> float:
    """Set the band's per-key error estimate of f from its check points; return its worst row
    estimate (relative to the smallest row of f at the nodes)."""
    x, f = band.nodes()
    idx = [i for i in band.wanted() if i % 2]
    fc = np.stack([band.known[i] for i in idx], axis=1)
    got = _apply(_barycentric(x, band.grid()[idx]), f)
    miss = np.abs(got - fc).max(axis=(1, 2))
    size = np.abs(f).max(axis=2)
    band.miss = CHECK_MARGIN * miss
    band.error = band.miss + _lebesgue(band.degree) * node_estimate * size.max(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        worst = band.error / size.min(axis=1)
    return float(np.max(np.where(np.isfinite(worst), worst, np.inf)))


def _fill_bands(bands: list[_Band], key_zz: Reals, k_p: float, tol: float, direct: Direct) -> tuple[float, int]:
    """Compute every band's nodes and check points, doubling the degree of a band while its
    estimate exceeds the row share (up to D_MAX); all pending bands share one direct fill per
    round. Returns the node rows' estimate and the number of pairs computed."""
    scale = unit_scale(k_p)
    node_tol = tol * NODE_TOL_FRACTION
    node_estimate, pairs = 0.0, 0
    pending = bands
    while pending:
        asks = []
        for band in pending:
            grid = band.grid()
            missing = [i for i in band.wanted() if i not in band.known]
            asks.append((band, missing, np.exp(grid[missing]) if band.log else grid[missing]))
        r = np.concatenate([np.repeat(x, band.keys.size) for band, _, x in asks])
        k = np.concatenate([np.tile(band.keys, x.size) for band, _, x in asks])
        rows, estimate = direct(r, key_zz[k, 0], key_zz[k, 1], node_tol)
        node_estimate = max(node_estimate, estimate)
        pairs += r.size
        f = rows * scale * _factor(r, key_zz[k, 0] - key_zz[k, 1], k_p)[:, None]
        at = 0
        still = []
        for band, missing, x in asks:
            block = f[at:at + x.size * band.keys.size].reshape(x.size, band.keys.size, 6)
            at += x.size * band.keys.size
            band.known.update({i: block[n] for n, i in enumerate(missing)})
            if _check(band, node_estimate) > tol * ROW_SHARE and band.degree < D_MAX:
                band.degree *= 2
                band.known = {2 * i: v for i, v in band.known.items()}
                still.append(band)
        pending = still
    return node_estimate, pairs


def interpolate(k_p: float, k_m: complex, cols: Columns, tol: float, direct: Direct,
                out: Rows, threads: int = 0) -> Interpolated | None:
    """Interpolate the members of the fill whose (z, zp) recurs over many distances, where that
    saves work: their rows are written into out (on `threads` threads, as the module takes
    them), the rest is returned for the direct fill. None where nothing is interpolated."""
    n = cols.z.size
    first = _first_degree(tol)
    # A band pays only where it empties more columns than it has node columns (times their
    # cost): fills of fewer columns than that are filled directly without a plan.
    per_band = max(1.0, NODE_COST * (first + 1 + CHECKS))
    if tol * NODE_TOL_FRACTION < TOL_MIN or cols.n_columns <= per_band:
        return None
    key_zz, key_of = _keys(cols.z, cols.zp, threads)
    n_keys = key_zz.shape[0]
    column = np.repeat(np.arange(cols.n_columns), np.diff(cols.offsets))
    rho = cols.rho[column]
    recur = np.bincount(key_of, minlength=n_keys)
    cand = recur[key_of] >= MIN_RECUR
    if not cand.any():
        return None
    dz_key = key_zz[:, 0] - key_zz[:, 1]
    if not rho[cand].max() > rho[cand].min():
        return None
    # At most every column vanishes, with all its members: below the plan's cost, no bands.
    if not RULE_COST * cols.n_columns + np.count_nonzero(cand) > PLAN_COST:
        return None
    dz_min = float(dz_key[recur >= MIN_RECUR].min())
    distances = distinct(rho[cand])
    # A band pays only where it holds more than per_band distances (it saves at most a rule and
    # its keys' rows per distance, and costs per_band times that), so one that starts at
    # distance i reaches distance i + reach; a band allowed from a distance stays allowed as its
    # end draws in. Where no such pair of distances is a band, none pays: a few tests instead of
    # the plan (checked only on fills of few distances, where the plan's cost is most of it).
    reach = int(per_band)
    if distances.size <= reach:
        return None
    if distances.size - reach <= PREFILTER_DISTANCES and not any(
            _band_ok(float(a), float(b), dz_min, k_p, k_m, tol) for a, b in zip(distances[:-reach], distances[reach:])):
        return None
    # past that many bands per distance the plan is not worth making
    spans = band_edges(distances, dz_min, k_p, k_m, tol, max(16, int(distances.size / per_band)))
    if spans is None:
        return None
    n_bands = len(spans)
    starts_at = np.array([a for a, _ in spans])
    band_of = np.clip(np.searchsorted(starts_at, rho, side="right") - 1, 0, n_bands - 1)

    # Which bands pay: the rules of the columns that vanish against the node columns' cost.
    vanish = np.bincount(column, weights=~cand, minlength=cols.n_columns) == 0
    saving = (RULE_COST * np.bincount(band_of[cols.offsets[:-1]][vanish], minlength=n_bands)
              + np.bincount(band_of[cand], minlength=n_bands))
    band_key = distinct(band_of[cand] * n_keys + key_of[cand])
    keys_in = np.bincount(band_key // n_keys, minlength=n_bands)
    cost = NODE_COST * (first + 1 + CHECKS) * (RULE_COST + keys_in)
    pays = (saving > cost) & (keys_in > 0)
    if not (saving - cost)[pays].sum() > PLAN_COST:
        return None
    bands: list[_Band] = []
    for b in np.flatnonzero(pays):
        a, e = spans[b]
        if not e > a:
            continue  # a lone distance after a gap
        keys = (band_key[band_key // n_keys == b] % n_keys).astype(np.int64)
        log = bool(_band_log(a, e, dz_min, k_p, k_m, tol))
        lo_x, hi_x = (math.log(a), math.log(e)) if log else (a, e)
        bands.append(_Band(index=int(b), log=log, lo_x=lo_x, hi_x=hi_x, keys=keys, degree=first))
    if not bands:
        return None
    try:
        node_estimate, node_pairs = _fill_bands(bands, key_zz, k_p, tol, direct)
    except ValueError:
        return None  # the direct fill cannot give the nodes: it will say so for the pairs themselves

    # The members: interpolated where their own estimate is within the share, written into
    # out by the module (threaded, members of one column sharing their weights).
    scale = unit_scale(k_p)
    done = np.zeros(n, dtype=np.uint8)
    member_estimate = np.zeros(n)
    chosen = np.flatnonzero(cand)  # in member order: by column, so by band
    starts = np.searchsorted(band_of[chosen], np.arange(n_bands + 1))
    _progress.expect(sum(int(starts[b.index + 1] - starts[b.index]) for b in bands))
    slot = np.zeros(n_keys, dtype=np.int64)  # each key's place in its band's keys
    for band in bands:
        slot[band.keys] = np.arange(band.keys.size)
        x_nodes, f_nodes = band.nodes()
        m = chosen[starts[band.index]:starts[band.index + 1]]
        if not m.size:
            continue
        col = column[m]
        fresh = np.concatenate(([True], col[1:] != col[:-1]))
        used = col[fresh]
        # The nodes' errors reach a member through its Lebesgue function: at most
        # sum_j |l_j(x)| node_estimate |f_j| (the nodes' rows differ in size by three orders
        # and more across a band, so the band's Lebesgue constant times its largest row
        # overstates a small row's share by as much). With node rows at rounding level only
        # the misses count above it (their real error, a few ulp, times the Lebesgue constant,
        # is far below ROUNDING_LEVEL).
        nia.near_interface_interpolate_rows(
            k_p, x_nodes, _weights(x_nodes.size - 1), f_nodes, dz_key[band.keys],
            np.ascontiguousarray(np.abs(f_nodes).max(axis=2)), node_estimate, band.miss,
            np.log(cols.rho[used]) if band.log else cols.rho[used], cols.rho[used], np.cumsum(fresh) - 1, m,
            slot[key_of[m]], scale, tol * ROW_SHARE, node_estimate <= ROUNDING_LEVEL,
            ROUNDING_LEVEL, out, done, member_estimate, threads)
        _progress.advance(m.size)
    if not done.any():
        return None
    rest, rest_members = _sub_columns(cols, done == 0)
    members = np.flatnonzero(done).astype(np.int64)
    return Interpolated(members=members, member_estimates=member_estimate[members], rest=rest,
                        rest_members=rest_members, node_pairs=node_pairs)
