"""The C++ layers include one way: runtime/ only itself, nets/ and train/
runtime/ and themselves; module/ is the one place that sees every layer, and
nothing outside it includes module/."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
ALLOWED = {
    "runtime": {"runtime"},
    "nets": {"runtime", "nets"},
    "train": {"runtime", "train"},
    "module": {"module", "runtime", "nets", "train"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/', re.MULTILINE)


@pytest.mark.skipif(not SRC.is_dir(), reason="no source tree next to the tests")
def test_includes_run_one_way():
    layers = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert layers == set(ALLOWED), layers
    wrong = [f"{path.relative_to(SRC)} includes {target}/"
             for path in sorted(SRC.rglob("*.[ch]pp"))
             for target in INCLUDE.findall(path.read_text(encoding="utf-8"))
             if target not in ALLOWED[path.relative_to(SRC).parts[0]]]
    assert not wrong, wrong


# The Python package: each module may import only those of lower layers (and
# its own); nothing below the commands imports them, and the statistics
# never touch files.
PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "python" / "kavelin_monitor"
PYTHON_LAYERS = [
    {"errors", "_version"},
    {"notices", "network", "progress", "hints", "protocol"},
    {"reading", "timestamps", "stats", "dynamics", "outputs", "checks", "frozen",
     "contributors", "inputs", "cells"},
    {"diagnosis", "monitoring"},
    {"columns", "modelfile", "rows", "episodes", "missing", "windows"},
    {"training", "scoring", "records"},
    {"estimator", "render"},
    {"live"},
    {"cli"},
    {"__init__", "__main__"},
]
NO_FILES = {"stats", "dynamics", "network", "diagnosis", "monitoring"}
FILE_MODULES = {"os", "io", "pathlib", "shutil", "tempfile", "glob", "open"}


def _layer_of(name):
    return next(i for i, layer in enumerate(PYTHON_LAYERS) if name in layer)


def _imports(path):
    """(own modules, other top-level modules) that a file imports, by name."""
    import ast

    own, other = set(), set()
    package_dir = path.parent
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package_dir
            for _ in range(node.level - 1):
                base = base.parent
            parts = base.relative_to(PACKAGE).parts + tuple((node.module or "").split("."))
            parts = tuple(p for p in parts if p)
            if parts:
                own.add(parts[0])
            else:  # from . import a, b
                own.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            if node.module.split(".")[0] == "kavelin_monitor":
                own.add(node.module.split(".")[1] if "." in node.module else "__init__")
            else:
                other.add(node.module.split(".")[0])
        elif isinstance(node, ast.Import):
            other.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.Call) and getattr(node.func, "id", None) == "open":
            other.add("open")
    return own, other


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="no source tree next to the tests")
def test_python_layers_run_one_way():
    wrong = []
    for path in sorted(PACKAGE.rglob("*.py")):
        rel = path.relative_to(PACKAGE)
        module = rel.parts[0] if len(rel.parts) > 1 else rel.stem
        own, other = _imports(path)
        for target in own - {module}:
            if _layer_of(target) >= _layer_of(module):
                wrong.append(f"{rel} imports {target}")
        if module in NO_FILES and other & FILE_MODULES:
            wrong.append(f"{rel} touches files ({', '.join(sorted(other & FILE_MODULES))})")
    assert not wrong, wrong
    layered = {m for layer in PYTHON_LAYERS for m in layer}
    present = {p.stem if p.parent == PACKAGE else p.relative_to(PACKAGE).parts[0]
               for p in PACKAGE.rglob("*.py")}
    assert present <= layered, present - layered
