#!/usr/bin/env bash
# The test command: sets up .venv (pinned, hash-checked), installs the extension, builds
# the test-only extension _nia_testkit and runs the test suite. Extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
tools/setup_env.sh test
export PATH="$root/.venv/bin:$PATH"
PYTHON="$root/.venv/bin/python" tools/dev_build.sh build/testkit -DNIA_BUILD_MODULE=OFF >/dev/null
PYTHONPATH="$root/build/testkit" exec .venv/bin/python -m pytest "$@"
