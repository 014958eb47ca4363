#!/usr/bin/env bash
# Sets up the development environment in .venv and runs one job in it.
#
#   tools/dev.sh demo    build and install the module, run the demonstration
#   tools/dev.sh test    build and install the module, run every test step
#   tools/dev.sh test STEP ...   only these steps, the sessions of noxfile.py
#   tools/dev.sh bench   build and install the module, run the benchmarks
#
# This is the bootstrap: a working CPython 3.12, the virtual environment, the
# pinned dependencies and the Debian packages. The steps are nox sessions.
# Safe to re-run: the virtual environment, the pinned dependencies and the
# build directory are reused when nothing they depend on has changed.
# Under sh this line runs before any bash syntax is reached.
if [ -z "${BASH_VERSION:-}" ]; then
    echo "dev.sh: run it with bash: bash tools/dev.sh demo | test | bench" >&2
    exit 2
fi
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
py="$venv/bin/python"

# Prints the message, its first line marked as ours, and stops.
fail() {
    {
        printf 'dev.sh: %s\n' "$1"
        shift
        printf '%s\n' "$@"
    } >&2
    exit 2
}

is_python312() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

# The pyenv shim for python3.12 exists but fails unless a version is
# selected, so every candidate is run before it is trusted.
find_python312() {
    local pyenv_root candidate tried=()
    pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for candidate in ${PYTHON312:-} python3.12 "$pyenv_root"/versions/3.12*/bin/python3.12 \
        /usr/local/bin/python3.12 /usr/bin/python3.12; do
        tried+=("$candidate")
        if command -v "$candidate" >/dev/null 2>&1 && is_python312 "$candidate"; then
            command -v "$candidate"
            return
        fi
    done
    fail "no working CPython 3.12 found; tried:" "${tried[@]/#/  }" \
        "Install CPython 3.12 (for example 'pyenv install 3.12'), or name one with" \
        "  PYTHON312=/path/to/python3.12 bash tools/dev.sh ..."
}

# Installs the pinned requirements file $1 once; a stamp of its contents
# (and of the files it includes) skips the install next time.
install_requirements() {
    local file="$root/tools/$1" stamp="$venv/.$1.sha256" wanted
    wanted=$(cat "$root"/tools/requirements*.txt | sha256sum | cut -d' ' -f1)
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
        "$py" -m pip install --quiet --disable-pip-version-check -r "$file"
        echo "$wanted" >"$stamp"
    fi
}

setup_venv() {
    if [[ ! -x "$py" ]] || ! is_python312 "$py"; then
        local python
        python=$(find_python312) || exit 2
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
}

# Installs the Debian packages named, as root or through sudo; without either,
# names them and the command to run, and stops.
apt_install() {
    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        command -v sudo >/dev/null 2>&1 ||
            fail "missing Debian packages: $*" "install them as root, then run this again:" \
                "  apt-get update && apt-get install -y $*"
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "$@" >/dev/null
}

missing_packages() {
    local package
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || echo "$package"
    done
}

# The build needs a C++17 compiler; the native tests need GoogleTest, and
# clang with its sanitizer and libFuzzer runtimes, and GMP for the exact
# window's fuzz model; the instruction guard valgrind.
check_compiler() {
    echo 'int main() { return 0; }' | c++ -std=c++17 -x c++ -o /dev/null - >/dev/null 2>&1 && return
    local missing
    mapfile -t missing < <(missing_packages g++)
    ((${#missing[@]})) || fail "c++ cannot compile C++17; install a C++17 compiler (g++ 8 or later)"
    apt_install "${missing[@]}"
}

install_native_test_packages() {
    local missing
    mapfile -t missing < <(missing_packages libgtest-dev clang valgrind libgmp-dev)
    ((${#missing[@]} == 0)) || apt_install "${missing[@]}"
    # clang's runtime package is named after its version.
    mapfile -t missing < <(missing_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev")
    ((${#missing[@]} == 0)) || apt_install "${missing[@]}"
}

# Builds in build/ (kept between runs, so a rebuild is incremental) with the
# pinned build dependencies already in the environment. Warnings in our own
# sources are errors here, though not for users' pip installs.
install_module() {
    "$py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
        -Ccmake.define.SONDREL_WERROR=ON "$root"
}

# Runs the test steps, the sessions of noxfile.py, and sums up their results.
run_tests() {
    local report="$root/build/nox-report.json" status=0 sessions=()
    (($# == 0)) || sessions=(--sessions "$@")
    if (($# == 0)) || [[ " $* " =~ \ (native|sanitizers|fuzzer|boundary_fuzzer|lint|instruction_guard|bench_quick)\  ]]; then
        install_native_test_packages
    fi
    mkdir -p "$root/build"
    rm -f "$report"
    "$venv/bin/nox" --report "$report" "${sessions[@]}" || status=$?
    [[ -f $report ]] || return "$status"
    "$py" -c 'import json, sys
sessions = json.load(open(sys.argv[1]))["sessions"]
failed = [s["name"] for s in sessions if s["result"] != "success"]
print(f"test steps: {len(sessions) - len(failed)} passed, {len(failed)} failed")
if failed:
    print("failed:", *failed, "(rerun one with: bash tools/dev.sh test STEP)", file=sys.stderr)' \
        "$report"
    return "$status"
}

main() {
    local job=${1:-}
    case "$job" in
    demo | test | bench) ;;
    *) fail "usage: tools/dev.sh demo | test [step ...] | bench" ;;
    esac
    setup_venv
    if [[ $job == demo ]]; then
        install_requirements requirements-demo.txt
    else
        install_requirements requirements.txt
    fi
    check_compiler
    install_module
    cd "$root"
    case "$job" in
    demo) "$py" examples/demo.py ;;
    test) run_tests "${@:2}" ;;
    bench) "$venv/bin/nox" -s bench ;;
    esac
}

main "$@"
