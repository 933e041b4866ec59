"""near_interface.six_integrals spread over a dask.distributed LocalCluster: bitwise the rows of
a local call; a worker that cannot import the module, or does not answer within the
timeout, is named instead of waited for; a chunk's error is raised as soon as it arrives and
the other chunks are cancelled."""

import cmath
import functools
import threading
import time

import numpy as np
import pytest
from dask.distributed import Client, Event, LocalCluster

import _near_interface_accel as nia
import near_interface as ni
from near_interface import _bound, _fill, _model, _plan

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


def interpolated_fill():
    """A pair over 300 distances (interpolated in rho) and 60 pairs of their own."""
    rng = np.random.default_rng(11)
    rho = np.concatenate([np.linspace(0.05, 8.0, 300), rng.uniform(0.1, 8.0, 60)])
    z = np.concatenate([np.full(300, 0.25), rng.uniform(0.0, 1.0, 60)])
    zp = np.concatenate([np.full(300, -0.4), -rng.uniform(0.0, 1.0, 60)])
    return rho, z, zp


def wire_grid(n_obs=12, n_src=5):
    """A vertical wire in the air over a rod in the ground: one grid of heights per distance."""
    obs = np.column_stack([np.zeros(n_obs), np.zeros(n_obs), np.linspace(0.1, 1.2, n_obs)])
    src = np.column_stack([np.full(n_src, 1.5), np.zeros(n_src), -np.linspace(0.0, 0.8, n_src)])
    return obs, src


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


def test_cluster_fill_with_pairs_interpolated_in_rho_is_bitwise_the_local_fill(client):
    """A pair over 300 distances (interpolated, its nodes computed once for the whole fill) and
    60 pairs of their own."""
    rho, z, zp = interpolated_fill()
    local = _fill.fill(1.0, K_M, rho, z, zp, tol=1e-8)
    assert local.interpolated is not None and local.interpolated.rest.z.size > 0
    spread = ni.six_integrals(1.0, K_M, rho, z, zp, tol=1e-8, client=client, timeout=TIMEOUT)
    assert spread.tobytes() == local.rows.tobytes()


# Ways a worker's environment lacks the module: (code run on the worker, what the error says).
BROKEN_WORKERS = {
    # the package not installed
    "missing": ("import sys; sys.modules['_near_interface_accel'] = None", "import of _near_interface_accel halted"),
    # the module found, but a library it links cannot be loaded (so finding it is not enough)
    "unloadable": ("""
import importlib.machinery, sys
class Loader:
    def create_module(self, spec):
        raise ImportError('libgomp.so.1: cannot open shared object file')
    def exec_module(self, module):
        pass
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == '_near_interface_accel':
            return importlib.machinery.ModuleSpec(name, Loader())
sys.modules.pop('_near_interface_accel', None)
sys.meta_path.insert(0, Finder())
""", "ImportError: libgomp.so.1: cannot open shared object file"),
}


# Fills of every shape, as calls taking the keywords that put them on a cluster (none: here).
SHAPES = {
    "unique pairs": lambda **kw: ni.six_integrals(1.0, K_M, *fill(4, 3), tol=1e-6, **kw),
    "interpolated": lambda **kw: ni.six_integrals(1.0, K_M, *interpolated_fill(), tol=1e-8, **kw),
    "all interpolated": lambda **kw: ni.six_integrals(1.0, K_M, *(a[:300] for a in interpolated_fill()), tol=1e-8,
                                                      **kw),
    "grid": lambda **kw: ni.six_integrals_grid(1.0, K_M, *wire_grid(), tol=1e-8, **kw),
    "empty": lambda **kw: ni.six_integrals(1.0, K_M, [], [], [], **kw),
    "empty grid": lambda **kw: ni.six_integrals_grid(1.0, K_M, np.zeros((0, 3)), wire_grid()[1], **kw),
}


# Where each call of the module's entries ran (the thread's name), recorded by Recorded.
RAN_ON: list[str] = []
ENTRIES = {name: getattr(nia, name) for name in dir(nia) if name.startswith("near_interface_six_")}


class Recorded:
    """A module entry that notes the thread it runs on (a module-level class: it pickles by
    reference, and the in-process workers share this module's list)."""

    def __init__(self, name):
        self.name = name

    def __call__(self, *args):
        RAN_ON.append(threading.current_thread().name)
        return ENTRIES[self.name](*args)


@pytest.mark.parametrize("shape", [s for s in SHAPES if not s.startswith("empty")])
def test_every_module_call_of_a_cluster_fill_runs_on_the_cluster(client, monkeypatch, shape):
    """Chunks, the error bound's checks, the cheaper rules' trials and the interpolation's
    nodes: none runs in the calling thread, and the rows are the local fill's."""
    local = SHAPES[shape]()
    RAN_ON.clear()
    for name in ENTRIES:
        monkeypatch.setattr(nia, name, Recorded(name))
    spread = SHAPES[shape](client=client, timeout=TIMEOUT)
    assert spread.tobytes() == local.tobytes()
    here = threading.current_thread().name
    assert RAN_ON and here not in RAN_ON, f"{RAN_ON.count(here)} of {len(RAN_ON)} calls ran in the caller"


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("broken", BROKEN_WORKERS)
def test_a_worker_that_cannot_import_the_module_is_named_with_its_error(broken, shape):
    code, says = BROKEN_WORKERS[broken]
    with local_cluster(processes=True) as cluster, Client(cluster, timeout=TIMEOUT) as client:
        workers = sorted(client.scheduler_info()["workers"])
        client.run(functools.partial(exec, code, {}), workers=[workers[0]])
        with pytest.raises(ni.WorkerSetupError) as caught:
            SHAPES[shape](client=client, timeout=TIMEOUT)
        message = str(caught.value)
        assert f"{workers[0]}: " in message and says in message and workers[1] not in message
        assert "same near_interface wheel" in message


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


# A chunk function for the in-process clusters below: the first chunk to start fails or
# computes (FIRST["fails"]), every later one waits for RELEASE before computing, so the chunks
# done or running at any moment are known.
STARTED: list[int] = []
STARTED_LOCK = threading.Lock()
RELEASE = threading.Event()
FIRST = {"fails": True}
COLUMNS = _plan.columns_entry()


def first_chunk_then_wait(*args):
    with STARTED_LOCK:
        STARTED.append(1)
        first = len(STARTED) == 1
    if first and FIRST["fails"]:
        raise ValueError("chunk failed on the worker")
    if not first:
        RELEASE.wait(TIMEOUT)
    return COLUMNS(*args)


@pytest.fixture
def held_chunks(monkeypatch):
    """Chunks past the first wait until the test ends (or sets RELEASE). Every chunk goes
    through the columns entry: no bands of shared rules (their entry would not be held)."""
    STARTED.clear()
    RELEASE.clear()
    monkeypatch.setattr(_plan, "columns_entry", lambda: first_chunk_then_wait)
    monkeypatch.setattr(_plan, "BAND_ENTRY", "no band entry")
    yield FIRST
    RELEASE.set()


def wait_until_idle(cluster):
    deadline = time.monotonic() + TIMEOUT
    while cluster.scheduler.tasks and time.monotonic() < deadline:
        time.sleep(0.05)
    return not cluster.scheduler.tasks


def test_a_failing_chunk_is_raised_at_once_and_cancels_the_rest(held_chunks):
    held_chunks["fails"] = True
    rho, z, zp = fill(40, 6)  # about 40 chunks, one column each
    with local_cluster(processes=False, n_workers=1, threads_per_worker=2) as cluster, \
            Client(cluster, timeout=TIMEOUT) as client:
        try:
            with pytest.raises(ValueError, match="chunk failed on the worker"):
                ni.six_integrals(1.0, K_M, rho, z, zp, tol=1e-6, client=client, timeout=TIMEOUT)
            assert not RELEASE.is_set()  # raised while the other thread's chunk still waits
            # The cancel reaches the worker as a message of its own: wait until the worker
            # holds no more tasks than its two threads run (it would hold ~40 without it).
            (worker,) = cluster.workers.values()
            deadline = time.monotonic() + TIMEOUT
            while len(worker.state.tasks) > 2 and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            RELEASE.set()
        assert wait_until_idle(cluster)  # nothing left queued or held on the cluster
    # the two threads' chunks, and one more each may have taken before the cancel arrived
    assert len(STARTED) <= 4


def test_the_timeout_bounds_the_chunks_and_says_what_was_waiting(held_chunks):
    held_chunks["fails"] = False
    rho, z, zp = fill(40, 6)
    with local_cluster(processes=False, n_workers=1) as cluster, Client(cluster, timeout=TIMEOUT) as client:
        try:
            with pytest.raises(TimeoutError, match=r"^timeout=5 s passed while waiting for the fill on the "
                                                   r"cluster: 1 of \d+ chunks done$"):
                ni.six_integrals(1.0, K_M, rho, z, zp, tol=1e-6, client=client, timeout=5)
        finally:
            RELEASE.set()
        assert wait_until_idle(cluster)


def test_the_timeout_counts_the_bound_checks(client, monkeypatch):
    """One deadline for the whole call: a check that runs past it leaves no time for the
    refill it asks for (a deadline per step would grant the refill the whole timeout again)."""
    real = _bound.check_columns

    def slow_check(*args):
        probed = real(*args)  # on the cluster, within the deadline
        time.sleep(5.5)
        return probed

    monkeypatch.setattr(_bound, "check_columns", slow_check)
    monkeypatch.setattr(_model, "measured_error", lambda settings, cell: 1e-16)  # cheapest rule: refilled
    with pytest.raises(TimeoutError, match=r"^timeout=5 s passed while waiting for 1 column\(s\) at the finer rules "
                                           r"their bounds asked for: none of its \d+ chunks"):
        ni.six_integrals(1.0, 4 - 1j, np.full(3, 1.0), np.array([0.0, 0.2, 1.0]), np.zeros(3), tol=1e-8,
                         client=client, timeout=5)


@pytest.mark.parametrize("timeout, exc, match", [
    (-5, ValueError, r"timeout must be seconds in \(0, 1e\+07\] \(None: no limit\), got -5$"),
    (0, ValueError, r"timeout must be seconds in .*, got 0$"),
    (float("nan"), ValueError, r"timeout must be seconds in .*, got nan$"),
    (float("inf"), ValueError, r"timeout must be seconds in .*, got inf$"),
    (1e300, ValueError, r"timeout must be seconds in .*, got 1e\+300$"),  # past what the waits can hold
    ("30", TypeError, r"timeout must be a number of seconds, got '30'$"),
    (True, TypeError, r"timeout must be a number of seconds, got True$"),
    (30 + 0j, TypeError, r"timeout must be a number of seconds, got \(30\+0j\)$"),
])
def test_bad_timeouts_are_refused_before_any_work(client, timeout, exc, match):
    with pytest.raises(exc, match=match):
        ni.six_integrals(1.0, K_M, [1.0], [0.5], [-0.5], client=client, timeout=timeout)


def test_a_closed_client_or_one_whose_scheduler_is_gone_is_refused():
    with local_cluster(processes=False, n_workers=1) as cluster:
        client = Client(cluster, timeout=TIMEOUT)
        client.close()
        with pytest.raises(ValueError, match=r"client is not connected \(status 'closed'\)"):
            ni.six_integrals(1.0, K_M, [1.0], [0.5], [-0.5], client=client, timeout=TIMEOUT)
    cluster = local_cluster(processes=False, n_workers=1)
    client = Client(cluster, timeout=TIMEOUT)
    try:
        cluster.close()
        # refused at once, or once the scheduler does not answer: never a KeyError or a hang
        with pytest.raises((ValueError, ni.WorkerSetupError), match="client is not connected|scheduler did not"):
            ni.six_integrals(1.0, K_M, [1.0], [0.5], [-0.5], client=client, timeout=TIMEOUT)
    finally:
        client.close()
