#!/usr/bin/env bash
# Builds the extension and the test-only extension with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite against them:
#   tools/sanitize.sh [BUILD_DIR] [pytest args...]     (default BUILD_DIR: build/sanitize)
#   tools/sanitize.sh [BUILD_DIR] --run COMMAND...      (any command in the same setting, e.g.
#                                                        python tools/fuzz_campaign.py --minutes 10)
# The interpreter itself is not instrumented, so the ASan runtime is preloaded. CPython
# keeps objects alive at exit on purpose, so leak detection is off; every other ASan
# error and every UBSan error stops the run (-fno-sanitize-recover). Child processes of
# the tests (fuzz workers, fresh interpreters) inherit the same environment.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/sanitize"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  mkdir -p "$1" && build="$(cd "$1" && pwd)"; shift
fi
py="${PYTHON:-python3}"
cxx="${CXX:-g++}"

start=$(date +%s)
"$root/tools/dev_build.sh" "$build" -DNIA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" >/dev/null
built=$(date +%s)

# libstdc++ is preloaded too: ASan looks up the real __cxa_throw when it starts, and the
# interpreter does not load libstdc++ by itself (the first C++ throw would abort).
asan="$("$cxx" -print-file-name=libasan.so)"
stdcxx="$("$cxx" -print-file-name=libstdc++.so)"
for lib in "$asan" "$stdcxx"; do
  [ -f "$lib" ] || { echo "sanitize: $lib not found (from $cxx -print-file-name)" >&2; exit 1; }
done
export LD_PRELOAD="$asan:$stdcxx${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:symbolize=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Sanitized code runs a few times slower: give each fuzz case more time before it counts as a hang.
export NIA_FUZZ_TIMEOUT="${NIA_FUZZ_TIMEOUT:-180}"

cd "$root"
status=0
if [ "${1:-}" = "--run" ]; then
  shift
  PYTHONPATH="$build" "$@" || status=$?
else
  PYTHONPATH="$build" "$py" -m pytest tests -p no:cacheprovider "$@" || status=$?
fi
done_=$(date +%s)
echo "sanitize: build $((built - start)) s, run $((done_ - built)) s, exit status $status"
exit $status
