"""How users really run the module: in children made by fork, under Ctrl-C, with their
own threads writing to the argument arrays during a call, and inside memory limits.
Every scenario that could hang or crash runs in a child process with a timeout."""

import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from references import running_under_asan

tk = pytest.importorskip("_nia_testkit")

GIB = 1 << 30

COMMON = r"""
import json, os, signal, sys, threading, time
import numpy as np
import _near_interface_accel as nia

GX, GW = np.polynomial.legendre.leggauss(8)
rng = np.random.default_rng(5)


def batch(rho, z, zp, rtol=1e-8):
    return nia.near_interface_six_batch(1.0, 2 - 0.5j, rho, z, zp, rtol, 40.0, 30, 0.1, GX, GW)


def columns(rho, offsets, z, zp, p=1, n_threads=0, gx=GX, gw=GW):
    return nia.near_interface_six_columns(1.0, 2 - 0.5j, rho, offsets, z, zp, 40.0, p, 0.1, n_threads, gx, gw)


def bands(rho, offsets, z, zp, bands, p=1, n_threads=0):
    return nia.near_interface_six_columns_band(1.0, 2 - 0.5j, rho, offsets, z, zp, 40.0, p, 0.1, n_threads, GX, GW,
                                               bands)


def front_door(rho, z, zp):
    import importlib.util
    import near_interface as ni
    return ni.six_integrals(1.0, 2 - 0.5j, rho, z, zp, tol=1e-10,
                            progress=importlib.util.find_spec("tqdm") is not None)


def small_calls():
    rho = [0.0, 0.3, 2.0, 7.5]
    z, zp = [0.5, 0.0, 0.2, 1.0], [-0.5, -1.0, 0.0, -0.3]
    return (batch(rho, z, zp).tobytes() + columns([0.3, 2.0], [0, 3, 4], z, zp, n_threads=2).tobytes()
            + columns([0.3, 2.0], [0, 1, 4], z, zp, n_threads=1).tobytes())
"""


def run_child(script, timeout, env=None):
    """The last line the script prints, as JSON. The child leads a session of its own, so
    that a hang also ends the processes it forked."""
    child = subprocess.Popen([sys.executable, "-c", COMMON + script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env={**os.environ, **(env or {})},
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"no answer within {timeout} s")
    assert child.returncode == 0, err[-3000:]
    return json.loads(out.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# fork: after the parent has run both entry points on several threads, children made by a
# fork Pool and by os.fork compute bitwise the parent's rows (GCC's OpenMP runtime would make
# their first parallel region wait forever for the parent's threads).

FORK = r"""
import multiprocessing

want = small_calls()


def child_rows(_):
    return small_calls()


with multiprocessing.get_context("fork").Pool(2) as pool:
    pooled = pool.map(child_rows, range(4))
pid = os.fork()
if pid == 0:
    os._exit(0 if small_calls() == want else 3)
_, status = os.waitpid(pid, 0)
print(json.dumps({"pool": [r == want for r in pooled], "os.fork": os.waitstatus_to_exitcode(status)}))
"""


def test_forked_children_compute_the_parents_rows():
    report = run_child(FORK, timeout=120, env={"OMP_NUM_THREADS": "2"})
    assert report == {"pool": [True] * 4, "os.fork": 0}


# ---------------------------------------------------------------------------------------------
# Ctrl-C: a long call gets SIGINT while it runs, raises KeyboardInterrupt soon after (the
# calling thread looks for signals every few tens of milliseconds), and the next calls give
# the same bits as before. Each call is make(n), linear in n; the child measures the rate of
# make(probe) and sizes the call to last about a minute at that rate (capped by its memory),
# and the signal comes after a tenth of the call's expected time (at most 1.5 s), so no
# machine is fast enough to finish it first.

SIZED = r"""
def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


# n for a call make(n) of about `seconds` at the rate of make(probe) measured here (the faster
# of two runs; the fixed costs of a small call only make n larger), at most cap, and the
# seconds make(n) is expected to take.
def sized(make, probe, cap, seconds=60.0):
    best = min(timed(lambda: make(probe)) for _ in range(2))
    n = int(min(cap, max(probe, probe * seconds / best)))
    return n, best * n / probe
"""

# (make, probe, cap)
LONG_CALLS = {
    "batch": ("lambda n: batch(rng.uniform(0.1, 20, n), rng.uniform(0, 1, n), -rng.uniform(0, 1, n), rtol=1e-10)",
              50, 10**6),
    "columns, one big column": ("lambda n: columns([5.0], [0, n], rng.uniform(0, 1, n), -rng.uniform(0, 1, n), p=8)",
                                100, 10**7),
    "columns, small columns": ("lambda n: columns(rng.uniform(1, 5, n), np.arange(n + 1), rng.uniform(0, 1, n), "
                               "-rng.uniform(0, 1, n), p=8, n_threads=2)", 50, 10**6),
    # p = 7 on many columns of 100 members (the front door's finest rules), rules of up to
    # millions of nodes: the stop is seen inside the columns' builds and member loops, and
    # the stopped columns' scratches are freed after the call has returned
    "columns, p = 7": ("lambda n: columns(rng.uniform(1, 150, n), np.arange(0, 100 * n + 1, 100), "
                       "rng.uniform(0, 1, 100 * n), -rng.uniform(0, 1, 100 * n), p=7)", 4, 10**5),
    "columns fast, p = 7": ("lambda n: nia.near_interface_six_columns_fast(1.0, 2 - 0.5j, rng.uniform(1, 150, n), "
                            "np.arange(0, 100 * n + 1, 100), rng.uniform(0, 1, 100 * n), -rng.uniform(0, 1, 100 * n), "
                            "40.0, 7, 0.1, 0, GX, GW)", 4, 10**5),
    # grids of 10 x 10 heights on rules of up to a few hundred thousand nodes: the stop is
    # seen in the rules' builds and between the products (one product is not cut)
    "grids, p = 7": ("lambda n: nia.near_interface_six_grid(1.0, 2 - 0.5j, rng.uniform(1, 10, n), "
                     "np.arange(0, 10 * n + 1, 10), np.sort(rng.uniform(0, 1, 10 * n)), np.arange(0, 10 * n + 1, 10), "
                     "np.sort(-rng.uniform(0, 1, 10 * n)), 40.0, 7, 0.1, 0, GX, GW)", 4, 10**5),
    # one rule of about 2e4 nodes per unit of rho, up to 10 million (1.9 GB): the stop is seen
    # inside its build
    "columns, one long rule": ("lambda r: columns([float(r)], [0, 1], [0.5], [-0.5], p=8)", 25, 500),
    # two bands of small columns on shared rules of about 1e5 nodes: the stop is seen in a
    # column's weights or its members
    "bands": ("lambda n: bands(np.sort(rng.uniform(4, 5, n)), np.arange(n + 1), rng.uniform(0, 1, n), "
              "-rng.uniform(0, 1, n), [0, n // 2, n], p=8, n_threads=2)", 100, 10**6),
    # the front door in chunks (a progress bar where tqdm is installed): the signal lands in a
    # chunk or between two
    "near_interface": ("lambda n: front_door(rng.uniform(0.1, 100, n).repeat(4), rng.uniform(0, 1, 4 * n), "
                       "-rng.uniform(0, 1, 4 * n))", 250, 5 * 10**5),
}
INTERRUPT = SIZED + r"""
# a parent that ignores SIGINT (a job started in the background) passes that on: restore Python's handler
signal.signal(signal.SIGINT, signal.default_int_handler)
want = small_calls()
make = MAKE
n, expected = sized(make, PROBE, CAP)
delay = min(1.5, expected / 10)
sent = []


def interrupt():
    time.sleep(delay)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=interrupt).start()
start = time.monotonic()
try:
    make(n)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
ended = time.monotonic()
print(json.dumps({"outcome": outcome, "latency": ended - sent[0] if sent else None, "ran": ended - start,
                  "n": n, "expected": expected, "delay": delay, "same bits after": small_calls() == want}))
"""
# Upper bound on the time from SIGINT to KeyboardInterrupt (the target is well under it:
# 0.01-0.2 s measured). Under AddressSanitizer freeing the long rule's 1.9 GB alone takes
# about 0.4 s on an idle machine, and the whole stop 0.4-1.1 s, so the bound there is wider.
INTERRUPT_LATENCY = 3.0 if running_under_asan() else 1.0


def with_call(script, make, probe, cap):
    return script.replace("MAKE", make).replace("PROBE", str(probe)).replace("CAP", str(cap))


@pytest.mark.parametrize("make, probe, cap", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_ctrl_c_stops_a_long_call(make, probe, cap):
    report = run_child(with_call(INTERRUPT, make, probe, cap), timeout=300, env={"OMP_NUM_THREADS": "2"})
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["latency"] < INTERRUPT_LATENCY, report
    assert report["same bits after"]


# A second signal right behind SIGINT: once a poll has seen the KeyboardInterrupt, no later
# poll may run the other handler on top of it (that gave SystemError, or pybind11's "error_already_set
# called while Python error indicator not set", in about half the runs). Several calls per child,
# since the fault came and went with the timing.

TWO_SIGNALS = SIZED + r"""
signal.signal(signal.SIGUSR1, lambda s, f: time.monotonic())
make = MAKE
n, expected = sized(make, PROBE, CAP, seconds=20.0)
delay = min(0.8, expected / 10)


def fire():
    time.sleep(delay)
    os.kill(os.getpid(), signal.SIGINT)
    os.kill(os.getpid(), signal.SIGUSR1)


signal.signal(signal.SIGINT, signal.default_int_handler)
outcomes = []
for _ in range(6):
    thread = threading.Thread(target=fire)
    thread.start()
    try:
        make(n)
        outcomes.append("returned")
    except BaseException as e:
        outcomes.append(type(e).__name__)
    thread.join()
print(json.dumps(outcomes))
"""
SECOND_SIGNAL_CALLS = {
    "batch": LONG_CALLS["batch"],
    "columns": ("lambda n: columns([100.0], [0, n], np.full(n, 0.5), np.full(n, -0.5), p=6, n_threads=2)", 50,
                10**7),
}


@pytest.mark.parametrize("make, probe, cap", SECOND_SIGNAL_CALLS.values(), ids=SECOND_SIGNAL_CALLS.keys())
def test_a_second_signal_keeps_the_keyboard_interrupt(make, probe, cap):
    outcomes = run_child(with_call(TWO_SIGNALS, make, probe, cap), timeout=300, env={"OMP_NUM_THREADS": "2"})
    assert outcomes == ["KeyboardInterrupt"] * 6


# ---------------------------------------------------------------------------------------------
# Arrays written by another thread during a call: the call works on its own copy of
# everything that steers loops or memory, so it neither crashes nor writes outside its
# result, and the values it checked are the values it uses (here: bitwise the rows of the
# untouched arrays). The arrays already have the entry's dtype, so they reach it uncopied.

MUTATED = r"""
cols = 4000
offsets = np.arange(0, 4 * cols + 1, 4, dtype=np.int64)
rho = rng.uniform(0.1, 5.0, cols)
z, zp = rng.uniform(0, 1, 4 * cols), -rng.uniform(0, 1, 4 * cols)
n = 300
b_rho, b_z, b_zp = rng.uniform(0.1, 5.0, n), rng.uniform(0, 1, n), -rng.uniform(0, 1, n)
gx, gw = (v.copy() for v in np.polynomial.legendre.leggauss(4))
calls = {
    "columns": lambda: columns(rho, offsets, z, zp, p=0, n_threads=1, gx=gx, gw=gw),
    "batch": lambda: batch(b_rho, b_z, b_zp),
}
writes = {
    "columns": [(offsets, 3990, 50_000_000), (offsets, 10, -7), (rho, 3995, np.inf), (gx, 0, np.nan)],
    "batch": [(b_rho, 100, 1e12), (b_z, 200, -1.0), (b_zp, 250, np.nan), (b_rho, 299, np.inf), (gx, 1, 5.0)],
}
report = {}
for name, call in calls.items():
    want = call().tobytes()
    saved = [(a, i, a[i]) for a, i, _ in writes[name]]

    def write():
        time.sleep(0.02)
        for a, i, v in writes[name]:
            a[i] = v

    t = threading.Thread(target=write)
    t.start()
    got = call().tobytes()
    t.join()
    for a, i, v in saved:
        a[i] = v
    report[name] = got == want
print(json.dumps(report))
"""


def test_arrays_written_during_a_call():
    assert run_child(MUTATED, timeout=300) == {"columns": True, "batch": True}


# ---------------------------------------------------------------------------------------------
# Memory budget of the column scratch: half the least of the physical memory, the limit of
# the process's control group (v2 memory.max or v1 memory.limit_in_bytes, of the group or any
# group above it; "max" is none) and RLIMIT_AS, at most 8 GiB. Read here from trees made for
# the test.

V1_NONE = "9223372036854771712"  # what v1 reports for no limit
BUDGETS = [
    # (name, /proc/self/cgroup, files under the cgroup root, RLIMIT_AS, physical, budget)
    ("physical only", "0::/\n", {}, 1e30, 4 * GIB, 2 * GIB),
    ("at most 8 GiB", "0::/\n", {}, 1e30, 64 * GIB, 8 * GIB),
    ("v2 own group", "0::/a/b\n", {"a/b/memory.max": "2147483648\n"}, 1e30, 64 * GIB, 1 * GIB),
    ("v2 max is none", "0::/a\n", {"a/memory.max": "max\n", "memory.max": "max\n"}, 1e30, 4 * GIB, 2 * GIB),
    ("v2 parent binds", "0::/a/b\n", {"a/memory.max": "1073741824", "a/b/memory.max": "max"}, 1e30, 64 * GIB,
     GIB // 2),
    ("v2 host path, container root", "0::/docker/abc\n", {"memory.max": "3221225472"}, 1e30, 64 * GIB,
     3 * GIB // 2),
    ("v2 beside v1", "4:memory:/\n0::/u\n", {"memory/memory.limit_in_bytes": V1_NONE,
                                              "unified/u/memory.max": "1073741824"}, 1e30, 64 * GIB, GIB // 2),
    ("v1 group", "9:name=systemd:/\n4:memory:/p/q\n0::/\n",
     {"memory/memory.limit_in_bytes": V1_NONE, "memory/p/q/memory.limit_in_bytes": "1073741824"}, 1e30,
     64 * GIB, GIB // 2),
    ("v1 joint controllers", "3:cpu,memory:/g\n", {"memory/g/memory.limit_in_bytes": "2147483648"}, 1e30,
     64 * GIB, 1 * GIB),
    ("v1 host path, container root", "4:cpu,memory:/host/x\n", {"memory/memory.limit_in_bytes": "2147483648"},
     1e30, 64 * GIB, 1 * GIB),
    ("v1 no limit", "4:memory:/p\n", {"memory/p/memory.limit_in_bytes": V1_NONE}, 1e30, 4 * GIB, 2 * GIB),
    ("RLIMIT_AS least", "0::/a\n", {"a/memory.max": "4294967296"}, 3 * GIB, 64 * GIB, 3 * GIB // 2),
    ("unreadable values", "0::/a\n", {"a/memory.max": "garbage\n"}, 1e30, 4 * GIB, 2 * GIB),
]


@pytest.mark.parametrize("proc, files, rlimit_as, physical, budget", [c[1:] for c in BUDGETS],
                         ids=[c[0] for c in BUDGETS])
def test_scratch_budget_takes_the_least_limit(tmp_path, proc, files, rlimit_as, physical, budget):
    root = tmp_path / "cgroup"
    root.mkdir()
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    (tmp_path / "self_cgroup").write_text(proc)
    assert tk.scratch_budget_from(str(root), str(tmp_path / "self_cgroup"), rlimit_as, physical) == budget


def test_missing_cgroup_list_leaves_the_other_limits(tmp_path):
    assert tk.scratch_budget_from(str(tmp_path), str(tmp_path / "none"), 2 * GIB, 64 * GIB) == GIB


# Under a 3 GiB address-space limit, a column whose scratch needs about 3.8 GB is refused by
# the budget (1.5 GiB, or less when the machine has less) with MemoryError before any
# allocation, instead of failing deep inside one; the process carries on.
ADDRESS_LIMIT = r"""
import resource
import _nia_testkit as tk
want = small_calls()
budget = min(tk.default_scratch_budget(), 1.5 * (1 << 30))
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))
nodes = tk.column_node_count(0.5, 1.0, 2 - 0.5j, 1.0, 40.0, 16, 0.1, 8, 1e18)["nodes"]
try:
    columns([0.5], [0, 1], [0.5], [-0.5], p=16)
    outcome = "returned"
except MemoryError as e:
    outcome = str(e)
print(json.dumps({"scratch": nodes * 192, "budget": tk.default_scratch_budget(), "want budget": budget,
                  "outcome": outcome, "same bits after": small_calls() == want}))
"""


@pytest.mark.skipif(running_under_asan(), reason="AddressSanitizer reserves terabytes of address space")
def test_address_space_limit_sets_the_budget():
    report = run_child(ADDRESS_LIMIT, timeout=300)
    assert 3.5e9 < report["scratch"] < 4e9
    assert report["budget"] == report["want budget"]
    assert report["outcome"].startswith("column 0 needs about ")
    assert report["outcome"].endswith(f"column scratch budget of {report['budget']:.0f} bytes")
    assert report["same bits after"]
