"""Columns path internals through the test kit: the node count, the rule's weights, the
member sums on the rule, the split, the memory budget and failures inside a region."""

import numpy as np
import pytest

import _nia_testkit as tk

GX, GW = np.polynomial.legendre.leggauss(8)
C45, S45 = 0.7071067811865476, 0.7071067811865475

# ---------------------------------------------------------------------------------------------
# Node count N = ng * 2^p * (P_h + P_r + r * P_y), found without building the rule.

# (rho, k_p, k_m, dz_min, lam_mult, detour)
RULES = [
    ("base column", (0.3, 1.0, 2 + 0.5j, 1.0, 40.0, 0.1)),
    ("rho = 0, one ray", (0.0, 1.0, 2 + 0.5j, 1.0, 40.0, 0.1)),
    ("on the interface, no clamp", (0.3, 1.0, 2 + 0.5j, 0.0, 40.0, 0.1)),
    ("rho refines by 2*pi/rho", (5.0, 1.0, 1.5 - 0.3j, 0.2, 40.0, 0.1)),
    ("L < a, reversed real segment", (0.3, 1.0, 1.0 + 0j, 0.0, 0.9, 0.1)),
    ("clamp lifts the head", (0.0, 1.0, 2.0 + 0j, 40.0, 100.0, 0.1)),
]
RESOLUTIONS = [(1, 0), (3, 1), (8, 3)]  # (ng, p)


@pytest.mark.parametrize("ng, p", RESOLUTIONS)
@pytest.mark.parametrize("rule", [c[1] for c in RULES], ids=[c[0] for c in RULES])
def test_node_count_matches_the_built_rule(rule, ng, p):
    rho, k_p, k_m, dz_min, lam_mult, detour = rule
    gx, gw = np.polynomial.legendre.leggauss(ng)
    count = tk.column_node_count(rho, k_p, k_m, dz_min, lam_mult, p, detour, ng, 1e18)
    built = tk.column_scratch(rho, k_p, k_m, dz_min, lam_mult, p, detour, gx, gw)
    assert count["status"] == "ok" and count["rays"] == (1 if rho == 0 else 2)
    formula = ng * 2**p * (count["p_head"] + count["p_real"] + count["rays"] * count["p_ray"])
    assert count["nodes"] == formula == len(built["lam"]) == len(built["lam_w"]) == built["fac"].shape[1]


def test_base_column_intervals():
    # a = 1.1*|2+0.5j| = 2.27, clamped L = 60: 16 head seeds (15 intervals, none longer than
    # its left end or 2*pi/0.3); the real segment doubles a -> 2a -> 4a -> 8a, then steps by
    # at most 2*pi/0.3 = 20.9 to 60 (6 intervals); the rays take 8 doubling steps to 255h/4.
    count = tk.column_node_count(0.3, 1.0, 2 + 0.5j, 1.0, 40.0, 2, 0.1, 8, 1e18)
    assert (count["p_head"], count["p_real"], count["p_ray"], count["rays"]) == (15, 6, 8, 2)
    assert count["nodes"] == 8 * 4 * (15 + 6 + 2 * 8)


def test_clamp_kept_or_dropped_by_the_lower_branch_point():
    # deep pair, k_m = 5: the clamped rays would start at 4.5 <= Re k_m, so rho != 0 keeps the
    # unclamped extents; the single upward ray of rho = 0 keeps the clamp.
    kmax = abs(5 - 0.05j)
    _, a, L, _, _ = tk.contour_extents(0.5, 1.0, 5 - 0.05j, 20.0, 40.0, 0.1)
    assert (a, L) == (kmax * 1.1, kmax * 40.0)
    _, a, L, _, _ = tk.contour_extents(0.0, 1.0, 5 - 0.05j, 20.0, 40.0, 0.1)
    assert (a, L) == (3.0, 4.5)
    # a deep pair with rays beyond Re k_m = 2 keeps the clamp: a = 2.2*k_p, L = 1.5*a
    _, a, L, _, _ = tk.contour_extents(0.3, 1.0, 2.0 + 0j, 40.0, 100.0, 0.1)
    assert a == 2.2 and L == pytest.approx(3.3, rel=1e-15)


def test_counting_stops_at_the_cap():
    count = tk.column_node_count(1e9, 1.0, 2 + 0.5j, 1.0, 40.0, 2, 0.1, 8, 1e6)
    # ~(60 - 0)/(2*pi/1e9) intervals of 8 * 2^2 nodes
    assert count["status"] == "over_cap" and count["nodes"] == pytest.approx(60e9 / (2 * np.pi) * 32, rel=1e-3)


def test_weights_integrate_one_along_the_contour():
    # With rho = 0 every Bessel factor is 1, so the weights sum to the contour's length
    # element: head (Jacobian included) and real segment give L, the ray gives d+ * 255h/4.
    _, a, L, _, h = tk.contour_extents(0.0, 1.0, 2 + 0.5j, 1.0, 40.0, 0.1)
    s = tk.column_scratch(0.0, 1.0, 2 + 0.5j, 1.0, 40.0, 2, 0.1, GX, GW)
    n_ray = 8 * 4 * 8
    assert abs(s["lam_w"][:-n_ray].sum() - L) <= 1e-14 * L
    assert abs(s["lam_w"][-n_ray:].sum() - complex(C45, S45) * 255 * h / 4) <= 1e-14 * 64 * h


@pytest.mark.parametrize("rho", [0.0, 0.3, 4.0])
def test_member_sums_equal_the_spectral_core_on_the_rule(rho):
    # The factors split the kernels at the exponential: summing lam_w * CoreSix over the same
    # nodes must give the member's six values to rounding.
    k_m = 2 - 0.5j
    s = tk.column_scratch(rho, 1.0, k_m, 0.3, 40.0, 2, 0.1, GX, GW)
    for z, zp in [(0.2, -0.1), (1.0, -2.5)]:
        got = tk.column_member(s["gp"], s["gm"], s["fac"], z, zp)
        want = s["lam_w"] @ tk.core_six(z, zp, 1.0, k_m, s["lam"], rho, False)
        assert np.max(np.abs(got - want)) <= 1e-13 * np.max(np.abs(want))


# ---------------------------------------------------------------------------------------------
# Split of the non-empty columns at ceil(n/T) members (strictly more is big).

def split(counts, n_threads):
    offsets = np.cumsum([0] + counts)
    T, small, big = tk.columns_split(np.ones(len(counts)), offsets, np.ones(offsets[-1]), n_threads)
    return T, small, big


SPLITS = [
    # (counts, n_threads, expected small, expected big) at T = 2
    ([2, 2], 2, [0, 1], []),                 # exactly the unit size is small
    ([3, 1], 2, [1], [0]),
    ([0, 4, 0], 2, [], [1]),                 # empty columns are in neither list
    ([1, 0, 6, 2, 1], 2, [0, 3, 4], [2]),    # unit ceil(10/2) = 5
    ([3, 1], 1, [0, 1], []),                 # T = 1: everything is small
]


@pytest.mark.parametrize("counts, n_threads, small, big", SPLITS)
def test_split_at_the_unit_size(counts, n_threads, small, big):
    T, got_small, got_big = split(counts, n_threads)
    if T != n_threads:
        pytest.skip("needs 2 OpenMP threads")
    assert (got_small, got_big) == (small, big)


@pytest.mark.parametrize("n_threads", [0, -1, 10**6])
def test_thread_count_defaults_and_caps_at_openmp(n_threads):
    assert split([1], n_threads)[0] == split([1], 0)[0] >= 1


# ---------------------------------------------------------------------------------------------
# The whole driver with a chosen budget and a hook that throws inside one work item.

BYTES_PER_NODE = 192
COLUMN = dict(k_p=1.0, k_m=2 + 0.5j, lam_mult=40.0, p=1, detour=0.1, gx=GX, gw=GW)


def run(columns, n_threads, budget=1e15, fail=(-2, -2, 0)):
    rho = [r for r, _ in columns]
    offsets = np.cumsum([0] + [len(m) for _, m in columns])
    z = np.array([h[0] for _, m in columns for h in m])
    zp = np.array([h[1] for _, m in columns for h in m])
    c = COLUMN
    return tk.six_columns_run(c["k_p"], c["k_m"], rho, offsets, z, zp, c["lam_mult"], c["p"], c["detour"],
                              n_threads, c["gx"], c["gw"], budget, *fail)


def nodes(rho, dz_min):
    c = COLUMN
    return tk.column_node_count(rho, c["k_p"], c["k_m"], dz_min, c["lam_mult"], c["p"], c["detour"], len(GX),
                                1e18)["nodes"]


TWO_SMALL = [(0.3, [(0.5, -0.5)]), (0.3, [(0.5, -0.5)])]


def test_budget_counts_the_scratches_alive_together():
    n = nodes(0.3, 1.0)
    budget = BYTES_PER_NODE * 1.5 * n         # one scratch fits, two do not
    if split([1, 1], 2)[0] < 2:
        pytest.skip("needs 2 OpenMP threads")
    with pytest.raises(MemoryError, match=f"columns need {2 * n:.0f} quadrature nodes at once on 2 threads"):
        run(TWO_SMALL, 2, budget)
    one_at_a_time = run(TWO_SMALL, 1, budget)
    assert one_at_a_time.tobytes() == run(TWO_SMALL, 2).tobytes()
    # a big column's scratch is the only one alive while its members run
    big = [(0.3, [(0.5, -0.5), (0.6, -0.5), (0.7, -0.5)])]
    assert np.all(np.isfinite(run(big, 2, budget)))
    # counting stops at the cap; the reported size is the quick estimate, here exact
    with pytest.raises(MemoryError, match=f"^column 0 needs about {n:.0f} quadrature nodes"):
        run(big, 2, BYTES_PER_NODE * 0.5 * n)


MIXED = [(0.3, [(0.5, -0.5), (0.0, -0.2)]), (1.0, [(0.1, -0.1), (1.0, 0.0)]),
         (0.5, [(0.02 * k, -0.1) for k in range(40)])]    # n = 44, unit 22: column 2 is big
INJECTED = [
    ("small column build", (0, -1, 1), MemoryError, None),
    ("small column member", (1, 3, 2), RuntimeError, "injected failure in column 1, member 3"),
    ("big column build", (2, -1, 1), MemoryError, None),
    ("big column member, bad_alloc", (2, 21, 1), MemoryError, None),
    ("big column member, other error", (2, 21, 2), RuntimeError, "injected failure in column 2, member 21"),
]


@pytest.mark.parametrize("fail, error, message", [c[1:] for c in INJECTED], ids=[c[0] for c in INJECTED])
def test_failure_inside_a_region_is_raised_after_it(fail, error, message):
    assert split([2, 2, 40], 2)[2] == [2] or split([1], 2)[0] < 2
    with pytest.raises(error, match=message):
        run(MIXED, 2, fail=fail)
    # the process and the module carry on, with the same result as the untouched driver
    assert np.all(np.isfinite(run(MIXED, 2)))
