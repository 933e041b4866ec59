#!/usr/bin/env python3
"""Performance of the batch and columns entries, printed as one Markdown table (medians of several runs).

    python benchmarks/run.py [--repeats 5] [--quick] [--build-dir build/bench] [--no-build]

It builds the module, the test kit and the roofline microbenchmark (CMake option
NIA_BUILD_BENCHMARKS) into --build-dir with tools/dev_build.sh, with the project's
portable flags, then measures in one run:

Columns path (`near_interface_six_columns`), on a workload of 48 columns (rho from 0.05
to 5, in random order) of 1500 random members each, p = 3, 8 Gauss points, k_m = 2 + 0.5j:
  - member-node evaluations per second on 1 and 2 threads, and the 2-thread speedup;
  - the 1-thread rate in a fresh process whose libmvec is hidden by the preload shim
    (libnia_hide_libmvec.so, built beside the test kit): the own vector math's loop;
  - roofline / member loop: the bare loop of the same exp, sin, cos and multiply-adds, one
    member at a time, built with the same flags and vector math (nia_roofline), over the
    production member loop, alone and in the groups of 4 members that the driver runs
    (per member-loop variant: instruction set and libmvec or own math; the one the module
    picks is marked);
  - the native call against a careful NumPy evaluation of the same rule (the rule's g_p,
    g_m and factors from the test kit; NumPy's exp, cos and sin on blocks of members and a
    complex matrix product for the six sums; one BLAS thread; block size tuned);
  - rule-building time per column (column_rule and column_factors);
  - peak RSS of a call with 10^5 members (a fresh process).
Adaptive path (`near_interface_six_batch`), depth 40, 8 Gauss points, lam_mult 40,
detour 0.1, at rtol 1e-6 and 1e-10, on one pair repeated (k_p = 1, k_m = 2 + 0.5j,
rho = 0.3, z = 0.5, zp = -0.5; 32 copies) and on a lossy-ground grid (k_m = 2 - 0.5j,
48 triples):
  - triples per second on 1 and 2 threads, and the speedup;
  - integrand evaluations per triple (head and tail; ray), counted by the module's
    driver run in the test kit with a recording probe (its rows checked bit for bit against the module);
  - unit costs of the bare kernel, J0 and the Hankel value, timed on exactly those points;
  - overhead ratio = time per triple / (head-and-tail evaluations x (kernel + J0) + ray
    evaluations x (kernel + Hankel)). The test kit times the production driver
    (kv680::six_point_triple, the module's code built with the same flags) and then the
    three unit costs, back to back in each rep, in thread CPU time; the median of the
    per-rep ratios holds on a loaded machine.
The 2-thread speedups come from workloads of at least a second on one thread. Other
processes on the machine lower the wall-clock speedup: beside it the table gives the
cores the call obtained (its CPU seconds over wall seconds) and the CPU-time speedup
2*C1/C2, what the wall clock shows when each thread has a core (it counts extra work and
waiting that spins, not idle sleeping); the load average is printed before and after.
Process CPU time is only counted finely enough for these second-long workloads, so the
short per-case runs show the wall clock alone.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# One BLAS thread for the NumPy reference; set before NumPy loads its BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
GX, GW = np.polynomial.legendre.leggauss(8)
K_P = 1.0
LAM_MULT, DETOUR = 40.0, 0.1


# --------------------------------------------------------------------------- helpers

def median_time(fn, repeats, clock=time.perf_counter):
    """Median seconds of `repeats` calls of fn (after one warm-up call)."""
    fn()
    ts = []
    for _ in range(repeats):
        t0 = clock()
        fn()
        ts.append(clock() - t0)
    return float(np.median(ts))


def process_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def speedup(fn1, fn2, repeats):
    """Wall seconds on 1 and 2 threads (medians) and the 2-thread speedup, with the
    CPU-time speedup 2*C1/C2 (C: process CPU seconds of a call): what the wall clock
    would show if each thread had a core to itself, whatever other processes run."""
    w1, c1, w2, c2 = [], [], [], []
    fn1()
    fn2()
    for _ in range(repeats):
        for fn, w, c in ((fn1, w1, c1), (fn2, w2, c2)):
            t0, p0 = time.perf_counter(), process_cpu()
            fn()
            w.append(time.perf_counter() - t0)
            c.append(process_cpu() - p0)
    t1, t2 = float(np.median(w1)), float(np.median(w2))
    return dict(t1=t1, t2=t2, speedup=t1 / t2, cpu_speedup=2.0 * float(np.median(c1)) / float(np.median(c2)),
                cores2=float(np.median(np.array(c2) / np.array(w2))))


def machine():
    info = {"python": platform.python_version(), "numpy": np.__version__, "glibc": platform.libc_ver()[1]}
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        fields = dict(re.findall(r"^([^:\n]+):\s*(.*)$", out, re.M))
        info["cpu"] = fields.get("Model name", "?")
        info["cores"] = f"{fields.get('CPU(s)', '?')} CPUs, {fields.get('Thread(s) per core', '?')} thread(s) per core"
        flags = set(fields.get("Flags", "").split())
        info["flags"] = " ".join(f for f in ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512vl")
                                 if f in flags)
        info["caches"] = ", ".join(f"{k} {fields[k]}" for k in ("L1d cache", "L2 cache", "L3 cache") if k in fields)
    except (OSError, subprocess.CalledProcessError):
        info["cpu"] = platform.processor()
    return info


def load_average():
    try:
        return "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "?"


# --------------------------------------------------------------------------- columns

def columns_workload(n_cols, members, seed=1):
    """n_cols columns with rho log-spaced over [0.05, 5], in random order as in a fill, and
    `members` random pairs each: z in [0, 0.5], zp in [-1.5, -0.5] (z - zp from 0.5 to 2,
    so no block of a rule is skipped and every member costs its full N nodes)."""
    rng = np.random.default_rng(seed)
    rho = rng.permutation(np.geomspace(0.05, 5.0, n_cols))
    offsets = np.arange(n_cols + 1, dtype=np.int64) * members
    z = rng.uniform(0.0, 0.5, n_cols * members)
    zp = -rng.uniform(0.5, 1.5, n_cols * members)
    return rho, offsets, z, zp


def column_rules(tk, rho, offsets, z, zp, k_m, p):
    rules = []
    for c in range(len(rho)):
        s, e = offsets[c], offsets[c + 1]
        dz_min = float(np.min(z[s:e] - zp[s:e]))
        rules.append((dz_min, tk.column_scratch(rho[c], K_P, k_m, dz_min, LAM_MULT, p, DETOUR, GX, GW)))
    return rules


def numpy_column(gp, gm, fac, z, zp, block):
    """Six sums of every member on the column's rule: X = exp(E) from NumPy's real exp, cos
    and sin on (block x N) arrays, then the (block x N) @ (N x 6) complex product."""
    n = gp.size
    F = np.ascontiguousarray(fac.T)
    gpr, gpi = np.ascontiguousarray(gp.real), np.ascontiguousarray(gp.imag)
    gmr, gmi = np.ascontiguousarray(gm.real), np.ascontiguousarray(gm.imag)
    out = np.empty((z.size, 6), dtype=complex)
    E = np.empty((block, n))
    Q = np.empty((block, n))
    T = np.empty((block, n))
    X = np.empty((block, n), dtype=complex)
    for s in range(0, z.size, block):
        b = min(block, z.size - s)
        zz, zzp = z[s:s + b, None], zp[s:s + b, None]
        e, q, t, x = E[:b], Q[:b], T[:b], X[:b]
        np.multiply(zzp, gmr, out=e)
        np.multiply(zz, gpr, out=t)
        np.subtract(e, t, out=e)
        np.multiply(zzp, gmi, out=q)
        np.multiply(zz, gpi, out=t)
        np.subtract(q, t, out=q)
        np.exp(e, out=e)
        np.cos(q, out=t)
        np.multiply(e, t, out=x.real)
        np.sin(q, out=t)
        np.multiply(e, t, out=x.imag)
        np.matmul(x, F, out=out[s:s + b])
    return out


def roofline(build, rule, z, zp, repeats):
    """nia_roofline on one column's rule: JSON lines per usable instruction set."""
    exe = build / "nia_roofline"
    gp, gm, fac = rule["gp"], rule["gm"], rule["fac"]
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        np.array([gp.size, z.size], dtype=np.int64).tofile(f)
        for a in (gp.real, gp.imag, gm.real, gm.imag, fac.real.ravel(), fac.imag.ravel(), z, zp):
            np.ascontiguousarray(a, dtype=np.float64).tofile(f)
        path = f.name
    try:
        out = subprocess.run([str(exe), path, str(max(repeats, 5))], capture_output=True, text=True, check=True)
    finally:
        os.unlink(path)
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


RSS_SCRIPT = r"""
import resource, sys, numpy as np
sys.path.insert(0, sys.argv[1])
import _near_interface_accel as nia
n_cols, members, p = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(1)
rho = np.geomspace(0.05, 5.0, n_cols)
offsets = np.arange(n_cols + 1, dtype=np.int64) * members
z = rng.uniform(0.0, 0.5, n_cols * members); zp = -rng.uniform(0.5, 1.5, n_cols * members)
gx, gw = np.polynomial.legendre.leggauss(8)
nia.near_interface_six_columns(1.0, 2 + 0.5j, rho[:1], np.array([0, 1]), z[:1], zp[:1], 40.0, p, 0.1, 2, gx, gw)

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

before = status("VmRSS")
try:  # reset the peak so that it covers the call alone
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    reset = 1
except OSError:
    reset = 0
out = nia.near_interface_six_columns(1.0, 2 + 0.5j, rho, offsets, z, zp, 40.0, p, 0.1, 2, gx, gw)
peak = status("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before, peak, out.nbytes, reset)
"""


HIDDEN_SCRIPT = r"""
import sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import _near_interface_accel as nia, _nia_testkit as tk
import run
rho, offsets, z, zp = run.columns_workload(int(sys.argv[3]), int(sys.argv[4]))
t = run.median_time(lambda: nia.near_interface_six_columns(run.K_P, 2 + 0.5j, rho, offsets, z, zp, run.LAM_MULT, 3,
                                                           run.DETOUR, 1, run.GX, run.GW), int(sys.argv[5]))
print(tk.member_isas()[1], t)
"""


def hidden_libmvec(build, n_cols, members, repeats):
    """The columns call on 1 thread in a fresh process whose libmvec is hidden by the
    preload shim: (the member loop it picks, median seconds); None without the shim."""
    shim = build / "libnia_hide_libmvec.so"
    if not shim.exists():
        return None
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD", ""), str(shim)) if p)
    out = subprocess.run([sys.executable, "-c", HIDDEN_SCRIPT, str(build), str(ROOT / "benchmarks"), str(n_cols),
                          str(members), str(repeats)], env=env, capture_output=True, text=True, check=True)
    isa, t = out.stdout.split()
    return isa, float(t)


def bench_columns(nia, tk, build, repeats, quick):
    k_m, p = 2 + 0.5j, 3
    n_cols, members = (16, 200) if quick else (48, 1500)
    rho, offsets, z, zp = columns_workload(n_cols, members)
    rules = column_rules(tk, rho, offsets, z, zp, k_m, p)
    nodes = np.array([r["lam"].size for _, r in rules])
    member_nodes = float(np.sum(nodes * np.diff(offsets)))
    res = {"workload": f"{n_cols} columns x {members} members, rho 0.05..5, p = {p}, N = {nodes.min()}..{nodes.max()} "
                       f"nodes, {member_nodes:.3g} member-nodes"}

    def call(threads):
        return nia.near_interface_six_columns(K_P, k_m, rho, offsets, z, zp, LAM_MULT, p, DETOUR, threads, GX, GW)

    sp = speedup(lambda: call(1), lambda: call(2), repeats)
    res.update(sp, rate1=member_nodes / sp["t1"], rate2=member_nodes / sp["t2"])
    hidden = hidden_libmvec(build, n_cols, members, repeats)
    if hidden is not None:
        res.update(hidden_isa=hidden[0], hidden_t1=hidden[1], hidden_rate1=member_nodes / hidden[1])

    # NumPy on every 8th member of each column (same rules), block size tuned first.
    sub = [np.arange(offsets[c], offsets[c + 1])[:: (2 if quick else 8)] for c in range(n_cols)]
    sub_nodes = float(sum(nodes[c] * sub[c].size for c in range(n_cols)))
    native = call(1)
    worst = 0.0
    for c, (_, r) in enumerate(rules):
        got = numpy_column(r["gp"], r["gm"], r["fac"], z[sub[c]], zp[sub[c]], 16)
        want = native[sub[c]]
        worst = max(worst, float(np.max(np.abs(got - want)) / np.max(np.abs(want))))
    c_mid = n_cols // 2
    tune = {}
    for block in (4, 8, 16, 32, 64):
        _, r = rules[c_mid]
        tune[block] = median_time(lambda: numpy_column(r["gp"], r["gm"], r["fac"], z[sub[c_mid]], zp[sub[c_mid]],
                                                       block), 3)
    block = min(tune, key=tune.get)

    def numpy_all():
        for c, (_, r) in enumerate(rules):
            numpy_column(r["gp"], r["gm"], r["fac"], z[sub[c]], zp[sub[c]], block)

    t_np = median_time(numpy_all, repeats)
    res.update(numpy_rate=sub_nodes / t_np, numpy_block=block, numpy_vs_native=worst)
    res["vs_numpy1"] = res["rate1"] / res["numpy_rate"]
    res["vs_numpy2"] = res["rate2"] / res["numpy_rate"]

    # Vector loops against the scalar reference loop, every 16th member of each column.
    pick = np.concatenate([np.arange(offsets[c], offsets[c + 1])[::16] for c in range(n_cols)])
    sub_off = np.r_[0, np.cumsum([np.arange(offsets[c], offsets[c + 1])[::16].size for c in range(n_cols)])]
    ref = tk.six_columns_isa(K_P, k_m, rho, sub_off, z[pick], zp[pick], LAM_MULT, p, DETOUR, 1, GX, GW, "scalar")
    res["vs_scalar"] = {}
    for isa in tk.member_isas()[0]:
        if isa == "scalar":
            continue
        got = tk.six_columns_isa(K_P, k_m, rho, sub_off, z[pick], zp[pick], LAM_MULT, p, DETOUR, 1, GX, GW, isa)
        res["vs_scalar"][isa] = float(np.max(np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)))
    res["vs_scalar_rows"] = int(pick.size)

    # Roofline on the column at rho = 0.3 with 400 of the members.
    _, rule = column_rules(tk, np.array([0.3]), np.array([0, 400]), z[:400], zp[:400], k_m, p)[0]
    res["roofline_N"] = rule["lam"].size
    res["roofline"] = roofline(build, rule, z[:400], zp[:400], repeats)
    res["picked"] = tk.member_isas()[1]

    # Rule building per column.
    rule_t, fac_t = [], []
    for c, (dz_min, r) in enumerate(rules):
        n, tr, tf = tk.column_build_seconds(rho[c], K_P, k_m, dz_min, LAM_MULT, p, DETOUR, GX, GW, repeats)
        rule_t.append(np.median(tr))
        fac_t.append(np.median(tf))
    res.update(rule_s=float(np.median(rule_t)), factors_s=float(np.median(fac_t)),
               rule_ns_node=float(np.median(np.array(rule_t) / nodes) * 1e9),
               factors_ns_node=float(np.median(np.array(fac_t) / nodes) * 1e9))

    # Peak RSS of a call with 10^5 members, in a fresh process.
    out = subprocess.run([sys.executable, "-c", RSS_SCRIPT, str(build), "10", "10000", str(p)], capture_output=True,
                         text=True, check=True).stdout.split()
    before, peak, nbytes, reset = (int(v) for v in out)
    res.update(rss_before_mb=before / 1024, rss_after_mb=peak / 1024, result_mb=nbytes / 2**20, rss_reset=reset)
    return res


# --------------------------------------------------------------------------- adaptive

def repeated_pair(n):
    return np.full(n, 0.3), np.full(n, 0.5), np.full(n, -0.5)


def lossy_grid(n_rho, n_z, n_zp):
    rho = np.geomspace(0.05, 3.0, n_rho)
    z = np.linspace(0.0, 1.0, n_z)
    zp = -np.geomspace(0.05, 1.0, n_zp)
    R, Z, ZP = np.meshgrid(rho, z, zp, indexing="ij")
    return R.ravel(), Z.ravel(), ZP.ravel()


def bench_adaptive(nia, tk, repeats, quick):
    depth = 40
    cases = [("one pair repeated", 2 + 0.5j, repeated_pair(8 if quick else 32)),
             ("lossy grid", 2 - 0.5j, lossy_grid(4, 2, 2) if quick else lossy_grid(4, 3, 4))]
    rows = []
    for name, k_m, (rho, z, zp) in cases:
        for rtol in (1e-6, 1e-10):
            args = (K_P, k_m, rho, z, zp, rtol, LAM_MULT, depth, DETOUR, GX, GW)
            n = rho.size

            def call():
                return nia.near_interface_six_batch(*args)

            def on(threads):
                def run_it():
                    tk.set_omp_threads(threads)
                    call()
                return run_it

            sp = speedup(on(1), on(2), repeats)
            t1, t2 = sp["t1"], sp["t2"]
            tk.set_omp_threads(1)
            probe = tk.six_point_probe(*args, max(repeats, 7))
            same = probe["ok"] and probe["rows"].tobytes() == call().tobytes()
            n_j0, n_h, n_b = probe["n_j0"], probe["n_hankel"], probe["n_bare"]
            t_d, t_k, t_j0, t_h = (np.array(probe[k]) for k in ("t_driver", "t_kernel", "t_j0", "t_hankel"))
            # Each rep times the driver and then the unit costs back to back; the ratio is
            # taken per rep so that both sides see the same machine.
            ratio = float(np.median(t_d / (t_k + t_j0 + t_h)))
            rows.append(dict(name=name, rtol=rtol, n=n, rate1=n / t1, rate2=n / t2, speedup=t1 / t2,
                             evals_j0=n_j0 / n, evals_ray=(n_h + n_b) / n,
                             kernel_ns=float(np.median(t_k)) / (n_j0 + n_h + n_b) * 1e9,
                             j0_ns=float(np.median(t_j0)) / n_j0 * 1e9,
                             hankel_ns=float(np.median(t_h)) / max(n_h, 1) * 1e9,
                             driver_ms=float(np.median(t_d)) / n * 1e3, overhead=ratio, bitwise=same))
    # Two-thread speedup on a lossy grid that takes at least a second on one thread.
    big = lossy_grid(4, 4, 5) if quick else lossy_grid(10, 10, 12)
    args = (K_P, 2 - 0.5j, *big, 1e-10, LAM_MULT, depth, DETOUR, GX, GW)
    def on(threads):
        def run_it():
            tk.set_omp_threads(threads)
            nia.near_interface_six_batch(*args)
        return run_it

    sp = speedup(on(1), on(2), repeats)
    tk.set_omp_threads(os.cpu_count() or 1)
    return rows, dict(n=big[0].size, **sp)


# --------------------------------------------------------------------------- report

def report(info, col, rows, big, repeats, load0, load1):
    p = print
    p("## Performance\n")
    p(f"Machine: {info.get('cpu')}; {info.get('cores')}; flags {info.get('flags')}; {info.get('caches', '')}.")
    p(f"glibc {info['glibc']}, Python {info['python']}, NumPy {info['numpy']}. Medians of {repeats} runs. "
      f"Load average before/after: {load0} / {load1}.\n")
    p("| Figure | Value | Target |")
    p("|---|---|---|")
    p(f"| **Columns** ({col['workload']}) | | |")
    p(f"| member-node evaluations/s, 1 thread | {col['rate1']:.3g} ({col['t1']:.2f} s) | |")
    p(f"| member-node evaluations/s, 2 threads | {col['rate2']:.3g} ({col['t2']:.2f} s) | |")
    if "hidden_rate1" in col:
        p(f"| member-node evaluations/s, 1 thread, libmvec hidden by a preload shim (loop {col['hidden_isa']}) | "
          f"{col['hidden_rate1']:.3g} ({col['hidden_t1']:.2f} s; {col['hidden_rate1'] / col['rate1']:.2f} of the "
          f"rate with libmvec) | >= 0.8 |")
    p(f"| 2-thread speedup, wall clock (CPU time: {col['cpu_speedup']:.2f}x; cores obtained on 2 threads "
      f"{col['cores2']:.2f}) | {col['speedup']:.2f}x | >= 1.85x |")
    for r in col["roofline"]:
        mark = " (picked)" if r["isa"] == col["picked"] else ""
        target = ">= 0.8" if r["isa"] != "scalar" else ""
        p(f"| roofline / member loop, {r['isa']}{mark}: ns per member-node, bare loop {r['bare']:.2f} (exp+sin+cos "
          f"{r['trans']:.2f}, multiply-adds {r['madd']:.2f}); member loop {r['member']:.2f} alone, {r['group']:.2f} in "
          f"groups of 4 (N = {col['roofline_N']}) | {r['bare'] / r['member']:.2f} alone, {r['bare'] / r['group']:.2f} "
          f"in groups | {target} |")
    for isa, d in col["vs_scalar"].items():
        p(f"| {isa} loop against the scalar loop: worst row-relative difference ({col['vs_scalar_rows']} members) "
          f"| {d:.1e} | |")
    p(f"| NumPy evaluation of the same rule, 1 thread (block {col['numpy_block']}; rows agree to "
      f"{col['numpy_vs_native']:.1e}) | {col['numpy_rate']:.3g} member-nodes/s | |")
    p(f"| columns / NumPy, 1 thread | {col['vs_numpy1']:.2f}x | >= 2x |")
    p(f"| columns (2 threads) / NumPy | {col['vs_numpy2']:.2f}x | >= 3.5x |")
    p(f"| rule building per column: column_rule + column_factors | {col['rule_s'] * 1e3:.3f} + "
      f"{col['factors_s'] * 1e3:.3f} ms ({col['rule_ns_node']:.0f} + {col['factors_ns_node']:.0f} ns/node) | |")
    p(f"| peak RSS, call with 10^5 members (10 columns, 2 threads) | {col['rss_after_mb']:.1f} MB "
      f"(+{col['rss_after_mb'] - col['rss_before_mb']:.1f} MB over the {col['rss_before_mb']:.1f} MB before the call; "
      f"result {col['result_mb']:.1f} MB) | |")
    p("| **Adaptive** (depth 40, 8 Gauss points) | | |")
    for r in rows:
        tag = f"{r['name']}, rtol {r['rtol']:g} ({r['n']} triples)"
        p(f"| {tag}: triples/s 1 / 2 threads | {r['rate1']:.0f} / {r['rate2']:.0f} ({r['speedup']:.2f}x) | |")
        p(f"| {tag}: evaluations per triple, head+tail / ray | {r['evals_j0']:.0f} / {r['evals_ray']:.0f} | |")
        p(f"| {tag}: unit costs kernel / J0 / Hankel | {r['kernel_ns']:.0f} / {r['j0_ns']:.0f} / "
          f"{r['hankel_ns']:.0f} ns | |")
        p(f"| {tag}: overhead ratio (driver {r['driver_ms']:.3f} ms CPU per triple) | {r['overhead']:.3f} | <= 1.15 |")
    p(f"| adaptive 2-thread speedup, wall clock, lossy grid rtol 1e-10 ({big['n']} triples, {big['t1']:.2f} s on "
      f"1 thread; CPU time: {big['cpu_speedup']:.2f}x; cores obtained on 2 threads {big['cores2']:.2f}) "
      f"| {big['speedup']:.2f}x | >= 1.85x |")
    bitwise = all(r["bitwise"] for r in rows)
    p(f"\nDriver with the recording probe equal to the module bit for bit: {'yes' if bitwise else 'NO'}.")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--no-build", action="store_true", help="use --build-dir as it is")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="small workloads (a smoke run, not for the figures)")
    ap.add_argument("--json", metavar="FILE", help="also write the raw figures to FILE")
    args = ap.parse_args()
    build = Path(args.build_dir).resolve()
    if not args.no_build:
        subprocess.run([str(ROOT / "tools" / "dev_build.sh"), str(build), "-DNIA_BUILD_BENCHMARKS=ON"], check=True,
                       stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(build))
    import _near_interface_accel as nia
    import _nia_testkit as tk

    load0 = load_average()
    info = machine()
    col = bench_columns(nia, tk, build, args.repeats, args.quick)
    rows, big = bench_adaptive(nia, tk, args.repeats, args.quick)
    load1 = load_average()
    report(info, col, rows, big, args.repeats, load0, load1)
    if args.json:
        Path(args.json).write_text(json.dumps(dict(machine=info, columns=col, adaptive=rows, adaptive_big=big,
                                                   load=[load0, load1]), indent=1, default=float))


if __name__ == "__main__":
    main()
