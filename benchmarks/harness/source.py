"""The source tree: the commit the figures belong to, and the kavelin to
measure (found, or built from the tree with CMake)."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

from .common import ROOT


def locate_module(opts):
    """Directory to put on PYTHONPATH for the workers, and the shared library."""
    if opts.twin_as_module:
        return None, None
    if opts.module_dir:
        directory = pathlib.Path(opts.module_dir).resolve()
    else:
        found = importlib.util.find_spec("kavelin")
        if found is not None and found.origin:
            directory = pathlib.Path(found.origin).resolve().parent
        else:
            directory = build_module()
    libraries = sorted(directory.glob("kavelin*.so")) + sorted(directory.glob("kavelin*.pyd"))
    if not libraries:
        raise SystemExit(f"no kavelin shared library in {directory}")
    return directory, os.path.realpath(libraries[0])


def build_module():
    build = ROOT / "build" / "bench"
    print(f"building kavelin into {build} ...", flush=True)
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
    return build


def git_commit():
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], check=True,
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                                "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return commit + ("+dirty" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return None
