"""Bit-for-bit check of the six-point batch (and of the columns path's scalar and best
member loops) across a code change.

    PYTHONPATH=build/dev-x python benchmarks/bitwise_check.py --save before.npz
    ... change, rebuild ...
    PYTHONPATH=build/dev-x python benchmarks/bitwise_check.py --compare before.npz

The triples vary every branch the adaptive path takes: lossless and lossy grounds,
rho = 0 (one bare ray), z = zp = 0 (no decay clamp), deep pairs (clamp lifts the head),
L < a, tolerances from 1e-3 to 1e-12, small and large depth budgets and Gauss rules of
4 to 12 points. A batch that raises (rays that do not go quiet, or refused settings such
as lam_mult 0.9) is recorded by its error message.
"""

import argparse
import sys

import numpy as np

import _near_interface_accel as nia

try:
    import _nia_testkit as tk
except ImportError:  # the columns part needs the test kit
    tk = None

K_M = [2 + 0.5j, 2 - 0.5j, 1.0 + 0j, 5 - 0.05j, 0.3 - 2.0j, 1.5 - 0.2j]
RTOLS = [1e-3, 1e-6, 1e-9, 1e-12]
RULES = [(4, 12), (8, 40), (12, 6)]  # (ng, depth)
SETTINGS = [(40.0, 0.1), (0.9, 0.1), (40.0, 0.0), (100.0, 2.0)]  # (lam_mult, detour)


def triples(seed=11, n=14):
    rng = np.random.default_rng(seed)
    rho = np.r_[0.0, -0.0, 0.3, 1e-7, rng.uniform(0.01, 6.0, n - 4)]
    z = np.r_[0.5, 0.0, 0.0, 0.2, rng.uniform(0.0, 2.0, n - 4)]
    zp = np.r_[-0.5, -1.0, 0.0, -40.0, -rng.uniform(0.0, 3.0, n - 4)]
    return rho, z, zp


def batch_results():
    rho, z, zp = triples()
    out = {}
    for a, k_m in enumerate(K_M):
        for b, rtol in enumerate(RTOLS):
            for c, (ng, depth) in enumerate(RULES):
                gx, gw = np.polynomial.legendre.leggauss(ng)
                for d, (lam_mult, detour) in enumerate(SETTINGS):
                    key = f"batch_{a}_{b}_{c}_{d}"
                    try:
                        out[key] = nia.near_interface_six_batch(1.0, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                                                gx, gw)
                    except (RuntimeError, ValueError) as e:
                        out[key] = np.array(str(e))
    return out


def columns_results():
    if tk is None:
        return {}
    gx, gw = np.polynomial.legendre.leggauss(8)
    rho = np.array([0.0, 0.3, 2.5, 6.0])
    heights = [(0.5, -0.5), (0.0, -0.05), (0.02, -0.1), (1.0, -3.0), (0.0, -40.0), (0.0, 0.0)]
    offsets = np.arange(len(rho) + 1) * len(heights)
    z = np.array([h[0] for h in heights] * len(rho))
    zp = np.array([h[1] for h in heights] * len(rho))
    zp[len(heights) - 1] = -0.01  # the rho = 0 column cannot hold z = zp = 0
    out = {}
    for a, k_m in enumerate(K_M[:3]):
        for isa in ("scalar", "best"):
            out[f"columns_{a}_{isa}"] = tk.six_columns_isa(1.0, k_m, rho, offsets, z, zp, 40.0, 3, 0.1, 2, gx, gw,
                                                           isa)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--save", metavar="FILE")
    g.add_argument("--compare", metavar="FILE")
    args = ap.parse_args()
    got = {**batch_results(), **columns_results()}
    if args.save:
        np.savez(args.save, **got)
        print(f"saved {len(got)} results to {args.save}")
        return 0
    ref = np.load(args.compare)
    differ = [k for k in ref.files if k not in got or ref[k].tobytes() != got[k].tobytes() or ref[k].dtype != got[k].dtype]
    n_rows = sum(v.shape[0] for v in got.values() if v.ndim == 2)
    print(f"compared {len(ref.files)} results ({n_rows} rows): {len(differ)} differ")
    for k in differ[:20]:
        print("  differs:", k)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
