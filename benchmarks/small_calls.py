#!/usr/bin/env python3
"""The fixed cost of small calls: six_integrals on 1, 10 and 100 pairs against the front door
of a baseline commit (taken from git as `interpolation.py` takes it, both on this build's
module), interleaved call by call.

    PYTHONPATH=<build dir> python benchmarks/small_calls.py [--baseline e374bb9] [--calls 300]

Pairs: a buried wire's points seen from one height (rho 1 .. 5 m, z 1 m, zp -0.5 m), 7 MHz,
eps_r 13, 5 mS/m; tol 1e-6 and 1e-10, one thread. A time is the median of the calls, in ms;
the rows of both front doors are compared bit for bit.
"""
from __future__ import annotations

import argparse
import tempfile
import time

import numpy as np

import near_interface as ni
from interpolation import load_baseline


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", default="e374bb9")
    ap.add_argument("--calls", type=int, default=300)
    args = ap.parse_args()
    k_p, k_m = ni.ground_wavenumbers(13, 5e-3, 7e6)
    with tempfile.TemporaryDirectory() as folder:
        base = load_baseline(args.baseline, folder)
        print(f"| pairs | tol | {args.baseline} ms | now ms | speed-up | same bits |")
        print("|---|---|---|---|---|---|")
        for n in (1, 10, 100):
            rho, z, zp = np.linspace(1.0, 5.0, n), np.full(n, 1.0), np.full(n, -0.5)
            for tol in (1e-6, 1e-10):
                def now():
                    return ni.six_integrals(k_p, k_m, rho, z, zp, tol=tol, n_threads=1)

                def then():
                    return base.six_integrals(k_p, k_m, rho, z, zp, tol=tol, n_threads=1)

                same = now().tobytes() == then().tobytes()
                times: dict[str, list[float]] = {"now": [], "then": []}
                for _ in range(args.calls):
                    for name, fn in (("then", then), ("now", now)):
                        t0 = time.perf_counter()
                        fn()
                        times[name].append(time.perf_counter() - t0)
                a, b = (1e3 * float(np.median(times[k])) for k in ("then", "now"))
                print(f"| {n} | {tol:g} | {a:.3f} | {b:.3f} | {a / b:.2f}x | {same} |", flush=True)


if __name__ == "__main__":
    main()
