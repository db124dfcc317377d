"""The source distribution holds the project's tracked files and nothing else
that lies in the checkout: no virtual environment, build tree, scratch file or
plant data, at the top or inside the project's folders.

The sdist is built from a copy of the tracked files with such decoys added, by
the build backend itself in a child process (it works in its current
directory), without network or build isolation.
"""

import email
import os
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# Tracked files an sdist has no use for: the repository's ignore list and the
# CI runner's own scripts.
CHECKOUT_ONLY = (".gitignore", ".ci/")

# What a developer's checkout holds besides the project. The first group lies
# at the top, where only the listed names are taken; the second inside the
# project's folders, where .gitignore and the backend's own rules keep it out.
DECOYS = [
    ".venv/pyvenv.cfg",
    ".venv/lib/python3.11/site-packages/torch/__init__.py",
    "venv/bin/python",
    "env/pyvenv.cfg",
    ".env",
    ".vscode/settings.json",
    "scratch.txt",
    "plant-data.csv",
    "build/CMakeCache.txt",
    "dist/kavelin-0.1.0-cp311-cp311-linux_x86_64.whl",
    "kavelin-0.1.0-cp311-cp311-linux_x86_64.whl",
    "demo-model.json",
    "demo-report.png",
    # inside the project's folders
    "python/__pycache__/kavelin.cpython-311.pyc",
    "python/kavelin.cpython-311-x86_64-linux-gnu.so",
    "python/kavelin.egg-info/PKG-INFO",
    "tests/__pycache__/conftest.cpython-311-pytest-9.0.3.pyc",
    "tests/.pytest_cache/v/cache/lastfailed",
    "tests/.hypothesis/examples/0/1",
    "src/build/CMakeCache.txt",
    "benchmarks/results.json",
]


def _git(*args):
    try:
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, check=False)
    except OSError:
        pytest.skip("git is not installed")


def _tracked_files():
    # An unpacked sdist has no list of tracked files, also when it lies inside
    # some other repository.
    top = _git("rev-parse", "--show-toplevel")
    if top.returncode != 0 or Path(top.stdout.decode().strip()).resolve() != ROOT:
        pytest.skip("not a git checkout of the project")
    listed = _git("ls-files", "-z", "--cached")
    assert listed.returncode == 0, listed.stderr.decode()
    # A tracked file deleted in the working tree is not there to copy.
    return sorted(name for name in listed.stdout.decode().split("\0")
                  if name and (ROOT / name).is_file())


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    """(names in the sdist relative to its top folder, the tracked files, the
    PKG-INFO record) for an sdist built from the tracked files plus DECOYS."""
    pytest.importorskip("scikit_build_core", minversion="0.11")
    tracked = _tracked_files()
    work = tmp_path_factory.mktemp("sdist")
    tree, out = work / "tree", work / "out"
    for name in tracked:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name, follow_symlinks=False)
    for name in DECOYS:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text("decoy\n")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    built = subprocess.run(
        [sys.executable, "-c",
         "import sys; from scikit_build_core.build import build_sdist; "
         "print(build_sdist(sys.argv[1]))", str(out)],
        cwd=tree, env=env, capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    name = built.stdout.strip().splitlines()[-1]
    with tarfile.open(out / name) as archive:
        members = [m for m in archive.getmembers() if not m.isdir()]
        top = {m.name.split("/", 1)[0] for m in members}
        assert len(top) == 1, top
        pkg_info = archive.extractfile(f"{top.pop()}/PKG-INFO").read().decode("utf-8")
    info = email.message_from_string(pkg_info)
    names = {m.name.split("/", 1)[1] for m in members}
    return names, tracked, info


@pytest.mark.parametrize("decoy", DECOYS)
def test_decoy_left_out(sdist, decoy):
    names, _, _ = sdist
    assert decoy not in names


def test_every_tracked_file_goes_in(sdist):
    # And nothing else but the metadata: a new top-level file or folder is
    # left out until pyproject.toml names it (or CHECKOUT_ONLY does here).
    names, tracked, _ = sdist
    expected = {name for name in tracked if not name.startswith(CHECKOUT_ONLY)}
    assert {"CMakeLists.txt", "pyproject.toml", "LICENSE", "CHANGELOG.md"} <= expected
    assert names - {"PKG-INFO"} == expected


def test_long_description_is_the_short_one(sdist):
    # The package index shows it away from the source tree: every link and
    # picture must be an absolute address, and the checkout's long README is
    # not it.
    names, _, info = sdist
    assert info["Description-Content-Type"].startswith("text/markdown")
    text = info.get_payload()
    assert text.strip() == (ROOT / "docs" / "pypi.md").read_text(encoding="utf-8").strip()
    targets = re.findall(r"\]\(([^)\s]+)", text) + re.findall(r"<img[^>]*src=\"([^\"]+)", text)
    assert [t for t in targets if not re.match(r"https?://", t)] == []
