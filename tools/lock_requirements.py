#!/usr/bin/env python3
"""Resolve requirements/*.in into pinned, hash-checked requirements/*.txt.

    python tools/lock_requirements.py [NAME ...]

Each lock is resolved by pip itself (a dry-run install with --report in a throwaway
virtual environment of this interpreter), for this platform and Python version.
"""
from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import tempfile
import venv

REQ = pathlib.Path(__file__).resolve().parent.parent / "requirements"


def lock(name: str, py: str) -> None:
    src = REQ / f"{name}.in"
    with tempfile.TemporaryDirectory() as tmp:
        report = pathlib.Path(tmp) / "report.json"
        subprocess.run([py, "-m", "pip", "install", "--quiet", "--dry-run", "--ignore-installed",
                        "--report", str(report), "-r", str(src)], check=True)
        data = json.loads(report.read_text())
    lines = [f"# Locked from {src.name} by tools/lock_requirements.py; install with --require-hashes."]
    for item in sorted(data["install"], key=lambda i: i["metadata"]["name"].lower()):
        meta = item["metadata"]
        hashes = item["download_info"].get("archive_info", {}).get("hashes", {})
        if "sha256" not in hashes:
            raise SystemExit(f"no sha256 for {meta['name']}")
        lines.append(f"{meta['name']}=={meta['version']} \\\n    --hash=sha256:{hashes['sha256']}")
    (REQ / f"{name}.txt").write_text("\n".join(lines) + "\n")
    print(f"{name}.txt: {len(data['install'])} packages")


def main() -> None:
    names = sys.argv[1:] or sorted(p.stem for p in REQ.glob("*.in"))
    with tempfile.TemporaryDirectory() as tmp:
        venv.create(tmp, with_pip=True)
        py = str(pathlib.Path(tmp) / "bin" / "python")
        for name in names:
            lock(name, py)


if __name__ == "__main__":
    main()
