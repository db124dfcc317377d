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
