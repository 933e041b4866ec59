#!/usr/bin/env python3
"""Fetch the xsf special-function headers from the pinned SciPy source archive.

xsf is header-only and is not published on its own; its include tree ships
inside the SciPy source distribution. This script asks the package index
that pip is configured with (PEP 691 JSON, falling back to PEP 503 HTML) for
the pinned archive, checks its sha256 against cmake/xsf_source.txt, and
extracts only the xsf include tree into a cache directory.

    python tools/fetch_xsf.py [--cache DIR] [--archive FILE]

On success it prints the include directory (the folder that holds
xsf/amos/amos.h). Standard library only, apart from asking pip for its index
configuration.
"""
from __future__ import annotations

import argparse
import hashlib
import html.parser
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
PIN_FILE = HERE.parent / "cmake" / "xsf_source.txt"


def read_pin() -> dict[str, str]:
    pin = {}
    for line in PIN_FILE.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            pin[key.strip()] = value.strip()
    for key in ("project", "version", "filename", "sha256", "include_root"):
        if key not in pin:
            raise SystemExit(f"fetch_xsf: {PIN_FILE} lacks '{key}'")
    return pin


def default_cache() -> pathlib.Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "near_interface_accel"


def pip_indexes() -> list[str]:
    """Index URLs in the order pip would use them: index-url, then extra-index-url."""
    primary: list[str] = []
    extra: list[str] = []
    env_primary = os.environ.get("PIP_INDEX_URL")
    env_extra = os.environ.get("PIP_EXTRA_INDEX_URL")
    if env_primary:
        primary = env_primary.split()
    if env_extra:
        extra = env_extra.split()
    if not primary or not extra:
        try:
            out = subprocess.run([sys.executable, "-m", "pip", "config", "list"],
                                 capture_output=True, text=True, timeout=60).stdout
        except (OSError, subprocess.SubprocessError):
            out = ""
        for line in out.splitlines():
            key, _, value = line.partition("=")
            value = value.strip().strip("'\"")
            if key.endswith(".index-url") and not primary:
                primary = value.split()
            elif key.endswith(".extra-index-url") and not extra:
                extra = value.split()
    if not primary:
        try:  # pip's own default index, so that no host name is written here
            from pip._internal.models.index import PyPI  # type: ignore
            primary = [PyPI.simple_url]
        except Exception:  # noqa: BLE001
            primary = []
    return primary + extra


class _Links(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            for k, v in attrs:
                if k == "href" and v:
                    self.links.append(v)


def find_url(index: str, project: str, filename: str) -> str | None:
    page = index.rstrip("/") + "/" + project + "/"
    req = urllib.request.Request(page, headers={
        "Accept": "application/vnd.pypi.simple.v1+json, text/html;q=0.1"})
    try:
        with urllib.request.urlopen(req, timeout=60) as resp:
            body = resp.read()
            ctype = resp.headers.get("Content-Type", "") if hasattr(resp, "headers") else ""
            base = resp.geturl()
    except Exception as exc:  # noqa: BLE001
        print(f"fetch_xsf: index {index} did not answer for {project}: {exc}", file=sys.stderr)
        return None
    if "json" in ctype:
        for f in json.loads(body).get("files", []):
            if f.get("filename") == filename:
                return urllib.parse.urljoin(base, f["url"])
        return None
    parser = _Links()
    parser.feed(body.decode("utf-8", "replace"))
    for href in parser.links:
        name = urllib.parse.unquote(urllib.parse.urlsplit(href).path.rsplit("/", 1)[-1])
        if name == filename:
            return urllib.parse.urljoin(base, href)
    return None


def sha256_of(path: pathlib.Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for chunk in iter(lambda: fh.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def download(pin: dict[str, str], dest: pathlib.Path) -> None:
    indexes = pip_indexes()
    if not indexes:
        raise SystemExit("fetch_xsf: no package index is configured for pip")
    for index in indexes:
        url = find_url(index, pin["project"], pin["filename"])
        if url is None:
            continue
        print(f"fetch_xsf: downloading {pin['filename']}", file=sys.stderr)
        tmp = dest.with_suffix(".part")
        with urllib.request.urlopen(url, timeout=300) as resp, open(tmp, "wb") as out:
            shutil.copyfileobj(resp, out)
        tmp.replace(dest)
        return
    raise SystemExit(f"fetch_xsf: {pin['filename']} was not found on the configured "
                     f"package indexes ({', '.join(indexes)})")


def extract(archive: pathlib.Path, pin: dict[str, str], target: pathlib.Path) -> None:
    root = pin["include_root"].strip("/") + "/"
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="xsf-", dir=target.parent))
    tmp.chmod(0o755)
    try:
        with tarfile.open(archive, "r:gz") as tar:
            members = []
            for m in tar.getmembers():
                if not m.name.startswith(root) or not (m.isfile() or m.isdir()):
                    continue
                rel = m.name[len(root):]
                if not rel or rel.startswith("/") or ".." in pathlib.PurePosixPath(rel).parts:
                    continue
                m.name = rel
                members.append(m)
            if not members:
                raise SystemExit(f"fetch_xsf: {archive.name} has no '{root}' tree")
            tar.extractall(tmp, members=members, filter="data")
        if not (tmp / "xsf" / "amos" / "amos.h").is_file():
            raise SystemExit(f"fetch_xsf: {archive.name} has no xsf/amos/amos.h under '{root}'")
        (tmp / ".sha256").write_text(pin["sha256"] + "\n")
        if target.exists():
            shutil.rmtree(target)
        tmp.rename(target)
    finally:
        if tmp.exists():
            shutil.rmtree(tmp, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cache", type=pathlib.Path, default=None,
                    help="cache directory (default: $XDG_CACHE_HOME/near_interface_accel)")
    ap.add_argument("--archive", type=pathlib.Path, default=None,
                    help="use this already downloaded archive instead of the index")
    args = ap.parse_args()
    pin = read_pin()
    cache = (args.cache or default_cache()).resolve()
    cache.mkdir(parents=True, exist_ok=True)
    target = cache / f"xsf-{pin['project']}-{pin['version']}"
    stamp = target / ".sha256"
    if (target / "xsf" / "amos" / "amos.h").is_file() and stamp.is_file() \
            and stamp.read_text().strip() == pin["sha256"]:
        print(target)
        return 0
    archive = args.archive or (cache / pin["filename"])
    if not archive.is_file():
        download(pin, archive)
    digest = sha256_of(archive)
    if digest != pin["sha256"]:
        if args.archive is None:
            archive.unlink()
        raise SystemExit(f"fetch_xsf: sha256 mismatch for {archive.name}: got {digest}, "
                         f"expected {pin['sha256']} (from {PIN_FILE.name}). The file was "
                         "removed; run again, or point XSF_INCLUDE_DIR at a trusted copy.")
    extract(archive, pin, target)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
