"""Where the build finds the xsf headers: the order of the places, the pinned sha256, offline sources.

Each case builds its places in tmp_path around a tiny stand-in source archive whose sha256
is the pin; nothing touches the network or the real cache.
"""

import hashlib
import importlib.util
import io
import pathlib
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("fetch_xsf", ROOT / "tools" / "fetch_xsf.py")
fetch_xsf = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fetch_xsf)

PLACES = ["include_dir", "cache_tree", "cache_archive", "archive", "find_links", "file_index"]


def make_archive(path, root, marker):
    """A gzip tar holding root/xsf/amos/amos.h (with marker in it) and one stray file."""
    with tarfile.open(path, "w:gz") as tar:
        for name, text in ((f"{root}/xsf/amos/amos.h", marker), ("fake-0.1/setup.py", "")):
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return path


@pytest.fixture
def world(tmp_path):
    """A pin for a stand-in archive, and a builder of each place that could hold it."""
    good = make_archive(tmp_path / "good.tar.gz", "fake-0.1/inc", "// pinned\n")
    pin = {"project": "fakesci", "version": "0.1", "filename": "fakesci-0.1.tar.gz",
           "sha256": hashlib.sha256(good.read_bytes()).hexdigest(), "include_root": "fake-0.1/inc"}
    cache = tmp_path / "cache"

    def place(kind, archive=good):
        """Put archive (or the headers) where kind looks; return the Locator argument for it."""
        if kind == "include_dir":
            inc = tmp_path / "include"
            (inc / "xsf" / "amos").mkdir(parents=True)
            (inc / "xsf" / "amos" / "amos.h").write_text("// own copy\n")
            return {"include_dir": str(inc)}
        if kind == "cache_tree":
            fetch_xsf.Locator(pin, cache, archive=str(good), indexes=[], find_links=[]).locate()
            return {}
        if kind == "cache_archive":
            cache.mkdir(exist_ok=True)
            (cache / pin["filename"]).write_bytes(archive.read_bytes())
            return {}
        if kind == "archive":
            return {"archive": str(archive)}
        if kind == "find_links":
            links = tmp_path / "wheels"
            links.mkdir()
            (links / pin["filename"]).write_bytes(archive.read_bytes())
            return {"find_links": [links.as_uri()]}
        if kind == "file_index":
            # A static PEP 503 tree: the project page is a folder with index.html whose
            # link is relative to it, the files live outside the simple/ tree.
            files = tmp_path / "pypi" / "files"
            files.mkdir(parents=True)
            (files / pin["filename"]).write_bytes(archive.read_bytes())
            page = tmp_path / "pypi" / "simple" / "fakesci"
            page.mkdir(parents=True)
            digest = hashlib.sha256(archive.read_bytes()).hexdigest()
            (page / "index.html").write_text(
                f'<html><body><a href="../../files/other-0.2.tar.gz">other-0.2.tar.gz</a>'
                f'<a href="../../files/{pin["filename"]}#sha256={digest}">{pin["filename"]}</a>'
                "</body></html>")
            return {"indexes": [(tmp_path / "empty").as_uri(), (tmp_path / "pypi" / "simple").as_uri()]}
        raise AssertionError(kind)

    def locate(*kinds, bad=()):
        """Locate with the given places filled (those in bad with a corrupted archive)."""
        args = {"indexes": [], "find_links": []}
        corrupt = make_archive(tmp_path / "bad.tar.gz", "fake-0.1/inc", "// tampered\n")
        for kind in kinds:
            args.update(place(kind, corrupt if kind in bad else good))
        return fetch_xsf.Locator(pin, cache, **args).locate()

    return pin, cache, locate


# (places filled, places filled with a corrupted copy, place expected to give the headers)
ORDER = [
    (PLACES, (), "include_dir"),
    (PLACES[1:], (), "cache_tree"),
    (PLACES[2:], (), "cache_archive"),
    (PLACES[3:], (), "archive"),
    (PLACES[4:], (), "find_links"),
    (["file_index"], (), "file_index"),
    (["cache_archive", "archive", "file_index"], ("cache_archive", "archive"), "file_index"),
]


@pytest.mark.parametrize("kinds, bad, winner", ORDER)
def test_first_place_holding_the_pinned_headers_wins(world, kinds, bad, winner):
    pin, cache, locate = world
    found = locate(*kinds, bad=bad)
    header = (found / "xsf" / "amos" / "amos.h").read_text()
    if winner == "include_dir":
        assert header == "// own copy\n" and cache not in found.parents
        return
    assert header == "// pinned\n"
    assert found == cache / "xsf-fakesci-0.1"
    assert (found / ".sha256").read_text().strip() == pin["sha256"]
    # The cache keeps an archive fetched from an index, and a good one already there; a corrupted
    # copy of its own is removed. The caller's own archives and find-links files are used in place.
    in_cache = winner == "file_index" or ("cache_archive" in kinds and "cache_archive" not in bad)
    assert (cache / pin["filename"]).is_file() == in_cache


def test_nothing_usable_lists_every_place_in_order(world):
    pin, cache, locate = world
    with pytest.raises(SystemExit) as info:
        locate("archive", "file_index", bad=("archive", "file_index"))
    message = str(info.value)
    lines = [line for line in message.splitlines() if line.startswith("  ")]
    assert [line.split(".")[0].strip() for line in lines] == ["1", "2", "3", "4", "5"]
    for needle in ("XSF_INCLUDE_DIR", "cache", "local archive", "file://", "configured package indexes"):
        assert needle in message
    assert message.count("not the pinned one") == 2
    assert not (cache / "xsf-fakesci-0.1").exists()


def test_include_dir_without_headers_stops(world, tmp_path):
    pin, cache, _ = world
    with pytest.raises(SystemExit, match="does not hold xsf/amos/amos.h"):
        fetch_xsf.Locator(pin, cache, include_dir=str(tmp_path), archive=None,
                          indexes=[], find_links=[]).locate()


def test_environment_reaches_the_search(world, tmp_path, monkeypatch, capsys):
    """XSF_CACHE_DIR and XSF_ARCHIVE as a build sets them; pip's index settings from PIP_*."""
    pin, _, _ = world
    pin_file = tmp_path / "pin.txt"
    pin_file.write_text("".join(f"{k} = {v}\n" for k, v in pin.items()))
    monkeypatch.setattr(fetch_xsf, "PIN_FILE", pin_file)
    monkeypatch.setenv("XSF_CACHE_DIR", str(tmp_path / "envcache"))
    monkeypatch.setenv("XSF_ARCHIVE", str(tmp_path / "good.tar.gz"))
    monkeypatch.delenv("XSF_INCLUDE_DIR", raising=False)
    assert fetch_xsf.main([]) == 0
    assert capsys.readouterr().out.strip() == str(tmp_path / "envcache" / "xsf-fakesci-0.1")

    monkeypatch.delenv("XSF_ARCHIVE")
    monkeypatch.setenv("XSF_CACHE_DIR", str(tmp_path / "other"))
    monkeypatch.setenv("PIP_INDEX_URL", (tmp_path / "nowhere").as_uri())
    monkeypatch.setenv("PIP_EXTRA_INDEX_URL", "")
    monkeypatch.setenv("PIP_FIND_LINKS", "")
    with pytest.raises(SystemExit, match="no project page at file://"):
        fetch_xsf.main([])
