#!/usr/bin/env bash
# Sets up the development environment in .venv and runs one job in it.
#
#   tools/dev.sh demo    build and install the module, run the demonstration
#   tools/dev.sh test    build and install the module, run every test
#   tools/dev.sh bench   build and install the module, run the benchmarks
#
# Safe to re-run: the virtual environment, the pinned dependencies and the
# build directory are reused when nothing they depend on has changed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
py="$venv/bin/python"

is_python312() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

# The pyenv shim for python3.12 exists but fails unless a version is
# selected, so every candidate is run before it is trusted.
find_python312() {
    local pyenv_root candidate
    pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for candidate in ${PYTHON312:-} python3.12 "$pyenv_root"/versions/3.12*/bin/python3.12 \
        /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if command -v "$candidate" >/dev/null 2>&1 && is_python312 "$candidate"; then
            command -v "$candidate"
            return
        fi
    done
    echo "dev.sh: no working CPython 3.12 found (set PYTHON312 to one)" >&2
    return 1
}

setup_venv() {
    if [[ ! -x "$py" ]] || ! is_python312 "$py"; then
        rm -rf "$venv"
        "$(find_python312)" -m venv "$venv"
    fi
    local stamp="$venv/.requirements.sha256"
    local wanted
    wanted=$(sha256sum "$root/tools/requirements.txt" | cut -d' ' -f1)
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
        "$py" -m pip install --quiet --disable-pip-version-check -r "$root/tools/requirements.txt"
        echo "$wanted" >"$stamp"
    fi
}

# Builds in build/ (kept between runs, so a rebuild is incremental) with the
# pinned build dependencies already in the environment.
install_module() {
    "$py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps "$root"
}

main() {
    local job=${1:-}
    case "$job" in
    demo | test | bench) ;;
    *)
        echo "usage: tools/dev.sh {demo|test|bench}" >&2
        return 2
        ;;
    esac
    setup_venv
    install_module
    cd "$root"
    case "$job" in
    demo) "$py" examples/demo.py ;;
    test) "$py" -m pytest -q ;;
    bench) "$py" bench/bench_fifo.py ;;
    esac
}

main "$@"
