"""The demo and its launcher run as a user runs them."""
from __future__ import annotations

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Children import the modules this process imported, whatever their working directory.
CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p)}


def test_demo_small_fill_is_within_tol(tmp_path):
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "near_interface_demo.py"),
                          "--n-rho", "4", "--n-seg", "3", "--n-curve", "12", "--sample", "6", "--tol", "1e-8",
                          "--out", ""], capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         env=CHILD_ENV)
    assert run.returncode == 0, run.stderr
    line = next(x for x in run.stdout.splitlines() if x.startswith("cross-check:"))
    worst = float(line.split("row error worst ")[1].split(",")[0])
    assert worst <= 1e-8


def test_demo_launcher_help_sets_nothing_up():
    run = subprocess.run(["bash", os.path.join(ROOT, "tools", "demo.sh"), "--help"], capture_output=True,
                         text=True, timeout=60, cwd=ROOT, env={**os.environ, "PYTHON": sys.executable})
    assert run.returncode == 0, run.stderr
    assert "usage: bash tools/demo.sh" in run.stdout and "--tol" in run.stdout
    assert "setting up" not in run.stderr
