#!/usr/bin/env bash
# The main job: set up .venv (pinned, hash-checked, with matplotlib), install the
# extension and run the demo on its built-in default case. Arguments go to the demo;
# -h or --help prints the usage and the demo's options without setting anything up.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
for arg in "$@"; do
  if [ "$arg" = "-h" ] || [ "$arg" = "--help" ]; then
    cat <<'USAGE'
usage: bash tools/demo.sh [demo options]

Sets up .venv with pinned, hash-checked packages (first run: about 2 minutes on 2 cores),
builds and installs the extension into it, then runs examples/near_interface_demo.py with
the options given, which writes near_interface_demo.png.

USAGE
    py="${PYTHON:-python3.11}"
    command -v "$py" >/dev/null 2>&1 || py=python3
    if command -v "$py" >/dev/null 2>&1; then
      "$py" examples/near_interface_demo.py --help
    else
      echo "(no Python found to list the demo's options: see examples/near_interface_demo.py)"
    fi
    exit 0
  fi
done
echo "setting up .venv and building the extension (first run: about 2 minutes on 2 cores)..." >&2
tools/setup_env.sh demo
exec .venv/bin/python examples/near_interface_demo.py "$@"
