#!/usr/bin/env python3
"""A columns fill spread over a dask.distributed cluster, bitwise equal to one local call.

near_interface_six_columns is pure (each member's row depends only on its own column's
rho, the column's members and the scalar settings) and releases the interpreter lock, so
a fill larger than one machine splits by columns: every chunk of whole columns is one
ordinary call on some worker, and concatenating the chunks' rows in order gives exactly
the array one call over the whole fill would give.

    python examples/dask_columns.py                       # a LocalCluster on this machine
    python examples/dask_columns.py --scheduler tcp://host:8786 --chunks 64

Workers need only NumPy and this package installed; the task is the module's own function,
which pickles by reference, so no code of this script is shipped to them.
"""
from __future__ import annotations

import argparse
import time

import numpy as np
from dask.distributed import Client, LocalCluster, wait

import _near_interface_accel as nia


def chunk_bounds(offsets: np.ndarray, n_chunks: int) -> list[tuple[int, int]]:
    """Column ranges [c0, c1) of about equal member counts; a column never straddles two chunks.

    Empty ranges are dropped, so fewer than n_chunks may come back (never more).
    """
    offsets = np.asarray(offsets, dtype=np.int64)
    n_cols = offsets.size - 1
    n = int(offsets[-1])
    # Cut at the first column boundary at or after each 1/n_chunks share of the members.
    shares = n * np.arange(1, max(n_chunks, 1)) // max(n_chunks, 1)
    cuts = np.searchsorted(offsets, shares, side="left")
    edges = np.unique(np.concatenate(([0], np.clip(cuts, 0, n_cols), [n_cols])))
    return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]) if b > a]


def chunk_args(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw, c0, c1):
    """Arguments of near_interface_six_columns for columns c0 .. c1-1 alone."""
    m0, m1 = int(offsets[c0]), int(offsets[c1])
    return (k_p, k_m, rho[c0:c1], offsets[c0:c1 + 1] - m0, z[m0:m1], zp[m0:m1], lam_mult, p, detour,
            n_threads, gx, gw)


def six_columns_distributed(client, k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx, gw, *,
                            n_chunks: int, n_threads: int = 1, timeout: float | None = None) -> np.ndarray:
    """near_interface_six_columns over the whole fill, computed as n_chunks tasks on the cluster.

    n_threads is each task's OpenMP thread count: with one task per worker thread, 1 keeps
    the machine from being oversubscribed. Errors of a chunk (ValueError, MemoryError) are
    raised here, as a local call would raise them; after `timeout` seconds without all
    results, TimeoutError.
    """
    rho = np.ascontiguousarray(rho, dtype=np.float64)
    offsets = np.ascontiguousarray(offsets, dtype=np.int64)
    z = np.ascontiguousarray(z, dtype=np.float64)
    zp = np.ascontiguousarray(zp, dtype=np.float64)
    gx = np.ascontiguousarray(gx, dtype=np.float64)
    gw = np.ascontiguousarray(gw, dtype=np.float64)
    bounds = chunk_bounds(offsets, n_chunks)
    if not bounds:  # no columns at all: one local call gives the empty (0, 6) array, or its error
        return nia.near_interface_six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads,
                                              gx, gw)
    futures = [client.submit(nia.near_interface_six_columns,
                             *chunk_args(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw,
                                         c0, c1),
                             pure=False)
               for c0, c1 in bounds]
    wait(futures, timeout=timeout)
    return np.concatenate(client.gather(futures), axis=0)


def wire_fill(n_rho: int, n_seg: int, height: float = 2.0) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """rho, offsets, z, zp of a wire-crossing fill: every (z, zp) segment pair at each rho."""
    rho = np.geomspace(0.02, 8.0, n_rho)
    centres = (np.arange(n_seg) + 0.5) * (height / n_seg)
    zz, zzp = np.meshgrid(centres, -centres, indexing="ij")
    z = np.tile(zz.ravel(), n_rho)
    zp = np.tile(zzp.ravel(), n_rho)
    offsets = np.arange(n_rho + 1, dtype=np.int64) * zz.size
    return rho, offsets, z, zp


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scheduler", default=None, help="address of a running scheduler (default: a LocalCluster)")
    ap.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes (default 2)")
    ap.add_argument("--chunks", type=int, default=8, help="tasks the fill is split into (default 8)")
    ap.add_argument("--n-rho", type=int, default=24, help="columns of the fill (default 24)")
    ap.add_argument("--n-seg", type=int, default=12, help="segments per wire half (default 12)")
    ap.add_argument("--km", type=complex, default=3.1662 - 0.1579j, help="lower-medium wavenumber (default 3.1662-0.1579j)")
    ap.add_argument("--p", type=int, default=3, help="resolution of the fixed rule, 0..20 (default 3)")
    args = ap.parse_args()

    rho, offsets, z, zp = wire_fill(args.n_rho, args.n_seg)
    gx, gw = np.polynomial.legendre.leggauss(8)
    settings = dict(k_p=1.0, k_m=args.km, lam_mult=40.0, p=args.p, detour=0.1)
    local = nia.near_interface_six_columns(settings["k_p"], settings["k_m"], rho, offsets, z, zp,
                                           settings["lam_mult"], settings["p"], settings["detour"], 0, gx, gw)
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, host="127.0.0.1",
                               dashboard_address="127.0.0.1:0")
        client = Client(cluster)
    try:
        t0 = time.perf_counter()
        spread = six_columns_distributed(client, settings["k_p"], settings["k_m"], rho, offsets, z, zp,
                                         settings["lam_mult"], settings["p"], settings["detour"], gx, gw,
                                         n_chunks=args.chunks)
        elapsed = time.perf_counter() - t0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    same = spread.shape == local.shape and spread.tobytes() == local.tobytes()
    print(f"{z.size} members in {rho.size} columns as {len(chunk_bounds(offsets, args.chunks))} tasks: "
          f"{elapsed:.2f} s on the cluster; bitwise equal to one local call: {same}")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
