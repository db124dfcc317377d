#!/usr/bin/env bash
# The suite against the lowest versions that pyproject.toml allows, on the
# lowest supported interpreter: a fresh virtual environment with
# requirements-lower-bounds.txt, the project without its dependencies, pip
# check, the suite. Checks first that the file pins every declared floor
# (dependencies and extras) at exactly that floor.
#
#   scripts/lower-bounds.sh [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/pythons.sh
source scripts/pythons.sh

python=$(require_python "${SUPPORTED_PYTHONS[0]}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" - <<'PY'
import re, tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
declared = project["dependencies"] + [r for extra in project["optional-dependencies"].values() for r in extra]
NAME = r"([A-Za-z0-9_.-]+)(?:\[[^]]*\])?"  # extras do not change the version
pins = dict(re.fullmatch(NAME + r"==(\S+)", line).groups()
            for line in open("requirements-lower-bounds.txt").read().splitlines()
            if line.strip() and not line.startswith("#"))
def release(version):  # 7 and 7.0.0 are the same release
    return tuple(int(part) for part in re.sub(r"(\.0)+$", "", version).split("."))
floors = {}  # a name declared twice (in an extra too): the higher floor holds
for requirement in declared:
    name, floor = re.fullmatch(NAME + r">=([0-9.]+)", requirement).groups()
    floors[name] = max(floors.get(name, floor), floor, key=release)
wrong = [f"{name}: declared >={floor}, pinned {pins.get(name)}" for name, floor in floors.items()
         if name not in pins or release(pins[name]) != release(floor)]
if wrong:
    raise SystemExit("requirements-lower-bounds.txt does not pin the floors:\n  " + "\n  ".join(wrong))
PY

"$python" -m venv "$work/venv"
# shellcheck disable=SC1091
source "$work/venv/bin/activate"
python -m pip install --quiet -r requirements-lower-bounds.txt
python -m pip install --quiet --no-deps .
python -m pip check
python -m pytest -q -p no:cacheprovider "$@"
