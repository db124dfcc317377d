"""What a plain `pip install kavelin` brings is what the package uses: every
library it imports is a declared dependency, so both commands run with
every option; and where an environment still lacks one, the command says
so before it does any work."""

import ast
import importlib.metadata
import os
import pathlib
import re
import sys
import tomllib

import pytest

import kavelin_monitor
from kavelin_monitor import training
from kavelin_monitor.cli import score, train

PACKAGE = pathlib.Path(kavelin_monitor.__file__).parent
PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
OWN = {"kavelin", "kavelin_monitor"}  # the compiled module ships in the same distribution


def _imported_libraries():
    found = set()
    for path in PACKAGE.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                found.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
                found.add(node.module.split(".")[0])
    return found - set(sys.stdlib_module_names) - OWN


def _name(requirement):
    return re.match(r"[A-Za-z0-9_.-]+", requirement).group(0).lower().replace("_", "-")


def _requires(distribution):
    try:
        return {_name(r) for r in importlib.metadata.requires(distribution) or []
                if "extra ==" not in r}
    except importlib.metadata.PackageNotFoundError:
        return set()


@pytest.mark.skipif(not PYPROJECT.is_file(), reason="no pyproject.toml beside the tests")
def test_every_library_the_package_imports_is_a_declared_dependency():
    project = tomllib.loads(PYPROJECT.read_text())["project"]
    declared = {_name(r) for r in project["dependencies"]}
    # An option of its own may need an extra (and what that extra brings).
    extras = {_name(r) for extra in project["optional-dependencies"].values() for r in extra}
    extras |= {dep for name in extras for dep in _requires(name)}
    providers = importlib.metadata.packages_distributions()
    needed = {module: {d.lower() for d in providers.get(module, [module])}
              for module in _imported_libraries()}
    undeclared = {module: sorted(dists) for module, dists in needed.items()
                  if not dists & (declared | extras)}
    assert not undeclared, undeclared
    # What the library and the commands' every option use is no extra.
    for module in ("scipy", "pyarrow", "matplotlib", "tqdm", "pandas", "sklearn"):
        assert needed[module] & declared, module


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(training, "train_restarts", None)  # refused before any training
    return tmp_path


@pytest.mark.parametrize("library, argv, message", [
    ("matplotlib", lambda f, t: train.main(["--demo"]),
     "kavelin-train: error: --demo, which draws demo-report.png, needs matplotlib"),
    ("matplotlib", lambda f, t: train.main([str(f["data"]), "--hidden", "2", "--out",
                                            str(t / "m.json"), "--plot", str(t / "r.png")]),
     "kavelin-train: error: --plot needs matplotlib"),
    ("matplotlib", lambda f, t: score.main([str(f["model"]), str(f["data"]), "--summary-only",
                                            "--plot", str(t / "c.png"), "--report",
                                            str(t / "r.html")]),
     "kavelin-score: error: --plot and --report need matplotlib"),
    ("pyarrow", lambda f, t: score.main([str(f["model"]), str(f["data"]), "--out",
                                         str(t / "s.csv")]),
     "kavelin-score: error: writing scores needs pyarrow"),
])
def test_a_missing_library_is_named_before_any_work(files, here, capsys, monkeypatch, library,
                                                     argv, message):
    monkeypatch.setitem(sys.modules, library, None)  # as if it were not installed
    monkeypatch.setattr(score.Scorer, "load", None)  # nor any scoring
    assert argv(files, here) == 2
    err = capsys.readouterr().err
    assert err.startswith(message) and err.count("\n") == 1, err
    assert os.listdir(here) == []
