#!/usr/bin/env bash
# Create (or refresh) the project's virtual environment .venv with pinned, hash-checked
# packages and install the extension into it:  tools/setup_env.sh [requirements names...]
# Always installs requirements/build.txt; further names (test, demo) add their locks.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
py="${PYTHON:-python3.11}"
command -v "$py" >/dev/null 2>&1 || py=python3
if ! command -v g++ >/dev/null 2>&1; then
  echo "setup: installing a C++ compiler (g++) with apt-get" >&2
  apt-get update -qq && apt-get install -y -qq g++ >/dev/null
fi
if [ ! -x .venv/bin/python ]; then
  "$py" -m venv .venv
fi
reqs=(-r requirements/build.txt)
for name in "$@"; do reqs+=(-r "requirements/$name.txt"); done
.venv/bin/python -m pip install --quiet --require-hashes "${reqs[@]}"
# The build dependencies are installed from the hashed locks above, so the build runs
# without an isolated environment of unchecked packages.
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps .
