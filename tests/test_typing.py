"""The type stub: current with the built module, and usable by mypy in strict mode."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import _near_interface_accel

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB_NAME = "_near_interface_accel.pyi"
TYPED_EXAMPLE = ROOT / "examples" / "typed_usage.py"


def _stub_under_test():
    """The stub installed beside the imported module, or the source copy for a developer build."""
    beside = pathlib.Path(_near_interface_accel.__file__).with_name(STUB_NAME)
    return beside if beside.exists() else ROOT / "src" / "module" / STUB_NAME


@pytest.fixture(scope="module")
def stub_dir(tmp_path_factory):
    """A folder holding only the stub, for MYPYPATH (mypy refuses site-packages there)."""
    folder = tmp_path_factory.mktemp("stub")
    shutil.copy(_stub_under_test(), folder / STUB_NAME)
    return folder


@pytest.fixture(scope="module")
def python(stub_dir, tmp_path_factory):
    """Runs `python ARGS...` with the stub on MYPYPATH and the imported module on PYTHONPATH."""
    cache = tmp_path_factory.mktemp("mypy_cache")
    path = os.pathsep.join(filter(None, [os.path.dirname(_near_interface_accel.__file__),
                                         os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, MYPYPATH=str(stub_dir), MYPY_CACHE_DIR=str(cache), PYTHONPATH=path)

    def run(*args):
        return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=300,
                              cwd=stub_dir)

    return run


def test_stub_matches_the_module_signatures():
    found = importlib.util.spec_from_file_location("gen_stub", ROOT / "tools" / "gen_stub.py")
    gen_stub = importlib.util.module_from_spec(found)
    found.loader.exec_module(gen_stub)
    assert _stub_under_test().read_text() == gen_stub.render(_near_interface_accel), (
        "stub out of date: run PYTHONPATH=<build> python tools/gen_stub.py")


def test_stubtest_finds_every_public_name(python):
    done = python("-m", "mypy.stubtest", "_near_interface_accel")
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_usage_passes_mypy_strict_and_runs(python):
    checked = python("-m", "mypy", "--strict", str(TYPED_EXAMPLE))
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = python(str(TYPED_EXAMPLE))
    assert ran.returncode == 0, ran.stderr


# Each line misuses the API in one way the stub must catch: (source line, mypy error code).
MISUSES = [
    ("out: str = nia.near_interface_six_batch(1.0, KM, R, R, R, 1e-10, 40.0, 30, 0.1, GX, GW)", "assignment"),
    ("nia.near_interface_six_batch(1.0, KM, R, R, R, 1e-10, 40.0, 30.0, 0.1, GX, GW)", "arg-type"),
    ("nia.near_interface_six_columns(1.0, KM, R, [0, 1], R, R, 40.0, 3, 0.1, 0, GX)", "call-arg"),
    ("nia.near_interface_six_columns(1.0, 'x', R, [0, 1], R, R, 40.0, 3, 0.1, 0, GX, GW)", "arg-type"),
    ("nia.near_interface_680 = False", "misc"),
]


def assert_mypy_flags(python, source, head, misuses):
    """mypy --strict on head + misuse lines reports each misuse line with its error code."""
    source.write_text("\n".join(head + [line for line, _ in misuses]) + "\n")
    done = python("-m", "mypy", "--strict", "--show-error-codes", str(source))
    errors = [row for row in done.stdout.splitlines() if ": error:" in row]
    for number, (line, code) in enumerate(misuses, start=len(head) + 1):
        assert any(f"{source.name}:{number}: " in row and row.endswith(f"[{code}]") for row in errors), (
            line, done.stdout)


def test_stub_rejects_misuse(python, tmp_path):
    head = ["import _near_interface_accel as nia", "KM = 2 - 0.5j", "R = [0.3]", "GX = GW = [0.0]"]
    assert_mypy_flags(python, tmp_path / "misuse.py", head, MISUSES)


def test_package_passes_mypy_strict(python):
    done = python("-m", "mypy", "--strict", "-p", "near_interface")
    assert done.returncode == 0, done.stdout + done.stderr


# Misuses of the front door: (source line, mypy error code).
PACKAGE_MISUSES = [
    ("out: str = ni.six_integrals(1.0, KM, R, R, R)", "assignment"),
    ("rows, est = ni.six_integrals(1.0, KM, R, R, R)[0], 0.0; bad: int = est", "assignment"),
    ("pair: tuple[int, int] = ni.six_integrals(1.0, KM, R, R, R, return_error=True)", "assignment"),
    ("ni.six_integrals(1.0, KM, R, R, R, 1e-6)", "call-overload"),
    ("ni.ground_wavenumbers('13', 5e-3, 7e6)", "call-overload"),
    # the overloads take the loss as sigma or as tan_delta, exactly one of them
    ("ni.ground_wavenumbers(13, 5e-3, 7e6, tan_delta=0.1)", "call-overload"),
    ("ni.ground_wavenumbers(13, freq_hz=7e6)", "call-overload"),
    ("grid: tuple[int, int] = ni.six_integrals_grid(1.0, KM, R, R, return_error=True)", "assignment"),
    ("ni.six_integrals_grid(1.0, KM, R, R, 1e-6)", "call-overload"),
]


def test_package_types_reject_misuse(python, tmp_path):
    head = ["import near_interface as ni", "KM = 2 - 0.5j", "R = [0.3]"]
    assert_mypy_flags(python, tmp_path / "misuse_package.py", head, PACKAGE_MISUSES)
