#!/usr/bin/env bash
# Sets up the development environment in .venv and runs one job in it.
#
#   tools/dev.sh demo    build and install the module, run the demonstration
#   tools/dev.sh test    build and install the module, run every test step
#   tools/dev.sh test STEP ...   only these steps (see test_steps below)
#   tools/dev.sh bench   build and install the module, run the benchmarks
#
# Safe to re-run: the virtual environment, the pinned dependencies and the
# build directory are reused when nothing they depend on has changed.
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
# clang with its sanitizer and libFuzzer runtimes.
check_compiler() {
    echo 'int main() { return 0; }' | c++ -std=c++17 -x c++ -o /dev/null - >/dev/null 2>&1 && return
    local missing
    mapfile -t missing < <(missing_packages g++)
    ((${#missing[@]})) || fail "c++ cannot compile C++17; install a C++17 compiler (g++ 8 or later)"
    apt_install "${missing[@]}"
}

install_native_test_packages() {
    local missing
    mapfile -t missing < <(missing_packages libgtest-dev clang)
    ((${#missing[@]} == 0)) || apt_install "${missing[@]}"
    # clang's runtime package is named after its version.
    mapfile -t missing < <(missing_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev")
    ((${#missing[@]} == 0)) || apt_install "${missing[@]}"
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
        -DSONDREL_PYTHON=OFF -DSONDREL_NATIVE_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DCMAKE_CXX_FLAGS="$flags" "$@" >/dev/null
    "$venv/bin/cmake" --build "$dir" --target "$target" >/dev/null
}

sanitize_address="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
sanitize_thread="-fsanitize=thread -fno-omit-frame-pointer"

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

# The extension itself, binding included, built with clang under ASan and
# UBSan with coverage for the boundary fuzzer. The vptr and function checks
# need the C++ part of the UBSan runtime, which atheris's runtime lacks.
build_fuzz_module() {
    local dir=$1
    "$venv/bin/cmake" -S "$root" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$py" \
        -DCMAKE_CXX_FLAGS="$sanitize_address -fsanitize=fuzzer-no-link -fno-sanitize=vptr,function" \
        >/dev/null
    "$venv/bin/cmake" --build "$dir" --target _sondrel_core >/dev/null
}

# atheris drives the sanitized module in the interpreter, with the ASan and
# libFuzzer runtime preloaded. Python's allocations go through malloc, so ASan
# sees every object the binding reads; leak detection is off, since the
# interpreter keeps much of what it allocated until exit by design.
run_boundary_fuzzer() {
    local seconds=${BOUNDARY_FUZZ_SECONDS:-60} dir="$root/build/fuzz-module"
    echo "== fuzzing the module's Python boundary for ${seconds}s"
    build_fuzz_module "$dir"
    mkdir -p "$dir/corpus"
    local runtime command
    runtime="$("$py" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
    command=(env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc PYTHONPATH="$dir"
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
        "$py" "$root/tests/fuzz/fuzz_module.py" -rss_limit_mb=4096)
    if ! "${command[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$dir/" "$dir/corpus" "$root/tests/fuzz/corpus" >"$dir/fuzz.log" 2>&1; then
        tail -n 60 "$dir/fuzz.log"
        echo "boundary fuzzing found a failing input; reproduce it with:" >&2
        echo "  ${command[*]} $dir/crash-*" >&2
        return 1
    fi
    grep -E '^#[0-9]+[[:space:]].*cov: ' "$dir/fuzz.log" | tail -n 1 | sed 's/^/boundary fuzz: /'
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$dir/fuzz.log" |
        sed 's/^/boundary fuzz: /'
    echo "boundary fuzz: no finding"
}

# The stubs against the module, and mypy --strict on correct and wrong use.
run_type_checks() {
    echo "== type checks"
    cd "$root/tests/typing"
    "$py" -m mypy.stubtest _sondrel_core
    "$py" -m mypy --strict good_use.py wrong_use.py
}

# ruff on the Python files; clang-format and clang-tidy on the C++ sources,
# each with the compile commands of a build that compiles it.
run_lint() {
    echo "== lint"
    cd "$root"
    "$venv/bin/ruff" check .
    "$venv/bin/ruff" format --check .
    "$venv/bin/clang-format" --dry-run --Werror src/*.cpp src/*.hpp tests/native/*.cpp bench/*.cpp \
        examples/cpp/*.cpp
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

# The native core installed as a C++ package, and the example program built
# against it; its output must equal, to the last bit, the module's for the
# same input.
run_cpp_package() {
    echo "== C++ package"
    local dir="$root/build/cpp-package"
    rm -rf "$dir/prefix"
    "$venv/bin/cmake" -S "$root" -B "$dir/library" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" -DCMAKE_BUILD_TYPE=Release \
        -DSONDREL_PYTHON=OFF >/dev/null
    "$venv/bin/cmake" --build "$dir/library" >/dev/null
    "$venv/bin/cmake" --install "$dir/library" --prefix "$dir/prefix" >/dev/null
    "$venv/bin/cmake" -S "$root/examples/cpp" -B "$dir/consumer" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" -DCMAKE_PREFIX_PATH="$dir/prefix" >/dev/null
    "$venv/bin/cmake" --build "$dir/consumer" >/dev/null
    "$dir/consumer/windowed_means" >"$dir/cpp.txt"
    "$py" "$root/examples/cpp/windowed_means.py" >"$dir/python.txt"
    diff "$dir/cpp.txt" "$dir/python.txt"
    echo "C++ package: installed to $dir/prefix; the consumer's $(wc -l <"$dir/cpp.txt") lines" \
        "equal the module's"
}

run_package_check() {
    echo "== packaging"
    "$py" "$root/tools/package_check.py"
}

run_pytest() {
    echo "== pytest"
    cd "$root"
    "$py" -m pytest -q
}

run_native() { run_native_tests gcc g++ ""; }

run_sanitizers() {
    run_native_tests asan-ubsan clang++ "$sanitize_address"
    run_native_tests tsan clang++ "$sanitize_thread"
}

# Every test step, in the order they run.
test_steps=(pytest native sanitizers fuzzer boundary_fuzzer type_checks lint cpp_package
    package_check)

# Runs each step in a subshell of its own, so that a failing step stops only
# itself, and reports every step's result.
run_tests() {
    local steps=("$@") step failed=()
    ((${#steps[@]})) || steps=("${test_steps[@]}")
    for step in "${steps[@]}"; do
        [[ " ${test_steps[*]} " == *" $step "* ]] ||
            fail "no test step '$step' (steps: ${test_steps[*]})"
    done
    if [[ " ${steps[*]} " =~ \ (native|sanitizers|fuzzer|boundary_fuzzer|lint)\  ]]; then
        install_native_test_packages
    fi
    for step in "${steps[@]}"; do
        # errexit is off inside an if condition, so the status is taken apart.
        set +e
        (set -e && "run_$step")
        local status=$?
        set -e
        if ((status == 0)); then
            echo "-- $step: passed"
        else
            echo "-- $step: FAILED (exit $status)"
            failed+=("$step")
        fi
    done
    echo "test steps: $((${#steps[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
    ((${#failed[@]} == 0)) || {
        echo "failed: ${failed[*]} (rerun one with: bash tools/dev.sh test STEP)" >&2
        return 1
    }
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
    bench) "$py" bench/run.py ;;
    esac
}

main "$@"
