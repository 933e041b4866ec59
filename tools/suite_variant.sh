#!/usr/bin/env bash
# Builds the extension and the test-only extension in one more configuration and runs the
# whole test suite against it:
#   tools/suite_variant.sh clang  [pytest args...]   clang with LLVM's OpenMP runtime (libomp)
#   tools/suite_variant.sh serial [pytest args...]   GCC without OpenMP (-DNIA_OPENMP=OFF)
# Build folder: build/VARIANT. On Debian the clang variant installs the packages clang and
# libomp-dev with apt-get when clang++ cannot compile OpenMP code yet.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
variant="${1:?usage: tools/suite_variant.sh clang|serial [pytest args...]}"; shift
py="${PYTHON:-python3}"

openmp_ok() { echo '#include <omp.h>' | "$1" -fopenmp -x c++ -fsyntax-only - >/dev/null 2>&1; }

case "$variant" in
  clang)
    if ! command -v clang++ >/dev/null 2>&1 || ! openmp_ok clang++; then
      echo "suite_variant: installing clang and libomp-dev with apt-get" >&2
      apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libomp-dev >/dev/null
    fi
    args=(-DCMAKE_CXX_COMPILER="$(command -v clang++)")
    runtime=libomp ;;
  serial)
    args=(-DNIA_OPENMP=OFF)
    runtime="" ;;
  *) echo "suite_variant: unknown variant '$variant' (clang or serial)" >&2; exit 2 ;;
esac

build="$root/build/$variant"
start=$(date +%s)
mkdir -p "$build"
if ! "$root/tools/dev_build.sh" "$build" "${args[@]}" >"$build/build.log"; then
  tail -n 60 "$build/build.log" >&2; echo "suite_variant: the $variant build failed" >&2; exit 1
fi
built=$(date +%s)

# The OpenMP runtime the module was linked with: LLVM's for clang, none for serial.
module="$(ls "$build"/_near_interface_accel.*.so)"
linked="$(ldd "$module" | grep -Eo 'lib(g|i)?omp[0-9]*\.so[.0-9]*' || true)"
if [ -z "$runtime" ] && [ -n "$linked" ]; then
  echo "suite_variant: the serial module links $linked" >&2; exit 1
fi
if [ -n "$runtime" ] && ! grep -q "^$runtime" <<<"$linked"; then
  echo "suite_variant: the $variant module links '${linked:-no OpenMP runtime}', not $runtime" >&2; exit 1
fi

cd "$root"
status=0
PYTHONPATH="$build" "$py" -m pytest tests -p no:cacheprovider "$@" || status=$?
done_=$(date +%s)
echo "suite_variant $variant: build $((built - start)) s, run $((done_ - built)) s, exit status $status"
exit $status
