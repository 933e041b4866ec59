#!/usr/bin/env python3
"""A fill spread over a dask.distributed cluster with near_interface, bitwise equal to a local fill.

    python examples/dask_columns.py                       # a LocalCluster on this machine
    python examples/dask_columns.py --scheduler tcp://host:8786

six_integrals(..., client=client) cuts the fill into chunks of whole columns and runs each as
one task; workers need only NumPy and this package installed.
"""
from __future__ import annotations

import argparse
import time

import numpy as np
from dask.distributed import Client, LocalCluster

import near_interface as ni


def wire_fill(n_rho: int, n_seg: int, height: float = 2.0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """rho, z, zp of a wire-crossing fill: every (z, zp) segment pair at each rho."""
    rho = np.geomspace(0.02, 8.0, n_rho)
    centres = (np.arange(n_seg) + 0.5) * (height / n_seg)
    zz, zzp = np.meshgrid(centres, -centres, indexing="ij")
    return np.repeat(rho, zz.size), np.tile(zz.ravel(), n_rho), np.tile(zzp.ravel(), n_rho)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scheduler", default=None, help="address of a running scheduler (default: a LocalCluster)")
    ap.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes (default 2)")
    ap.add_argument("--n-rho", type=int, default=24, help="distances of the fill (default 24)")
    ap.add_argument("--n-seg", type=int, default=12, help="segments per wire half (default 12)")
    ap.add_argument("--km", type=complex, default=3.1662 - 0.1579j, help="ground wavenumber, k_p = 1")
    ap.add_argument("--tol", type=float, default=1e-8, help="requested accuracy (default 1e-8)")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds before giving up (default 600)")
    args = ap.parse_args()

    rho, z, zp = wire_fill(args.n_rho, args.n_seg)
    local = ni.six_integrals(1.0, args.km, rho, z, zp, tol=args.tol)
    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, host="127.0.0.1",
                               dashboard_address="127.0.0.1:0")
        client = Client(cluster)
    try:
        t0 = time.perf_counter()
        spread = ni.six_integrals(1.0, args.km, rho, z, zp, tol=args.tol, client=client, timeout=args.timeout)
        elapsed = time.perf_counter() - t0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    same = spread.shape == local.shape and spread.tobytes() == local.tobytes()
    print(f"{rho.size} pairs: {elapsed:.2f} s on the cluster; bitwise equal to a local fill: {same}")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
