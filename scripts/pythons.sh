# The supported interpreters and how to find them; sourced by .ci/run and the
# scripts beside this one. pyproject.toml (requires-python) and CMakeLists.txt
# state the same range.
SUPPORTED_PYTHONS=(3.11 3.12 3.13)

# The interpreter of CPython version $1 (major.minor), or nothing:
# KAVELIN_PYTHON_3_12 (and so on) if set, else pyenv's latest release of that
# version, else python3.12 on PATH.
find_python() {
    local override="KAVELIN_PYTHON_${1//./_}"
    if [[ -n "${!override:-}" ]]; then
        echo "${!override}"
    elif command -v pyenv >/dev/null && pyenv latest "$1" >/dev/null 2>&1; then
        echo "$(pyenv prefix "$(pyenv latest "$1")")/bin/python$1"
    else
        command -v "python$1" || true
    fi
}

# find_python, or a message and exit status 1.
require_python() {
    local python
    python=$(find_python "$1")
    if [[ -z "$python" ]]; then
        echo "no CPython $1 found (set KAVELIN_PYTHON_${1//./_})" >&2
        return 1
    fi
    echo "$python"
}
