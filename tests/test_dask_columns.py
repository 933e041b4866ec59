"""near_interface.six_integrals spread over a dask.distributed LocalCluster: bitwise the rows of
a local call; a worker that cannot import the module, or does not answer within the
timeout, is named instead of waited for; a chunk's error is raised as soon as it arrives and
the other chunks are cancelled."""

import functools
import threading
import time

import numpy as np
import pytest
from dask.distributed import Client, Event, LocalCluster

import _near_interface_accel as nia
import near_interface as ni

# Seconds a whole distributed call may take before the test fails instead of hanging.
TIMEOUT = 120
K_M = 3.1662 - 0.1579j


def fill(n_cols, per_col, seed=3):
    """Pairs of n_cols distances with per_col members each (a member repeated), shuffled."""
    rng = np.random.default_rng(seed)
    rho = np.repeat(rng.uniform(0.0, 5.0, n_cols), per_col)
    z = rng.uniform(0.0, 1.5, rho.size)
    zp = -rng.uniform(0.0, 1.5, rho.size)
    z[1::per_col], zp[1::per_col] = z[::per_col], zp[::per_col]
    order = rng.permutation(rho.size)
    return rho[order], z[order], zp[order]


def local_cluster(processes, n_workers=2, threads_per_worker=1):
    # Threads talk in-process; processes over loopback only. The dashboard takes a free port.
    network = dict(host="127.0.0.1") if processes else {}
    return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker, processes=processes,
                        dashboard_address="127.0.0.1:0", **network)


@pytest.fixture(scope="module")
def client():
    with local_cluster(processes=False) as cluster, Client(cluster, timeout=TIMEOUT) as client:
        yield client


@pytest.mark.parametrize("n_cols, per_col", [(40, 6), (1, 64), (3, 2)])
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
def test_cluster_fill_is_bitwise_the_local_fill(client, n_cols, per_col, tol):
    rho, z, zp = fill(n_cols, per_col)
    local = ni.six_integrals(1.0, K_M, rho, z, zp, tol=tol)
    spread = ni.six_integrals(1.0, K_M, rho, z, zp, tol=tol, client=client, timeout=TIMEOUT)
    assert spread.shape == local.shape and spread.dtype == local.dtype
    assert spread.tobytes() == local.tobytes()


def test_a_worker_without_the_module_is_named():
    with local_cluster(processes=True) as cluster, Client(cluster, timeout=TIMEOUT) as client:
        workers = sorted(client.scheduler_info()["workers"])
        # Hide the module from the first worker, as a worker without the package would be.
        client.run(functools.partial(exec, "import sys; sys.modules['_near_interface_accel'] = None"),
                   workers=[workers[0]])
        rho, z, zp = fill(4, 3)
        with pytest.raises(ni.WorkerSetupError, match=workers[0].replace(".", r"\.")) as caught:
            ni.six_integrals(1.0, K_M, rho, z, zp, tol=1e-6, client=client, timeout=TIMEOUT)
        assert workers[1] not in str(caught.value)


def test_a_busy_worker_is_named_after_the_timeout_instead_of_waited_for():
    with local_cluster(processes=False, n_workers=1) as cluster, Client(cluster, timeout=TIMEOUT) as client:
        worker = next(iter(client.scheduler_info()["workers"]))
        release = Event("release", client=client)
        busy = client.submit(release.wait, TIMEOUT, pure=False)  # the only worker thread, taken
        rho, z, zp = fill(4, 3)
        start = time.monotonic()
        try:
            with pytest.raises(ni.WorkerSetupError, match="did not answer within the timeout") as caught:
                ni.six_integrals(1.0, K_M, rho, z, zp, tol=1e-6, client=client, timeout=2.0)
        finally:
            release.set()
        assert time.monotonic() - start < 30
        assert worker in str(caught.value)
        busy.result()
        # the cluster is usable again once the worker is free
        assert ni.six_integrals(1.0, K_M, rho, z, zp, tol=1e-6, client=client, timeout=TIMEOUT).tobytes() \
            == ni.six_integrals(1.0, K_M, rho, z, zp, tol=1e-6).tobytes()


# A chunk function for the in-process cluster below: the first chunk to start fails, every
# later one waits for RELEASE before computing, so the chunks still running when the failure
# is raised are known.
STARTED: list[int] = []
STARTED_LOCK = threading.Lock()
RELEASE = threading.Event()
COLUMNS = nia.near_interface_six_columns


def first_chunk_fails(*args):
    with STARTED_LOCK:
        STARTED.append(1)
        first = len(STARTED) == 1
    if first:
        raise ValueError("chunk failed on the worker")
    RELEASE.wait(TIMEOUT)
    return COLUMNS(*args)


def test_a_failing_chunk_is_raised_at_once_and_cancels_the_rest(monkeypatch):
    STARTED.clear()
    RELEASE.clear()
    monkeypatch.setattr(nia, "near_interface_six_columns", first_chunk_fails)
    rho, z, zp = fill(40, 6)  # about 40 chunks, one column each
    with local_cluster(processes=False, n_workers=1, threads_per_worker=2) as cluster, \
            Client(cluster, timeout=TIMEOUT) as client:
        try:
            with pytest.raises(ValueError, match="chunk failed on the worker"):
                ni.six_integrals(1.0, K_M, rho, z, zp, tol=1e-6, client=client, timeout=TIMEOUT)
            assert not RELEASE.is_set()  # raised while the other thread's chunk still waits
        finally:
            RELEASE.set()
        deadline = time.monotonic() + TIMEOUT
        while cluster.scheduler.tasks and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not cluster.scheduler.tasks  # nothing left queued or held on the cluster
    # the two threads' chunks, and one more each may have taken before the cancel arrived
    assert len(STARTED) <= 4
