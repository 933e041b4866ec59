"""Concurrent callers: Python threads calling both entry points at once, on different inputs,
get bitwise the results of serial calls, and their errors stay their own."""

import threading

import numpy as np
import pytest

import _near_interface_accel as nia

GX, GW = np.polynomial.legendre.leggauss(8)
N_CALLERS = 4
ROUNDS = 4


def batch_inputs(i):
    rng = np.random.default_rng(100 + i)
    n = 12
    return dict(k_p=1.0 + 0.25 * i, k_m=(2.0 + 0.5 * i) - (0.1 + 0.2 * i) * 1j, rho=rng.uniform(0.0, 3.0, n),
                z=rng.uniform(0.0, 1.0, n), zp=-rng.uniform(0.0, 1.0, n), rtol=1e-9, lam_mult=40.0, depth=25,
                detour=0.1, gx=GX, gw=GW)


def columns_inputs(i):
    """One column too big to be a unit (its members run in parallel) and a few small ones."""
    rng = np.random.default_rng(200 + i)
    counts = [150, 3, 0, 5, 2]
    n = sum(counts)
    # each caller its own thread request: schedules differ, results must not
    return dict(k_p=1.0, k_m=(3.0 - 0.3 * i) - 0.4j, rho=rng.uniform(0.0, 2.0, len(counts)),
                offsets=np.cumsum([0] + counts), z=rng.uniform(0.0, 1.0, n), zp=-rng.uniform(0.0, 1.0, n),
                lam_mult=40.0, p=3, detour=0.1, n_threads=[0, 1, 2, -1][i % 4], gx=GX, gw=GW)


# Calls that must fail the same way while the others run: the batch's ray budget (the single
# upward ray of a pair 1e-300 apart never goes quiet) and a columns argument check.
def batch_failure(i):
    b = batch_inputs(i)
    flat = np.zeros_like(b["rho"])
    return dict(b, rho=flat, z=flat, zp=np.full_like(flat, -1e-300), depth=0)


def columns_failure(i):
    return dict(columns_inputs(i), p=21)


def test_concurrent_callers_get_the_serial_results():
    serial = [(nia.near_interface_six_batch(**batch_inputs(i)), nia.near_interface_six_columns(**columns_inputs(i)))
              for i in range(N_CALLERS)]
    assert all(np.all(np.isfinite(b)) and np.all(np.isfinite(c)) for b, c in serial)

    start = threading.Barrier(N_CALLERS)
    results = [[] for _ in range(N_CALLERS)]
    problems = []

    def caller(i):
        try:
            start.wait()
            for r in range(ROUNDS):
                # callers alternate which function they start with, so both run side by side
                order = ("batch", "columns") if (i + r) % 2 == 0 else ("columns", "batch")
                for which in order:
                    if which == "batch":
                        results[i].append(("batch", nia.near_interface_six_batch(**batch_inputs(i))))
                        with pytest.raises(RuntimeError, match="^rotated tail did not go quiet"):
                            nia.near_interface_six_batch(**batch_failure(i))
                    else:
                        results[i].append(("columns", nia.near_interface_six_columns(**columns_inputs(i))))
                        with pytest.raises(ValueError, match="^column p out of range$"):
                            nia.near_interface_six_columns(**columns_failure(i))
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            problems.append((i, repr(e)))

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(N_CALLERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert not problems
    for i, got in enumerate(results):
        assert len(got) == 2 * ROUNDS
        for which, array in got:
            want = serial[i][0] if which == "batch" else serial[i][1]
            assert array.tobytes() == want.tobytes(), f"caller {i}, {which}"
