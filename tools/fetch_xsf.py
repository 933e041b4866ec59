#!/usr/bin/env python3
"""Find or fetch the xsf special-function headers of the pinned SciPy source archive.

xsf is header-only and is not published on its own; its include tree ships
inside the SciPy source distribution (pinned with its sha256 in
cmake/xsf_source.txt). The headers are looked for, in this order:

  1. XSF_INCLUDE_DIR (--include-dir or the environment): a folder holding xsf/;
  2. the cache (--cache, XSF_CACHE_DIR or $XDG_CACHE_HOME/near_interface_accel):
     the extracted tree, or an archive downloaded there before;
  3. a local archive (--archive or XSF_ARCHIVE);
  4. local package sources that pip is configured with: file:// indexes (PEP 503
     pages, a project page being a folder with index.html) and find-links folders;
  5. the other package indexes that pip is configured with (PEP 691 JSON or
     PEP 503 HTML).

Every archive is checked against the pinned sha256 before its xsf include tree
is extracted into the cache. On success the script prints the include directory
(the folder that holds xsf/amos/amos.h); otherwise it lists what each place
gave. Standard library only, apart from asking pip for its configuration.

    python tools/fetch_xsf.py [--include-dir DIR] [--cache DIR] [--archive FILE]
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
PROBE = pathlib.PurePosixPath("xsf", "amos", "amos.h")  # a header that marks a usable include tree


class Unavailable(Exception):
    """A place that was looked in and did not give the headers (the message says why)."""


def read_pin(path: pathlib.Path = PIN_FILE) -> dict[str, str]:
    pin = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            pin[key.strip()] = value.strip()
    for key in ("project", "version", "filename", "sha256", "include_root"):
        if key not in pin:
            raise SystemExit(f"fetch_xsf: {path} lacks '{key}'")
    return pin


def default_cache() -> pathlib.Path:
    env = os.environ.get("XSF_CACHE_DIR")
    if env:
        return pathlib.Path(env)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "near_interface_accel"


def _pip_config() -> dict[str, str]:
    """pip's configuration (files and PIP_* environment), keys without their scope."""
    try:
        out = subprocess.run([sys.executable, "-m", "pip", "config", "list"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        out = ""
    config: dict[str, str] = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        config.setdefault(key.rpartition(".")[2], value.strip().strip("'\""))
    return config


def pip_sources() -> tuple[list[str], list[str]]:
    """(index URLs in pip's order: index-url, then extra-index-url; find-links entries)."""
    config = _pip_config()

    def setting(name: str) -> list[str]:
        env = os.environ.get("PIP_" + name.upper().replace("-", "_"))
        return (env if env is not None else config.get(name, "")).split()

    find_links = setting("find-links")
    if setting("no-index") and setting("no-index")[0].lower() in ("1", "true", "yes", "on"):
        return [], find_links
    primary = setting("index-url")
    if not primary:
        try:  # pip's own default index, so that no host name is written here
            from pip._internal.models.index import PyPI  # type: ignore
            primary = [PyPI.simple_url]
        except Exception:  # noqa: BLE001
            primary = []
    return primary + setting("extra-index-url"), find_links


def local_path(url: str) -> pathlib.Path | None:
    """The local path of a file:// URL or of a plain path; None for a remote URL."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "file":
        return pathlib.Path(urllib.request.url2pathname(parts.path))
    if parts.scheme == "" or len(parts.scheme) == 1:  # a path (or a Windows drive letter)
        return pathlib.Path(url)
    return None


class _Links(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            for k, v in attrs:
                if k == "href" and v:
                    self.links.append(v)


def _read_page(page: str) -> tuple[bytes, str, str]:
    """(body, content type, base URL for relative links) of an index's project page."""
    path = local_path(page)
    if path is not None:
        # A static file:// index serves a project page as a folder holding index.html,
        # whose links are relative to that file.
        if path.is_dir():
            path = path / "index.html"
        if not path.is_file():
            raise Unavailable(f"no project page at {page}")
        return path.read_bytes(), "text/html", path.resolve().as_uri()
    req = urllib.request.Request(page, headers={
        "Accept": "application/vnd.pypi.simple.v1+json, text/html;q=0.1"})
    with urllib.request.urlopen(req, timeout=60) as resp:
        return resp.read(), resp.headers.get("Content-Type", ""), resp.geturl()


def find_url(index: str, project: str, filename: str) -> str:
    """URL of filename on the index's page of project (Unavailable when it is not there)."""
    page = index.rstrip("/") + "/" + project + "/"
    try:
        body, ctype, base = _read_page(page)
    except Unavailable:
        raise
    except Exception as exc:  # noqa: BLE001
        raise Unavailable(f"{index} did not answer for {project}: {exc}") from None
    if "json" in ctype:
        for f in json.loads(body).get("files", []):
            if f.get("filename") == filename:
                return urllib.parse.urljoin(base, f["url"])
    else:
        parser = _Links()
        parser.feed(body.decode("utf-8", "replace"))
        for href in parser.links:
            name = urllib.parse.unquote(urllib.parse.urlsplit(href).path.rsplit("/", 1)[-1])
            if name == filename:
                return urllib.parse.urljoin(base, href)
    raise Unavailable(f"{index} has no {filename}")


def sha256_of(path: pathlib.Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for chunk in iter(lambda: fh.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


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
                raise Unavailable(f"{archive.name} has no '{root}' tree")
            tar.extractall(tmp, members=members, filter="data")
        if not (tmp / PROBE).is_file():
            raise Unavailable(f"{archive.name} has no {PROBE} under '{root}'")
        (tmp / ".sha256").write_text(pin["sha256"] + "\n")
        if target.exists():
            shutil.rmtree(target)
        tmp.rename(target)
    finally:
        if tmp.exists():
            shutil.rmtree(tmp, ignore_errors=True)


class Locator:
    """The search for the pinned headers, one place after another (see the module docstring)."""

    def __init__(self, pin: dict[str, str], cache: pathlib.Path, include_dir: str | None = None,
                 archive: str | None = None, indexes: list[str] | None = None,
                 find_links: list[str] | None = None) -> None:
        self.pin = pin
        self.cache = cache.resolve()
        self.target = self.cache / f"xsf-{pin['project']}-{pin['version']}"
        self.include_dir = include_dir
        self.archive = archive
        self._sources = (indexes, find_links)  # None: pip's configuration, read when first needed

    def sources(self) -> tuple[list[str], list[str]]:
        """(index URLs, find-links entries) to search."""
        indexes, find_links = self._sources
        if indexes is None or find_links is None:
            conf_indexes, conf_links = pip_sources()
            self._sources = (conf_indexes if indexes is None else indexes,
                             conf_links if find_links is None else find_links)
        return self._sources  # type: ignore[return-value]

    def places(self):
        """(name, how to look) in the order of the search."""
        return [
            ("XSF_INCLUDE_DIR", self.from_include_dir),
            (f"cache {self.cache}", self.from_cache),
            ("local archive (--archive or XSF_ARCHIVE)", self.from_archive),
            ("local package sources (file:// indexes, find-links folders)", self.from_local_sources),
            ("configured package indexes", self.from_remote_indexes),
        ]

    def locate(self) -> pathlib.Path:
        report = []
        for number, (name, look) in enumerate(self.places(), 1):
            try:
                return look()
            except Unavailable as why:
                report.append(f"  {number}. {name}: {why}")
        raise SystemExit(
            f"fetch_xsf: found no xsf headers of {self.pin['filename']} "
            f"(sha256 {self.pin['sha256']}). Looked in, in this order:\n" + "\n".join(report) +
            f"\nSet XSF_INCLUDE_DIR to a folder holding {PROBE}, or XSF_ARCHIVE to a copy of "
            f"{self.pin['filename']}, or make it reachable through pip's configured index.")

    def from_include_dir(self) -> pathlib.Path:
        if not self.include_dir:
            raise Unavailable("not set")
        path = pathlib.Path(self.include_dir)
        if not (path / PROBE).is_file():
            # Set on purpose: stop here rather than build against some other copy.
            raise SystemExit(
                f"fetch_xsf: XSF_INCLUDE_DIR={path} does not hold {PROBE}. Point it at the folder "
                "that contains xsf/ (subprojects/xsf/include in a SciPy source tree), or unset it "
                "to let the build find the pinned copy.")
        return path.resolve()

    def from_cache(self) -> pathlib.Path:
        stamp = self.target / ".sha256"
        if (self.target / PROBE).is_file() and stamp.is_file() \
                and stamp.read_text().strip() == self.pin["sha256"]:
            return self.target
        kept = self.cache / self.pin["filename"]
        if kept.is_file():
            return self.use(kept, keep=False)
        raise Unavailable(f"neither {self.target.name}/ nor {self.pin['filename']} there")

    def from_archive(self) -> pathlib.Path:
        if not self.archive:
            raise Unavailable("not given")
        path = pathlib.Path(self.archive)
        if not path.is_file():
            raise Unavailable(f"{path} is not a file")
        return self.use(path, keep=True)

    def from_local_sources(self) -> pathlib.Path:
        indexes, find_links = self.sources()
        notes = []
        for link in find_links:
            folder = local_path(link)
            if folder is None:
                continue
            if (folder / self.pin["filename"]).is_file():
                return self.use(folder / self.pin["filename"], keep=True)
            notes.append(f"{link} has no {self.pin['filename']}")
        return self.from_indexes([u for u in indexes if local_path(u) is not None], notes)

    def from_remote_indexes(self) -> pathlib.Path:
        indexes, _ = self.sources()
        return self.from_indexes([u for u in indexes if local_path(u) is None], [])

    def from_indexes(self, indexes: list[str], notes: list[str]) -> pathlib.Path:
        for index in indexes:
            try:
                url = find_url(index, self.pin["project"], self.pin["filename"])
                return self.download(url)
            except Unavailable as why:
                notes.append(str(why))
        raise Unavailable("; ".join(notes) if notes else "none configured")

    def download(self, url: str) -> pathlib.Path:
        print(f"fetch_xsf: fetching {self.pin['filename']} from {url}", file=sys.stderr)
        self.cache.mkdir(parents=True, exist_ok=True)
        dest = self.cache / self.pin["filename"]
        tmp = dest.with_suffix(".part")
        try:
            with urllib.request.urlopen(url, timeout=300) as resp, open(tmp, "wb") as out:
                shutil.copyfileobj(resp, out)
        except Exception as exc:  # noqa: BLE001
            tmp.unlink(missing_ok=True)
            raise Unavailable(f"{url} could not be fetched: {exc}") from None
        tmp.replace(dest)
        return self.use(dest, keep=False)

    def use(self, archive: pathlib.Path, keep: bool) -> pathlib.Path:
        """Check archive against the pin and extract it into the cache; a bad copy of our own is removed."""
        digest = sha256_of(archive)
        if digest != self.pin["sha256"]:
            if not keep:
                archive.unlink()
            raise Unavailable(f"{archive} has sha256 {digest}, not the pinned one"
                              + ("" if keep else " (removed)"))
        self.cache.mkdir(parents=True, exist_ok=True)
        extract(archive, self.pin, self.target)
        return self.target


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--include-dir", default=os.environ.get("XSF_INCLUDE_DIR") or None,
                    help="folder holding xsf/amos/amos.h (default: $XSF_INCLUDE_DIR)")
    ap.add_argument("--cache", type=pathlib.Path, default=None,
                    help="cache directory (default: $XSF_CACHE_DIR, else $XDG_CACHE_HOME/near_interface_accel)")
    ap.add_argument("--archive", default=os.environ.get("XSF_ARCHIVE") or None,
                    help="an already downloaded copy of the pinned archive (default: $XSF_ARCHIVE)")
    args = ap.parse_args(argv)
    found = Locator(read_pin(PIN_FILE), args.cache or default_cache(), include_dir=args.include_dir,
                    archive=args.archive).locate()
    print(found)
    return 0


if __name__ == "__main__":
    sys.exit(main())
