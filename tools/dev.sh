#!/usr/bin/env bash
# Sets up the development environment in .venv and runs one job in it.
#
#   tools/dev.sh demo                       build and install the module, run the demonstration
#   tools/dev.sh test                       ... run every test step
#   tools/dev.sh test STEP ... [-- ARGS]    ... run these steps, ARGS going to the one named
#   tools/dev.sh bench                      ... run the benchmarks
#
# This is the bootstrap: a working CPython 3.12, the virtual environment, the
# pinned dependencies and the Debian packages. The steps are nox sessions, run
# by tools/steps.py. Safe to re-run: the virtual environment, the pinned
# dependencies and the build folders are reused while they fit; one that does
# not (a .venv without pip, or made for another folder; a build folder
# configured elsewhere) is made again, with a line that says so.
# Under sh this line runs before any bash syntax is reached.
if [ -z "${BASH_VERSION:-}" ]; then
    echo "dev.sh: run it with bash: bash tools/dev.sh demo | test | bench" >&2
    exit 2
fi
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
py="$venv/bin/python"
# Holds the folder .venv was made for; its presence says this script made it.
marker="$venv/.made-by-dev.sh"
logs="$root/build/logs"

say() { printf 'dev.sh: %s\n' "$*"; }

# Prints the message, its first line marked as ours, and stops.
fail() {
    {
        say "$1"
        shift
        printf '%s\n' "$@"
    } >&2
    exit 2
}

# Runs one quiet set-up phase with its output in build/logs/NAME.log: a line
# when it starts, one every 10 s while it lasts, the log's end if it fails.
# The phase runs in a process group of its own (set -m), which Ctrl-C or
# SIGTERM to this script stops whole: a non-interactive shell would start it
# with SIGINT ignored, and pip or apt-get would run on after the script.
phase() {
    local title=$1 log="$logs/$2.log" waited=0 pid status=0
    shift 2
    mkdir -p "$logs"
    say "$title"
    set -m
    "$@" >"$log" 2>&1 &
    pid=$!
    set +m
    trap 'stop_phase "$title" "$pid"' INT TERM
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        if ((++waited % 10 == 0)) && kill -0 "$pid" 2>/dev/null; then
            say "  ... $waited s"
        fi
    done
    wait "$pid" || status=$?
    trap - INT TERM
    if ((status)); then
        tail -n 40 "$log" >&2
        fail "failed: $title (exit code $status); the whole output is in $log"
    fi
}

# Stops the process group of an interrupted phase: politely, then after 10 s
# for good.
stop_phase() {
    local title=$1 group=$2 tenths=0
    kill -TERM -- "-$group" 2>/dev/null || true
    while kill -0 -- "-$group" 2>/dev/null && ((tenths++ < 100)); do
        sleep 0.1
    done
    kill -KILL -- "-$group" 2>/dev/null || true
    say "interrupted: stopped $title; run the same command again to go on" >&2
    exit 130
}

# Why a candidate is not a working CPython 3.12, in a few words; nothing if it is one.
python_problem() {
    local path version
    path=$(command -v "$1" 2>/dev/null) || {
        echo "not found"
        return
    }
    if ! version=$("$path" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])' 2>&1); then
        echo "does not run: $(head -n 1 <<<"$version")"
    elif [[ $version != 3.12.* ]]; then
        echo "is Python $version"
    fi
}

# The pyenv shim for python3.12 exists but fails unless a version is
# selected, so every candidate is run before it is trusted.
find_python312() {
    local pyenv_root candidate problem candidates=() report=()
    pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    candidates=(${PYTHON312:+"$PYTHON312"} python3.12)
    mapfile -t -O "${#candidates[@]}" candidates < <(compgen -G "$pyenv_root/versions/3.12*/bin/python3.12" ||
        echo "$pyenv_root/versions/3.12*/bin/python3.12")
    candidates+=(/usr/local/bin/python3.12 /usr/bin/python3.12 python3)
    for candidate in "${candidates[@]}"; do
        problem=$(python_problem "$candidate")
        if [[ -z $problem ]]; then
            command -v "$candidate"
            return
        fi
        report+=("  $candidate: $problem")
    done
    fail "no working CPython 3.12 found; tried:" "${report[@]}" \
        "Debian 12 packages no Python 3.12. Ways to get one:" \
        "  pyenv install 3.12         builds it (needs Debian's build-essential libssl-dev" \
        "                             zlib1g-dev libbz2-dev libreadline-dev libsqlite3-dev" \
        "                             libffi-dev liblzma-dev)" \
        "  uv python install 3.12     a prebuilt CPython; 'uv python find 3.12' prints its path" \
        "  a distribution that packages it, such as Ubuntu 24.04 or Fedora 40" \
        "Then run this again, naming it if it is not found by itself:" \
        "  PYTHON312=/path/to/python3.12 bash tools/dev.sh ..."
}

# What makes .venv unusable, in a few words; nothing when it is usable.
venv_problem() {
    local made_for python
    made_for=$(cat "$marker" 2>/dev/null || true)
    if [[ ! -x $py ]]; then
        echo "has no bin/python"
    elif [[ -z $made_for ]]; then
        echo "was made by an earlier version of this script"
    elif [[ $made_for != "$root" ]]; then
        echo "was made for $made_for"
    elif python=$(python_problem "$py") && [[ -n $python ]]; then
        echo "has a Python that $python"
    elif ! "$py" -m pip --version >/dev/null 2>&1; then
        echo "has no pip (was its creation interrupted?)"
    fi
}

# Whether .venv was made by this script: it holds the marker, or the
# requirement stamps that earlier versions wrote.
venv_is_ours() {
    [[ -f $marker ]] || compgen -G "$venv/.requirements*.sha256" >/dev/null
}

# A .venv that someone else made is never touched: it may hold their work.
setup_venv() {
    local problem python found
    if [[ -e $venv ]]; then
        if ! venv_is_ours; then
            found=$("$py" --version 2>&1 | head -n 1) || found="no working Python"
            fail "$venv ($found) was not made by this script, so it is left as it is." \
                "Move it away (mv .venv .venv.mine) or delete it, then run this again;" \
                "this script makes its own .venv there."
        fi
        problem=$(venv_problem)
        [[ -n $problem ]] || return 0
        say ".venv $problem: making it again"
    fi
    python=$(find_python312) || exit 2
    rm -rf "$venv"
    say "making .venv with $python ($("$python" --version 2>&1))"
    # The marker goes in first, so that an interrupted creation is still
    # recognised as ours and made again next time.
    mkdir -p "$venv"
    printf '%s\n' "$root" >"$marker"
    "$python" -m venv "$venv"
}

# Build folders hold absolute paths; one configured in another folder (the
# project was moved or copied) cannot be reused, and is built again.
check_build_folders() {
    local cache folder configured_in elsewhere stale=()
    for cache in "$root"/build/*/CMakeCache.txt; do
        [[ -f $cache ]] || continue
        folder=${cache%/CMakeCache.txt}
        configured_in=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
        if [[ $configured_in != "$folder" ]]; then
            stale+=("$folder")
            elsewhere=$configured_in
        fi
    done
    ((${#stale[@]})) || return 0
    if ((${#stale[@]} == 1)); then
        say "build/${stale[0]##*/} was configured in $elsewhere: building it again"
    else
        say "${#stale[@]} folders of build/ were configured in ${elsewhere%/*}: building them again"
    fi
    rm -rf "${stale[@]}"
}

# Installs the pinned requirements file $1 once; a stamp of its contents
# (and of the files it includes) skips the install next time.
install_requirements() {
    local file="$root/tools/$1" stamp="$venv/.$1.sha256" wanted
    wanted=$(cat "$root"/tools/requirements*.txt | sha256sum | cut -d' ' -f1)
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
        phase "installing the pinned packages of tools/$1" "pip-$1" \
            "$py" -m pip install --disable-pip-version-check --progress-bar off -r "$file"
        echo "$wanted" >"$stamp"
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
        # Asks for the password, if sudo needs one, before the quiet part.
        sudo -v
    fi
    phase "updating Debian's package lists" apt-update "${sudo[@]}" apt-get update
    phase "installing Debian packages: $*" apt-install \
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

missing_packages() {
    local package
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || echo "$package"
    done
}

# The build needs a C++17 compiler.
check_compiler() {
    echo 'int main() { return 0; }' | c++ -std=c++17 -x c++ -o /dev/null - >/dev/null 2>&1 && return
    local missing
    mapfile -t missing < <(missing_packages g++)
    ((${#missing[@]})) || fail "c++ cannot compile C++17; install a C++17 compiler (g++ 8 or later)"
    apt_install "${missing[@]}"
}

# The steps tagged "debian" in noxfile.py need GoogleTest, clang with its
# sanitizer and libFuzzer runtimes, GMP for the exact window's fuzz model and
# valgrind for the instruction guard; ccache makes their rebuilds quick.
install_test_packages() {
    local missing
    mapfile -t missing < <(missing_packages libgtest-dev clang valgrind libgmp-dev ccache)
    ((${#missing[@]} == 0)) || apt_install "${missing[@]}"
    # clang's runtime package is named after its version.
    mapfile -t missing < <(missing_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev")
    ((${#missing[@]} == 0)) || apt_install "${missing[@]}"
}

# Every C++ build, the module's included, goes through ccache where it is
# installed. Paths are taken relative to the project, so that another clone
# of it hits the same cache.
use_ccache() {
    command -v ccache >/dev/null 2>&1 || return 0
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
}

# Builds in build/ (kept between runs, so a rebuild is incremental) with the
# pinned build dependencies already in the environment. Warnings in our own
# sources are errors here, though not for users' pip installs.
install_module() {
    phase "building and installing the module" build-module \
        "$py" -m pip install --disable-pip-version-check --no-build-isolation --no-deps \
        -Ccmake.define.SONDREL_WERROR=ON "$root"
}

main() {
    local job=${1:-} needs_debian
    case "$job" in
    demo | test | bench) ;;
    *) fail "usage: bash tools/dev.sh demo | test [STEP ...] [-- ARGS] | bench" ;;
    esac
    cd "$root"
    check_build_folders
    setup_venv
    if [[ $job == demo ]]; then
        install_requirements requirements-demo.txt
    else
        install_requirements requirements.txt
    fi
    check_compiler
    if [[ $job == test ]]; then
        # Checks the step names and arguments before anything is built.
        needs_debian=$("$py" tools/steps.py --needs-debian "${@:2}") || exit 2
        [[ $needs_debian == no ]] || install_test_packages
    elif [[ $job == bench ]]; then
        install_test_packages
    fi
    use_ccache
    install_module
    case "$job" in
    demo) "$py" examples/demo.py ;;
    test) exec "$py" tools/steps.py "${@:2}" ;;
    bench) exec "$py" -m nox -s bench ;;
    esac
}

main "$@"
