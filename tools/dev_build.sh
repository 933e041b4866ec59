#!/usr/bin/env bash
# Developer build of the module and the test-only extension into one folder:
#   tools/dev_build.sh [BUILD_DIR] [extra cmake args...]
# (CMAKE_ARGS in the environment is added too, as `pip install .` does, e.g. -DNIA_WERROR=ON)
# then: PYTHONPATH=BUILD_DIR python -m pytest tests
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/dev}"; shift || true
mkdir -p "$build" && build="$(cd "$build" && pwd)"  # absolute (portable: no GNU realpath -m)
py="${PYTHON:-python3}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v "$py")" \
  -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" \
  -DNIA_BUILD_TESTKIT=ON -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$build" ${CMAKE_ARGS:-} "$@" >/dev/null
cmake --build "$build" -j 2
# The pure-Python package beside the module, as `pip install .` puts it.
ln -sfn "$here/python/near_interface" "$build/near_interface"
