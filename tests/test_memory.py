"""Memory: repeated calls keep the resident set flat, and the columns path's MemoryError
paths leave the process alive and its next call correct. Both run in a child process, the
second under a lowered address-space limit."""

import json
import os
import subprocess
import sys

import pytest

from references import running_under_asan

ASAN = running_under_asan()
asan_skip = pytest.mark.skipif(ASAN, reason="under AddressSanitizer freed memory sits in quarantine and a failed "
                               "allocation aborts instead of throwing")

COMMON = r"""
import json, os, resource
import numpy as np
import _near_interface_accel as nia

GX, GW = np.polynomial.legendre.leggauss(2)
GX8, GW8 = np.polynomial.legendre.leggauss(8)
PAGE = os.sysconf("SC_PAGE_SIZE")
rng = np.random.default_rng(3)


def statm(field):
    with open("/proc/self/statm") as f:
        return int(f.read().split()[field]) * PAGE


def batch(**kw):
    args = dict(k_p=1.0, k_m=2 - 0.5j, rho=[0.3, 1.0], z=[0.5, 0.0], zp=[-0.5, -1.0], rtol=1e-8, lam_mult=40.0,
                depth=20, detour=0.1, gx=GX, gw=GW)
    return nia.near_interface_six_batch(**dict(args, **kw))


def columns(**kw):
    args = dict(k_p=1.0, k_m=2 - 0.5j, rho=[0.3, 1.0], offsets=[0, 2, 3], z=[0.5, 0.0, 1.0], zp=[-0.5, -0.2, 0.0],
                lam_mult=40.0, p=2, detour=0.1, n_threads=0, gx=GX, gw=GW)
    return nia.near_interface_six_columns(**dict(args, **kw))
"""

# ---------------------------------------------------------------------------------------------
# 10 000 calls, 2 000 of each kind: both entry points returning (inputs that need converting,
# so every call makes array copies), an argument error, the scratch budget's MemoryError and
# the batch's RuntimeError. A leak of one result per successful batch call would add 1.7 MB,
# of one columns result 50 MB; the resident set measured here moves by well under 0.1 MB.
RSS_GROWTH_LIMIT = 1 << 20

REPEATED_CALLS = COMMON + r"""
zc, zpc = rng.uniform(0, 1, 1024), -rng.uniform(0, 1, 1024)
zb, zpb, rhob = (list(v) for v in (rng.uniform(0, 1, 8), -rng.uniform(0, 1, 8), rng.uniform(0.1, 2, 8)))
kinds = [
    lambda: columns(rho=[0.5], offsets=[0, 256], z=zc[::4], zp=zpc[::4], p=0, n_threads=1),
    lambda: batch(rho=rhob, z=zb, zp=zpb, rtol=1.0, depth=0),
    lambda: columns(rho=[0.5, 0.5], offsets=[0, 300, 256], z=zc[::4], zp=zpc[::4]),
    lambda: columns(rho=[0.5], offsets=[0, 256], z=zc[::4], zp=zpc[::4], p=20, gx=GX8, gw=GW8),
    lambda: batch(rho=[0.0], z=[0.0], zp=[-1e-300], depth=0, gx=[0.0], gw=[2.0]),
]
outcomes = set()


def rounds(k):
    for _ in range(k):
        for i, f in enumerate(kinds):
            try:
                f()
                outcomes.add((i, "ok"))
            except (ValueError, MemoryError, RuntimeError) as e:
                outcomes.add((i, type(e).__name__))


rounds(200)  # warm-up: allocator pools and caches settle
before = statm(1)
rounds(2000)
print(json.dumps({"growth": statm(1) - before, "outcomes": sorted(outcomes)}))
"""


@asan_skip
def test_repeated_calls_keep_resident_memory_flat():
    run = subprocess.run([sys.executable, "-c", REPEATED_CALLS], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout)
    assert report["outcomes"] == [[0, "ok"], [1, "ok"], [2, "ValueError"], [3, "MemoryError"], [4, "RuntimeError"]]
    assert report["growth"] <= RSS_GROWTH_LIMIT, f"resident set grew by {report['growth']} bytes"


# ---------------------------------------------------------------------------------------------
# Under an address-space limit 64 MiB above what the warmed-up process maps, the columns path
# fails each way it can: a small column's scratch inside the parallel region, a big column's
# scratch on the calling thread, the result array, and the scratch budget (p = 20). Each call
# raises MemoryError with a message, and the next calls still give bitwise the results from
# before the limit. The scratch budget is half the address-space limit, so the two scratches
# that fail are sized between the 64 MiB left and that half: about 100 MB each (the small
# column at rho = 500 and p = 4 beside a tiny one, the big column at p = 11).
LIMITED = COMMON + r"""
want = (batch().tobytes(), columns().tobytes())
heights = rng.uniform(0, 1, 3), -rng.uniform(0, 1, 3)
many = np.full(4_000_000, 0.5), np.full(4_000_000, -0.5)  # a 384 MB result
for t in (1, 2, 0):  # the OpenMP threads and their malloc arenas exist before the limit
    columns(n_threads=t)
    columns(rho=[0.5], offsets=[0, 3], z=heights[0], zp=heights[1], n_threads=t)
    batch()

failing = {
    "small column": dict(rho=[0.5, 500.0], offsets=[0, 1, 2], z=[0.5, 0.4], zp=[-0.5, -0.1], p=4, n_threads=2,
                         gx=GX8, gw=GW8),
    "big column": dict(rho=[0.5], offsets=[0, 3], z=heights[0], zp=heights[1], p=11, n_threads=2,
                       gx=GX8, gw=GW8),
    "result array": dict(rho=[0.5], offsets=[0, many[0].size], z=many[0], zp=many[1], p=0),
    "scratch budget": dict(p=20, gx=GX8, gw=GW8),
}
resource.setrlimit(resource.RLIMIT_AS, (statm(0) + (64 << 20), resource.RLIM_INFINITY))
report = {}
for name, kw in failing.items():
    try:
        columns(**kw)
        outcome = "returned"
    except MemoryError as e:
        outcome = "MemoryError" if str(e) else "MemoryError without a message"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    report[name] = [outcome, batch().tobytes() == want[0] and columns().tobytes() == want[1]]
print(json.dumps(report))
"""


@asan_skip
def test_memory_errors_leave_the_process_working():
    run = subprocess.run([sys.executable, "-c", LIMITED], capture_output=True, text=True, timeout=600,
                         env={**os.environ, "OMP_NUM_THREADS": "2"})
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout)
    assert report == {name: ["MemoryError", True] for name in
                      ("small column", "big column", "result array", "scratch budget")}


# ---------------------------------------------------------------------------------------------
# The front door's memory check under an address-space limit LEFT bytes above what the process
# maps (twice that for a cold process): a fill sized at 0.9 times its budget (three quarters of
# what is left) completes with the rows of an unlimited fill; one at 1.1 times is refused with
# MemoryError before any work, and the process carries on. Each fill is sized by the check's
# own estimate of it (its bytes and the address space its threads map).
LEFT = 200 << 20

FRONT_DOOR = r"""
import json, resource, sys
import numpy as np
import near_interface as ni
from near_interface import _checks, _grouping, _memory

KM = 3.16 - 0.16j
kind, left, warm = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "warm"


def flat(obs, src):
    rho = np.hypot(obs[:, None, 0] - src[None, :, 0], obs[:, None, 1] - src[None, :, 1]).reshape(-1)
    return rho, np.repeat(obs[:, 2], src.shape[0]), np.tile(src[:, 2], obs.shape[0])


def fill(n):
    rng = np.random.default_rng(5)
    if kind == "unique pairs":
        return (rng.uniform(0, 6, n), rng.uniform(0, 1.5, n), -rng.uniform(0, 1.5, n)), 1e-3
    if kind == "interpolated":
        c = np.linspace(0.1, 1.0, 6)
        grid = np.meshgrid(np.linspace(0.05, 30.0, max(n // 36, 2)), c, -c, indexing="ij")
        return tuple(a.ravel() for a in grid), 1e-6
    a = max(int(n ** 0.5) // 20, 1) * 20  # wires of 20 segments in the air against rods of 20
    h = np.tile(np.linspace(0.1, 2.0, 20), a // 20)
    obs, src = (np.column_stack([rng.uniform(0, 30, (a // 20, 2)).repeat(20, axis=0), s * h + o])
                for s, o in ((1, 0.0), (-1, 0.1)))
    return ((obs, src) if kind == "grid" else flat(obs, src)), 1e-6


def run(args, tol):
    return (ni.six_integrals_grid if kind == "grid" else ni.six_integrals)(1.0, KM, *args, tol=tol)


def estimate(n):
    args, tol = fill(n)
    p = _checks.check_pairs(*(flat(*args) if kind == "grid" else args))
    cols = _grouping.group_columns(p.rho, p.z, p.zp, tol, abs(KM))
    return sum(_memory.fill_need(cols, 0, kind != "grid"))  # bytes and BLAS buffers: what ulimit -v counts


def sized(share):
    # the largest fill whose estimate is within `share` of the budget, by bisection (a fill
    # takes at least PAIR_BYTES a pair)
    target = share * 0.75 * left
    lo, hi = 1000, int(target / _memory.PAIR_BYTES)
    while hi - lo > max(lo // 200, 1):
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if estimate(mid) <= target else (lo, mid)
    return lo, estimate(lo) / (0.75 * left)


if warm:
    run(*fill(20_000))  # the thread team, its scratches, BLAS buffers and the allocator's pools exist
cases = {share: sized(share) for share in (1.1, 0.9)}
inputs = {share: fill(n) for share, (n, _) in cases.items()}
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + left, resource.RLIM_INFINITY))
report = {"budget": 0.75 * _memory.memory_left() / left}
got = {}
for share in (1.1, 0.9):
    try:
        got[share] = run(*inputs[share]).tobytes()
        outcome = "rows"
    except MemoryError as e:
        outcome = "refused" if "more than the budget" in str(e) else f"MemoryError: {e}"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    report[str(share)] = [cases[share][1], outcome]
report["after"] = run(*fill(2000)).shape[-1]
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
report["same rows"] = all(rows == run(*inputs[share]).tobytes() for share, rows in got.items())
print(json.dumps(report))
"""


@asan_skip
@pytest.mark.parametrize("kind, warm", [("unique pairs", "warm"), ("interpolated", "warm"), ("flat", "warm"),
                                        ("grid", "warm"), ("grid", "cold"), ("unique pairs", "cold")])
def test_a_fill_the_check_lets_through_completes_under_ulimit_v(kind, warm):
    """Warm: after a fill of its kind. Cold: the first fill of the process, whose threads have
    yet to start and to map their BLAS buffers (which OpenBLAS cannot do without ending the
    process)."""
    left = LEFT if warm == "warm" else 2 * LEFT  # room for the threads a cold process starts
    run = subprocess.run([sys.executable, "-c", FRONT_DOOR, kind, str(left), warm], capture_output=True,
                         text=True, timeout=600, env={**os.environ, "OMP_NUM_THREADS": "2"})
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout)
    assert 0.7 <= report["budget"] <= 0.75  # three quarters of what is left, less the few pages the report takes
    for share in (1.1, 0.9):
        assert abs(report[str(share)][0] - share) < 0.05  # sized as meant
    assert report["1.1"][1] == "refused" and report["0.9"][1] == "rows" and report["same rows"]
    assert report["after"] == 6


@asan_skip
def test_the_estimate_is_within_a_quarter_of_the_measured_peak():
    """Each kind of fill, in a process of its own: the check's estimate against the peak
    resident set the fill adds (benchmarks/memory_peaks.py, at three tenths of its sizes)."""
    script = os.path.join(os.path.dirname(__file__), os.pardir, "benchmarks", "memory_peaks.py")
    run = subprocess.run([sys.executable, script, "--json", "--scale", "0.3"], capture_output=True, text=True,
                         timeout=600, env={**os.environ, "OMP_NUM_THREADS": "2"})
    assert run.returncode == 0, run.stderr[-3000:]
    fills = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(fills) == 5
    ratios = {f["kind"]: f["estimate"] / f["rss"] for f in fills}
    assert all(0.75 <= r <= 1.25 for r in ratios.values()), ratios
