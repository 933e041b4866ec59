"""Fuzzing every native entry point with adversarial arguments: every call returns a complete
(n, 6) complex128 array or raises ValueError, TypeError, RuntimeError or MemoryError with a
message; no call crashes, hangs, or touches its inputs. The calls run in a worker process
(tests/fuzz_harness.py) so that a crash or a hang fails the test instead of pytest. The
front door's six_integrals and six_integrals_grid are fuzzed the same way
(tests/fuzz_front_door.py), their cluster arguments included.

The long campaign over the same generators is tools/fuzz_campaign.py."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis.errors import HypothesisDeprecationWarning

import _near_interface_accel as nia
import fuzz_front_door as ff
import fuzz_harness as fh

# Examples per entry point: about 25 s each on two cores (two to three times that in the
# sanitizer build). A seeded (derandomized) run, so CI always tries the same cases; the
# campaign (tools/fuzz_campaign.py) explores further.
EXAMPLES = int(os.environ.get("NIA_FUZZ_EXAMPLES", "1500"))
# Seconds a single case may take. Cases are built to finish in well under a second (small
# n, depth, p and Gauss rules), so this only separates a hang from a slow machine or a
# sanitizer build.
CASE_TIMEOUT = float(os.environ.get("NIA_FUZZ_TIMEOUT", "60"))

FUZZ_SETTINGS = settings(max_examples=EXAMPLES, derandomize=True, database=None, deadline=None,
                         phases=[Phase.generate],
                         suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@pytest.fixture(scope="module")
def worker():
    w = fh.Worker(CASE_TIMEOUT)
    yield w
    w.close()


def fuzz(worker, strategy, how=FUZZ_SETTINGS):
    """Runs the generated cases and fails with every case that broke the property (each
    printed so that it can be replayed with tools/fuzz_campaign.py --replay)."""
    failures = []

    @how
    @given(case=strategy)
    def run(case):
        outcome = worker.run(case)
        if fh.is_failure(outcome):
            failures.append(f"{outcome[0]}: {outcome[1]}\ncase: {case!r}")

    with warnings.catch_warnings():
        # A connection retry of an earlier test's dask cluster may still draw its back-off
        # from the global `random` while these cases are drawn, which Hypothesis takes for a
        # strategy using `random`. The harness's strategies never use it.
        warnings.filterwarnings("ignore", message="Do not use the `random` module inside strategies",
                                category=HypothesisDeprecationWarning)
        run()
    assert not failures, f"{len(failures)} failing cases; the first ones:\n\n" + "\n\n".join(failures[:5])


# The harness itself, on a stand-in function that misbehaves: a worker that dies, one that
# stops answering, a wrong exception, a wrong shape, rows left unwritten and a modified
# input are each reported, and the next case runs in a fresh worker.
SELF_CHECKS = [("abort", "crash"), ("sleep", "hang"), ("raise", "violation"), ("shape", "violation"),
               ("unwritten", "violation"), ("modify", "violation"), ("fine", "ok")]


@pytest.mark.parametrize("action, reported", SELF_CHECKS, ids=[c[0] for c in SELF_CHECKS])
def test_harness_reports_failures(action, reported):
    w = fh.Worker(timeout=2.0)
    try:
        assert w.run(("selftest", action))[0] == reported
        assert w.run(("selftest", "fine"))[0] == "ok"
    finally:
        w.close()


# The fast, band and grid entries take the columns entry's arguments and more: a shorter run
# each, their shared checks being fuzzed at length through the columns entry.
NATIVE_EXAMPLES = {"batch": EXAMPLES, "columns": EXAMPLES, "fast": EXAMPLES // 3, "band": EXAMPLES // 3,
                   "grid": EXAMPLES // 3}


@pytest.mark.parametrize("entry", list(fh.NATIVE_CASES))
def test_fuzz_native_entry(worker, entry):
    fuzz(worker, fh.NATIVE_CASES[entry](), settings(FUZZ_SETTINGS, max_examples=max(NATIVE_EXAMPLES[entry], 1)))


# Front-door cases cost more (grouping, the self-check, now and then a dask cluster): fewer.
FRONT_EXAMPLES = int(os.environ.get("NIA_FUZZ_FRONT_EXAMPLES", "300"))


@pytest.mark.parametrize("call", ["six_integrals", "six_integrals_grid"])
def test_fuzz_front_door(worker, call):
    strategy = ff.front_case() if call == "six_integrals" else ff.front_grid_case()
    fuzz(worker, strategy, settings(FUZZ_SETTINGS, max_examples=FRONT_EXAMPLES))


# ---------------------------------------------------------------------------------------------
# Found while building the fuzzer: with a tolerance that no segment can meet (rtol < 0 or
# NaN) the adaptive quadrature kept bisecting segments that no longer split, handing the
# same segment down until the thread's stack overflowed (with a large depth the process
# crashed within milliseconds, e.g. near_interface_six_batch with rtol = -1 and depth =
# 100000). A segment whose midpoint is not strictly inside it is now taken as it stands.
# Run in a child process, so the old fault fails the test instead of killing pytest.

UNSPLITTABLE = [
    ("two ulps", "1.0", "np.nextafter(np.nextafter(1.0, 2.0), 2.0)", 7),
    ("one subnormal", "0.0", "5e-324", 3),
    ("infinite end", "1.0", "math.inf", 3),
    ("NaN end", "math.nan", "1.0", 3),
    ("midpoint overflows", "1e308", "1.7e308", 3),
]
UNSPLITTABLE_SCRIPT = """
import math, numpy as np, _nia_testkit as tk
gx, gw = np.polynomial.legendre.leggauss(3)
for rtol in (-1.0, math.nan):
    _, count = tk.adaptive_segment(lambda x: [complex(x, 1.0)] * 6, {a}, {b}, rtol, 2**31 - 1, gx, gw, None, 0.0)
    print(count)
"""


@pytest.mark.parametrize("a, b, rules", [c[1:] for c in UNSPLITTABLE], ids=[c[0] for c in UNSPLITTABLE])
def test_segment_that_cannot_split_ends_the_recursion(a, b, rules):
    pytest.importorskip("_nia_testkit")
    run = subprocess.run([sys.executable, "-c", UNSPLITTABLE_SCRIPT.format(a=a, b=b)], capture_output=True,
                         text=True, timeout=CASE_TIMEOUT)
    assert run.returncode == 0, run.stderr[-2000:]
    # every rule application costs 3 evaluations: W and the two halves, then two more per child
    assert run.stdout.split() == [str(3 * rules)] * 2


# Found by the fuzzer under the sanitizers: a C-contiguous array at an odd address (a view
# into a byte buffer) reached the kernels uncopied, and reading doubles or int64s from it
# is undefined behaviour (UBSan: misaligned address). Such arrays are now converted to
# aligned copies; under tools/sanitize.sh this test fails without that conversion.

def misaligned(values, dtype=np.float64):
    a = np.asarray(values, dtype=dtype)
    out = np.zeros(a.nbytes + 1, np.uint8)[1:].view(dtype)
    out[...] = a
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


GX, GW = np.polynomial.legendre.leggauss(6)
MISALIGNED_CALLS = [
    ("near_interface_six_batch",
     dict(k_p=1.0, k_m=2 - 0.5j, rho=[0.0, 0.3], z=[0.5, 0.0], zp=[-0.5, -1.0], rtol=1e-8, lam_mult=40.0, depth=20,
          detour=0.1, gx=GX, gw=GW), ["rho", "z", "zp", "gx", "gw"]),
    ("near_interface_six_columns",
     dict(k_p=1.0, k_m=2 - 0.5j, rho=[0.3, 0.0], offsets=[0, 2, 3], z=[0.5, 0.0, 1.0], zp=[-0.5, -0.2, -1.0],
          lam_mult=40.0, p=2, detour=0.1, n_threads=0, gx=GX, gw=GW), ["rho", "offsets", "z", "zp", "gx", "gw"]),
]


@pytest.mark.parametrize("name, args, arrays", MISALIGNED_CALLS, ids=[c[0] for c in MISALIGNED_CALLS])
def test_misaligned_arrays_give_the_aligned_results(name, args, arrays):
    fn = getattr(nia, name)
    shifted = {k: misaligned(v, np.int64 if k == "offsets" else np.float64) if k in arrays else v
               for k, v in args.items()}
    assert fn(**shifted).tobytes() == fn(**args).tobytes()
