#!/usr/bin/env bash
# Builds the member loop's standalone test (tests/native/test_member_loop.cpp: the own
# vector exp, sin and cos against the C library, and the NEON member loop against the
# scalar loop) with Debian's aarch64 cross compiler and runs it under qemu-user:
#
#   bash tools/cross_aarch64.sh [ARGS_PER_RANGE]     (default 100000 per argument range)
#
# Installs g++-aarch64-linux-gnu and qemu-user with apt-get when they are missing (as
# root, or with sudo). Exit status: the test's (0 = every bound held).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${CXX_AARCH64:-aarch64-linux-gnu-g++}"
sysroot="${QEMU_LD_PREFIX:-/usr/aarch64-linux-gnu}"

if ! command -v "$cxx" >/dev/null 2>&1 || ! command -v qemu-aarch64 >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y -q --no-install-recommends g++-aarch64-linux-gnu qemu-user
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
start=$(date +%s)
"$cxx" -O2 -std=c++17 -Wall -Wextra -Wpedantic -Werror -ffp-contract=off -fno-fast-math -I"$root/src" \
  "$root/tests/native/test_member_loop.cpp" -o "$out/test_member_loop"
built=$(date +%s)
status=0
qemu-aarch64 -L "$sysroot" "$out/test_member_loop" "${1:-100000}" || status=$?
echo "cross_aarch64: build $((built - start)) s, run $(($(date +%s) - built)) s, exit status $status"
exit $status
