#!/usr/bin/env bash
# The main job: set up .venv (pinned, hash-checked, with matplotlib), install the
# extension and run the demo on its built-in default case. Arguments go to the demo
# (python examples/near_interface_demo.py --help lists them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
echo "setting up .venv and building the extension (first run: about 2 minutes on 2 cores)..." >&2
tools/setup_env.sh demo
exec .venv/bin/python examples/near_interface_demo.py "$@"
