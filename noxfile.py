"""Every development step, one nox session each, run in the order defined here
(tools/steps.py runs two at a time, as the tags below allow).

    bash tools/dev.sh test [SESSION ...]    set up .venv, then run these sessions
    .venv/bin/nox -s SESSION [-- ARGS]       once set up, one session alone

The sessions run in the project's own .venv, which tools/dev.sh makes: it holds
the pinned tools and the installed module. C++ builds are the configurations
named in CMakePresets.json (`cmake --list-presets`), in build/<preset>.
Sessions tagged DEBIAN need the Debian packages that tools/dev.sh installs for
them; those with default=False run only when named.
"""

import os
import pathlib
import shutil
import tomllib

import nox

ROOT = pathlib.Path(__file__).resolve().parent
BENCH = ROOT / "bench"
DOCS = ROOT / "docs"
VENV_BIN = ROOT / ".venv" / "bin"
os.environ["PATH"] = f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}"

nox.options.default_venv_backend = "none"
# Tags read by tools/steps.py. DEBIAN: tools/dev.sh installs the Debian
# packages first. ALONE: the step runs with no other beside it, since its
# tests time what a loaded machine slows. BENCH_BUILD: the steps that build
# build/bench, which two steps must not do at once.
DEBIAN = ["debian"]
ALONE = ["alone"]
BENCH_BUILD = ["builds:bench"]


def fuzz_summary(session, output):
    """The last status line and the final statistics of a libFuzzer run."""
    lines = output.splitlines()
    status = [line for line in lines if line.startswith("#") and " cov: " in line][-1:]
    stats = [line for line in lines if line.startswith("stat::") and "exec" in line]
    for line in status + stats:
        session.log(line)


def seconds(session, variable, default="60"):
    """A fuzzer's time budget; libFuzzer would take a malformed one as no limit."""
    value = os.environ.get(variable, default)
    # ASCII digits only: str.isdigit() also takes '٣' and '²', which libFuzzer
    # would read as 0, that is, no time limit.
    if not (value.isascii() and value.isdigit()) or int(value) == 0:
        session.error(
            f"{variable} must be a whole number of seconds in ASCII digits, not {value!r}"
        )
    return value


def build(session, preset):
    """Configures and builds a preset; quick when it is up to date."""
    session.run("cmake", "--preset", preset, silent=True)
    session.run("cmake", "--build", "--preset", preset, silent=True)


def workflow(session, preset):
    """Configures, builds and tests a preset; the output shows when it fails."""
    session.run("cmake", "--workflow", "--preset", preset, silent=True)


@nox.session(tags=ALONE)
def pytest(session):
    """The Python tests: frame, conversions, every function against plain loops.

    Arguments after -- go to pytest: nox -s pytest -- tests/test_fifo.py -k reset
    """
    session.run("python", "-m", "pytest", *session.posargs)


@nox.session(tags=DEBIAN)
def native(session):
    """The C++ tests of the native core with g++, compiled without Python."""
    workflow(session, "native")


@nox.session(tags=DEBIAN)
def sanitizers(session):
    """The C++ tests under ASan with UBSan, and under TSan (clang)."""
    for preset in ("asan", "tsan"):
        workflow(session, preset)


@nox.session(tags=DEBIAN)
def fuzzer(session):
    """libFuzzer under ASan and UBSan: the native core against references in the
    harness for FUZZ_SECONDS (60), the exact window against GMP's rationals for
    EXACT_FUZZ_SECONDS (30). First the C++ rolling tests in the same build,
    where each result a fast path takes is checked against the exact one."""
    harnesses = [
        ("fuzz_native", seconds(session, "FUZZ_SECONDS"), [ROOT / "tests" / "native" / "corpus"]),
        (
            "fuzz_exact_window",
            seconds(session, "EXACT_FUZZ_SECONDS", "30"),
            [ROOT / "tests" / "native" / "exact_corpus"],
        ),
    ]
    build(session, "fuzz")
    folder = ROOT / "build" / "fuzz"
    tests = folder / "tests" / "native" / "native_tests"
    session.run(tests, "--gtest_brief=1", "--gtest_filter=Rolling.*", silent=True)
    for name, budget, seeds in harnesses:
        corpus = folder / f"corpus-{name}"
        corpus.mkdir(exist_ok=True)
        output = session.run(
            folder / "tests" / "native" / name,
            f"-max_total_time={budget}",
            "-print_final_stats=1",
            f"-artifact_prefix={folder}/",
            corpus,
            *seeds,
            silent=True,
        )
        session.log(name)
        fuzz_summary(session, output)


@nox.session(tags=DEBIAN)
def boundary_fuzzer(session):
    """atheris on both sanitized extensions against models, for BOUNDARY_FUZZ_SECONDS (60).

    The ASan and libFuzzer runtime is preloaded into the interpreter. Python's
    allocations go through malloc, so ASan sees every object the binding
    reads. Leak detection is off: the interpreter keeps much of what it
    allocated until exit, by design. LD_PRELOAD splits its list at spaces
    and cannot quote one, so it names the runtime alone and LD_LIBRARY_PATH,
    split only at colons, holds its folder.
    """
    budget = seconds(session, "BOUNDARY_FUZZ_SECONDS")
    build(session, "fuzz-module")
    folder = ROOT / "build" / "fuzz-module"
    (folder / "corpus").mkdir(exist_ok=True)
    runtime = session.run(
        "python", "-c", "import atheris; print(atheris.path())", silent=True
    ).strip()
    session.log(f"reproduce a finding: nox -s boundary_fuzzer -- {folder}/crash-<hash>")
    output = session.run(
        "python",
        ROOT / "tests" / "fuzz" / "fuzz_module.py",
        "-rss_limit_mb=4096",
        f"-max_total_time={budget}",
        "-print_final_stats=1",
        f"-artifact_prefix={folder}/",
        *(session.posargs or [folder / "corpus", ROOT / "tests" / "fuzz" / "corpus"]),
        env={
            "LD_PRELOAD": "asan_with_fuzzer.so",
            "LD_LIBRARY_PATH": runtime,
            "PYTHONMALLOC": "malloc",
            "PYTHONPATH": str(folder),
            "ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1",
        },
        silent=True,
    )
    fuzz_summary(session, output)


@nox.session
def type_checks(session):
    """stubtest of the shipped stubs, and mypy --strict on right and wrong use."""
    session.chdir(ROOT / "tests" / "typing")
    session.run("python", "-m", "mypy.stubtest", "_sondrel_core", "sondrel_core")
    session.run("python", "-m", "mypy", "--strict", "good_use.py", "wrong_use.py")


@nox.session(tags=DEBIAN)
def lint(session):
    """ruff, clang-format, actionlint on the hosted-CI workflow, and every C++ target
    compiled through clang-tidy."""
    session.run("ruff", "check", ".")
    session.run("ruff", "format", "--check", ".")
    sources = [
        *ROOT.glob("src/*.[ch]pp"),
        *ROOT.glob("src/sondrel_core/*.[ch]pp"),
        *ROOT.glob("tests/native/**/*.[ch]pp"),
        *ROOT.glob("bench/native/*.cpp"),
        *ROOT.glob("examples/cpp/*.cpp"),
    ]
    session.run("clang-format", "--dry-run", "--Werror", *sources)
    session.run("actionlint", *ROOT.glob(".github/workflows/*.yml"))
    build(session, "tidy")


def cache_value(folder, name):
    """A variable of a configured build, as its CMakeCache.txt holds it."""
    for line in (folder / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(f"{name}:"):
            return line.partition("=")[2]
    return ""


def build_consumer(session, source, folder, library):
    """Builds a project outside ours against the library installed from
    `library`, with the same compiler and flags."""
    flags = [cache_value(library, name) for name in ("SONDREL_SANITIZE_FLAGS", "CMAKE_CXX_FLAGS")]
    session.run(
        "cmake",
        *("-S", source, "-B", folder, "-G", "Ninja"),
        f"-DCMAKE_PREFIX_PATH={library / 'prefix'}",
        f"-DCMAKE_CXX_COMPILER={cache_value(library, 'CMAKE_CXX_COMPILER')}",
        f"-DCMAKE_CXX_FLAGS={' '.join(filter(None, flags))}",
        silent=True,
    )
    session.run("cmake", "--build", folder, silent=True)


def soname():
    """The shared library's SONAME: the major and minor version of the
    package, as CMakeLists.txt sets it from pyproject.toml."""
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    return "libsondrel_core.so." + ".".join(version.split(".")[:2])


def check_exports(session, library):
    """The shared library has a versioned SONAME and exports the C++ API only:
    the five functions of norv_basic_signal and the classes of sondrel."""
    path = library / "prefix" / "lib" / "libsondrel_core.so"
    dynamic = session.run("readelf", "--dynamic", path, silent=True)
    if f"Library soname: [{soname()}]" not in dynamic:
        session.error(f"{path} lacks the SONAME {soname()}:\n{dynamic}")
    symbols = session.run("nm", "--dynamic", "--defined-only", "--demangle", path, silent=True)
    names = [line.split(" ", 2)[2] for line in symbols.splitlines() if line.strip()]
    stray = [name for name in names if not name.startswith(("norv_basic_signal::", "sondrel::"))]
    functions = [name for name in names if name.startswith("norv_basic_signal::")]
    if stray or len(functions) != 5:
        session.error(f"{path} exports {names}")


@nox.session(tags=DEBIAN)
def cpp_package(session):
    """The C++ library, static and shared, installed and used as its users do.

    Both kinds are built under ASan and UBSan and installed to a prefix. The
    programs of tests/native/consumers use the windows from static
    constructors, static destructors and plugins; each program of examples/cpp
    must print what its Python twin computes, to the last bit.
    """
    examples = ("windowed_means", "rolling_readings")
    twins = {
        name: session.run("python", ROOT / "examples" / "cpp" / f"{name}.py", silent=True)
        for name in examples
    }
    for preset in ("cpp-package-asan", "cpp-package-shared-asan"):
        library = ROOT / "build" / preset
        build(session, preset)
        session.run("cmake", "--install", library, "--prefix", library / "prefix", silent=True)
        consumers = ROOT / "build" / f"{preset}-consumers"
        build_consumer(session, ROOT / "tests" / "native" / "consumers", consumers, library)
        session.run("ctest", "--test-dir", consumers, "--output-on-failure", silent=True)
        example = ROOT / "build" / f"{preset}-example"
        build_consumer(session, ROOT / "examples" / "cpp", example, library)
        for name in examples:
            cpp = session.run(example / name, silent=True)
            if cpp != twins[name]:
                session.error(f"{name} printed\n{cpp}\nbut its Python twin gives\n{twins[name]}")
        session.log(f"{preset}: consumers pass; the examples' output equals the module's")
    check_exports(session, ROOT / "build" / "cpp-package-shared-asan")


@nox.session(tags=DEBIAN + BENCH_BUILD)
def instruction_guard(session):
    """Instructions per call of ours and the binding floor under callgrind, held to limits."""
    build(session, "bench")
    session.run("python", BENCH / "instructions.py")


# Every document with measured figures in it; the benchmark page comes first.
DOCUMENTS = [
    DOCS / "benchmarks.md",
    ROOT / "README.md",
    DOCS / "live_streams.md",
    DOCS / "module.md",
]


def render(session, results, documents, plots):
    """The figures of `documents`, written in place, and the plots into the
    folder `plots`, from `results`."""
    report = BENCH / "report"
    session.run("python", report / "page.py", results, *documents)
    session.run("python", report / "plots.py", results, plots)


def copy_documents(folder):
    """Copies of the committed documents in `folder`, to be rendered there."""
    for document in DOCUMENTS:
        shutil.copy2(document, folder / document.name)
    return [folder / document.name for document in DOCUMENTS]


@nox.session(tags=DEBIAN + BENCH_BUILD)
def bench_quick(session):
    """Every benchmark case once, small, rendered; and the committed results rendered
    again, which must give the committed documents."""
    build(session, "bench")
    folder = ROOT / "build" / "bench-quick"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    render(session, DOCS / "benchmarks.json", copy_documents(folder), folder)
    for committed in DOCUMENTS:
        if (folder / committed.name).read_text() != committed.read_text():
            session.error(f"{committed} differs from what its results render: run nox -s bench")
    quick = folder / "quick"
    quick.mkdir()
    session.run("python", BENCH / "measure.py", "--quick", "--output", quick / "benchmarks.json")
    render(session, quick / "benchmarks.json", copy_documents(quick), quick)


@nox.session(tags=ALONE)
def package_check(session):
    """sdist and wheel built twice, byte-identical; a manylinux wheel tested installed."""
    session.run("python", ROOT / "tools" / "package_check.py")


@nox.session(default=False, tags=DEBIAN + BENCH_BUILD)
def bench(session):
    """Measures every case into docs/benchmarks.json, then renders the documents."""
    build(session, "bench")
    session.run("python", BENCH / "measure.py", *session.posargs)
    render(session, DOCS / "benchmarks.json", DOCUMENTS, DOCS)
