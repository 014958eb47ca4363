#!/usr/bin/env bash
# Sets up the development environment in .venv and runs one job in it.
#
#   tools/dev.sh demo    build and install the module, run the demonstration
#   tools/dev.sh test    build and install the module, run every test step
#   tools/dev.sh test STEP ...   only these steps: pytest native sanitizers
#                        fuzzer type_checks lint package_check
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

# Debian packages for the native tests: GoogleTest, and clang with its
# sanitizer and libFuzzer runtimes.
install_system_packages() {
    local wanted=(libgtest-dev clang) missing=() package
    if command -v clang++ >/dev/null 2>&1; then
        wanted+=("libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev")
    fi
    for package in "${wanted[@]}"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
    # clang's version is known only once it is installed.
    install_system_packages
}

# Builds in build/ (kept between runs, so a rebuild is incremental) with the
# pinned build dependencies already in the environment.
install_module() {
    "$py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps "$root"
}

# Configures and builds target $4 of the native core's C++ tests (no Python)
# in build/$1 with compiler $2, extra flags $3 and further CMake options.
build_native() {
    local dir="$root/build/$1" compiler=$2 flags=$3 target=$4
    shift 4
    "$venv/bin/cmake" -S "$root" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSONDREL_NATIVE_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_FLAGS="$flags" \
        "$@" >/dev/null
    "$venv/bin/cmake" --build "$dir" --target "$target" >/dev/null
}

run_native_tests() {
    local name=$1 compiler=$2 flags=$3
    echo "== native tests: $name"
    build_native "native-$name" "$compiler" "$flags" all
    "$venv/bin/ctest" --test-dir "$root/build/native-$name" --output-on-failure
}

build_fuzzer() {
    build_native fuzz clang++ "$sanitize_address -fsanitize=fuzzer-no-link" fuzz_native \
        -DSONDREL_FUZZER=ON
}

# A bounded libFuzzer run under ASan and UBSan. New inputs go to a corpus in
# build/, seeded from the one kept in the repository.
run_fuzzer() {
    local seconds=${FUZZ_SECONDS:-60} dir="$root/build/fuzz"
    echo "== fuzzing the native core for ${seconds}s"
    build_fuzzer
    mkdir -p "$dir/corpus"
    if ! "$dir/tests/native/fuzz_native" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$dir/" "$dir/corpus" "$root/tests/native/corpus" >"$dir/fuzz.log" 2>&1; then
        tail -n 60 "$dir/fuzz.log"
        echo "fuzzing found a failing input (see $dir/)" >&2
        return 1
    fi
    grep -E '^stat::number_of_executed_units' "$dir/fuzz.log" | sed 's/^/fuzz: /'
    echo "fuzz: no finding"
}

# The stubs against the module, and mypy --strict on correct and wrong use.
run_type_checks() {
    echo "== type checks"
    (
        cd "$root/tests/typing"
        "$py" -m mypy.stubtest _sondrel_core
        "$py" -m mypy --strict good_use.py wrong_use.py
    )
}

# ruff on the Python files; clang-format and clang-tidy on the C++ sources,
# each with the compile commands of a build that compiles it.
run_lint() {
    echo "== lint"
    cd "$root"
    "$venv/bin/ruff" check .
    "$venv/bin/ruff" format --check .
    "$venv/bin/clang-format" --dry-run --Werror src/*.cpp src/*.hpp tests/native/*.cpp bench/*.cpp
    # The builds whose compile commands clang-tidy reads; quick when up to date.
    build_native native-gcc g++ "" all
    build_fuzzer
    "$py" bench/build.py
    local module_build
    module_build=$(echo build/cp312-*)
    "$venv/bin/clang-tidy" --quiet -p "$module_build" src/libsondrel_core.cpp
    "$venv/bin/clang-tidy" --quiet -p build/native-gcc tests/native/test_*.cpp
    "$venv/bin/clang-tidy" --quiet -p build/fuzz tests/native/fuzz_native.cpp
    "$venv/bin/clang-tidy" --quiet -p build/bench bench/*.cpp
    echo "lint: clean"
}

# An sdist, a wheel built from it, and a look inside the wheel.
run_package_check() {
    echo "== packaging"
    local dist="$root/build/dist"
    rm -rf "$dist"
    if ! "$py" -m build --outdir "$dist" "$root" >"$root/build/dist.log" 2>&1; then
        tail -n 40 "$root/build/dist.log"
        return 1
    fi
    "$py" - "$dist"/*.whl <<'PYTHON'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
wanted = ["_sondrel_core.cpython-312-x86_64-linux-gnu.so", "_sondrel_core-stubs/__init__.pyi"]
missing = [name for name in wanted if name not in names]
if missing:
    sys.exit(f"the wheel lacks {missing}: {names}")
print(f"packaging: sdist and wheel built; the wheel holds {', '.join(wanted)}")
PYTHON
}

sanitize_address="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
sanitize_thread="-fsanitize=thread -fno-omit-frame-pointer"

run_pytest() {
    echo "== pytest"
    "$py" -m pytest -q
}

run_native() { run_native_tests gcc g++ ""; }

run_sanitizers() {
    run_native_tests asan-ubsan clang++ "$sanitize_address"
    run_native_tests tsan clang++ "$sanitize_thread"
}

# Every test step, in the order they run.
test_steps=(pytest native sanitizers fuzzer type_checks lint package_check)

run_tests() {
    local steps=("$@") step
    ((${#steps[@]})) || steps=("${test_steps[@]}")
    for step in "${steps[@]}"; do
        if [[ " ${test_steps[*]} " != *" $step "* ]]; then
            echo "dev.sh: no test step '$step' (steps: ${test_steps[*]})" >&2
            return 2
        fi
    done
    if [[ " ${steps[*]} " =~ \ (native|sanitizers|fuzzer|lint)\  ]]; then
        install_system_packages
    fi
    for step in "${steps[@]}"; do
        "run_$step"
    done
    echo "test steps: ${#steps[@]} passed, 0 failed"
}

main() {
    local job=${1:-}
    case "$job" in
    demo | test | bench) ;;
    *)
        echo "usage: tools/dev.sh demo | test [step ...] | bench" >&2
        return 2
        ;;
    esac
    setup_venv
    install_module
    cd "$root"
    case "$job" in
    demo) "$py" examples/demo.py ;;
    test) run_tests "${@:2}" ;;
    bench) "$py" bench/run.py ;;
    esac
}

main "$@"
