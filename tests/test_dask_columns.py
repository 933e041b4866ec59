"""A columns fill split into chunks of whole columns on a dask.distributed LocalCluster
(examples/dask_columns.py) gives bitwise the array of one local call."""

import importlib.util
import pathlib

import numpy as np
import pytest
from dask.distributed import Client, LocalCluster

import _near_interface_accel as nia

ROOT = pathlib.Path(__file__).resolve().parent.parent
_found = importlib.util.spec_from_file_location("dask_columns", ROOT / "examples" / "dask_columns.py")
dask_columns = importlib.util.module_from_spec(_found)
_found.loader.exec_module(dask_columns)

GX, GW = np.polynomial.legendre.leggauss(8)
SETTINGS = dict(k_p=1.0, k_m=3.1662 - 0.1579j, lam_mult=40.0, p=2, detour=0.1)
# Seconds a whole distributed call may take before the test fails instead of hanging.
TIMEOUT = 120


def fill(counts, seed=3):
    """rho, offsets, z, zp for columns of the given member counts (0 = an empty column)."""
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0.0, 5.0, len(counts))
    offsets = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    z = rng.uniform(0.0, 1.5, offsets[-1])
    zp = -rng.uniform(0.0, 1.5, offsets[-1])
    return rho, offsets, z, zp


# Member counts per column: empty columns at the ends and inside, one column big enough
# to have its members shared out among threads, and a fill with no columns at all.
FILLS = {
    "mixed": [0, 5, 1, 40, 0, 0, 7, 3, 120, 2, 0],
    "one column": [64],
    "no columns": [],
}
CHUNKS = [1, 3, 50]


@pytest.fixture(scope="module", params=["threads", "processes"])
def client(request):
    processes = request.param == "processes"
    # Threads talk in-process; processes over loopback only. The dashboard takes a free port,
    # so another cluster on this machine never clashes with this one.
    network = dict(host="127.0.0.1") if processes else {}
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=processes, dashboard_address="127.0.0.1:0",
                      **network) as cluster, Client(cluster, timeout=TIMEOUT) as client:
        yield client


@pytest.mark.parametrize("n_chunks", CHUNKS)
@pytest.mark.parametrize("counts", FILLS.values(), ids=FILLS.keys())
def test_distributed_fill_is_bitwise_one_local_call(client, counts, n_chunks):
    rho, offsets, z, zp = fill(counts)
    s = SETTINGS
    local = nia.near_interface_six_columns(s["k_p"], s["k_m"], rho, offsets, z, zp, s["lam_mult"], s["p"],
                                           s["detour"], 0, GX, GW)
    bounds = dask_columns.chunk_bounds(offsets, n_chunks)
    # Whole columns, in order, covering all of them, never more chunks than asked for.
    assert [c for a, b in bounds for c in range(a, b)] == list(range(len(counts)))
    assert len(bounds) <= n_chunks
    spread = dask_columns.six_columns_distributed(client, s["k_p"], s["k_m"], rho, offsets, z, zp, s["lam_mult"],
                                                  s["p"], s["detour"], GX, GW, n_chunks=n_chunks, timeout=TIMEOUT)
    assert spread.shape == local.shape and spread.dtype == local.dtype
    assert spread.tobytes() == local.tobytes()


def test_a_chunk_error_reaches_the_caller(client):
    rho, offsets, z, zp = fill(FILLS["mixed"])
    z[-1] = -1.0  # a member of the last chunk
    s = SETTINGS
    with pytest.raises(ValueError, match="need z >= 0 >= zp"):
        dask_columns.six_columns_distributed(client, s["k_p"], s["k_m"], rho, offsets, z, zp, s["lam_mult"], s["p"],
                                             s["detour"], GX, GW, n_chunks=3, timeout=TIMEOUT)
