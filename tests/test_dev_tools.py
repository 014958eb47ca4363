"""The development tools' answers to ordinary accidents.

Each case runs tools/dev.sh, tools/steps.py or tools/package_check.py in a
temporary project of its own and stops before anything is installed or built.
The tools are not part of the wheel, so the installed-wheel run skips these.
"""

import os
import pathlib
import runpy
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"

if not (TOOLS / "dev.sh").exists():
    pytest.skip("the development tools are not in this copy", allow_module_level=True)


@pytest.fixture
def project(tmp_path):
    """A project folder, with a space in its path, holding a copy of tools/."""
    folder = tmp_path / "my project"
    shutil.copytree(TOOLS, folder / "tools")
    return folder


def run(command, cwd, **environment):
    """Runs `command` with a bare environment: no Python on PATH but the system's."""
    base = {"HOME": str(cwd), "PATH": "/usr/bin:/bin", "PYENV_ROOT": str(cwd / "no-pyenv")}
    return subprocess.run(
        command, cwd=cwd, env={**base, **environment}, capture_output=True, text=True, timeout=60
    )


def dev_sh(project, *arguments, **environment):
    return run(["bash", str(project / "tools" / "dev.sh"), *arguments], project, **environment)


def test_sh_is_told_to_use_bash(project):
    result = run(["sh", str(project / "tools" / "dev.sh"), "test"], project)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "dev.sh: run it with bash: bash tools/dev.sh demo | test | bench\n"


def test_a_missing_python_312_names_each_candidate_and_how_to_get_one(project):
    nowhere = project / "py 3.12" / "python3.12"
    result = dev_sh(project, "demo", PYTHON312=str(nowhere))
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert lines[0] == "dev.sh: no working CPython 3.12 found; tried:"
    # The path with a space is one candidate, and each says why it was refused.
    assert lines[1] == f"  {nowhere}: not found"
    assert any(line.startswith("  python3: is Python 3.") for line in lines)
    for way in ("pyenv install 3.12", "uv python install 3.12", "Ubuntu 24.04"):
        assert way in result.stderr
    assert not (project / ".venv").exists()


def test_someone_elses_venv_is_left_alone(project):
    venv = project / ".venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").symlink_to(sys.executable)
    (venv / "notes.txt").write_text("mine")
    result = dev_sh(project, "test")
    assert result.returncode == 2
    assert "was not made by this script, so it is left as it is" in result.stderr
    assert "Python 3." in result.stderr
    assert (venv / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize(
    ("made_for", "said"),
    [
        ("/somewhere/else", ".venv was made for /somewhere/else: making it again"),
        (None, ".venv has no pip (was its creation interrupted?): making it again"),
    ],
    ids=["moved or copied", "interrupted before pip"],
)
def test_an_unusable_venv_of_ours_is_made_again(project, made_for, said):
    venv = project / ".venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    (venv / ".made-by-dev.sh").write_text(f"{made_for or project}\n")
    # No Python 3.12 can be found here, so it stops right after saying what it found.
    result = dev_sh(project, "demo", PYTHON312="/nowhere/python3.12")
    assert result.stdout.splitlines()[0] == f"dev.sh: {said}"
    assert "no working CPython 3.12 found" in result.stderr
    assert venv.exists(), "nothing is deleted before a replacement can be made"


@pytest.mark.parametrize(
    ("stale", "said"),
    [
        (["native"], "build/native was configured in /old/place/build/native: building it again"),
        (
            ["native", "tsan"],
            "2 folders of build/ were configured in /old/place/build: building them again",
        ),
    ],
)
def test_build_folders_configured_elsewhere_are_removed(project, stale, said):
    current = project / "build" / "asan"
    for folder, configured_in in [
        *((project / "build" / name, f"/old/place/build/{name}") for name in stale),
        (current, current),
    ]:
        folder.mkdir(parents=True)
        (folder / "CMakeCache.txt").write_text(f"CMAKE_CACHEFILE_DIR:INTERNAL={configured_in}\n")
    result = dev_sh(project, "demo", PYTHON312="/nowhere/python3.12")
    assert result.stdout.splitlines()[0] == f"dev.sh: {said}"
    assert sorted(path.name for path in (project / "build").iterdir()) == ["asan"]


# A .venv whose Python answers the set-up's checks and then, asked to
# install, runs a phase that would last: a process with a child of its own.
STUCK_PYTHON = """#!/bin/sh
case "$*" in
    *sys.version_info*) echo 3.12.99 ;;
    "-m pip --version") echo "pip 99" ;;
    *) sleep 31415 & sleep 31415 ;;
esac
"""


def phase_processes():
    """The stuck phase's processes that are still alive, anywhere."""
    found = []
    for cmdline in pathlib.Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if b"31415" in cmdline.read_bytes():
                found.append(cmdline.parent.name)
        except OSError:
            pass
    return found


@pytest.mark.parametrize(
    ("signal_name", "send"),
    [("SIGINT", os.killpg), ("SIGTERM", os.kill)],
    ids=["Ctrl-C", "SIGTERM to the script"],
)
def test_an_interrupted_phase_is_stopped_whole(project, signal_name, send):
    """Ctrl-C reaches the terminal's foreground process group: dev.sh and its
    own children, started here in a session of its own. SIGTERM, from a
    supervisor, reaches the script alone."""
    venv = project / ".venv"
    (venv / "bin").mkdir(parents=True)
    (venv / ".made-by-dev.sh").write_text(f"{project}\n")
    (venv / "bin" / "python").write_text(STUCK_PYTHON)
    (venv / "bin" / "python").chmod(0o755)
    script = subprocess.Popen(
        ["bash", str(project / "tools" / "dev.sh"), "demo"],
        cwd=project,
        env={"HOME": str(project), "PATH": "/usr/bin:/bin"},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        # A shell cannot trap a signal ignored when it starts, as SIGINT is
        # where these tests run as a background job.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert script.stdout.readline().startswith("dev.sh: installing the pinned packages")
        deadline = time.monotonic() + 10
        while len(phase_processes()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        send(script.pid, getattr(signal, signal_name))
        _, stderr = script.communicate(timeout=30)
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
    assert script.returncode == 130, stderr
    assert stderr == (
        "dev.sh: interrupted: stopped installing the pinned packages of"
        " tools/requirements-demo.txt; run the same command again to go on\n"
    )
    assert phase_processes() == []


STEPS = [sys.executable, str(TOOLS / "steps.py"), "--needs-debian"]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["pytst"], "dev.sh: no step is named 'pytst'. Did you mean pytest? The steps are: "),
        (["pytest", "-k", "reset"], "as in: bash tools/dev.sh test pytest -- -k reset"),
        (["pytest", "native", "--", "-x"], "arguments after -- go to one step"),
        (["--", "-x"], "arguments after -- go to one step"),
    ],
    ids=["mistyped", "arguments before --", "two steps", "no step"],
)
def test_step_names_and_arguments_are_checked(arguments, message):
    result = subprocess.run([*STEPS, *arguments], capture_output=True, text=True, check=False)
    assert result.returncode == 1 and result.stdout == ""
    assert message in result.stderr


@pytest.mark.parametrize(
    ("arguments", "needs"),
    [(["pytest", "--", "-k", "reset"], "no"), (["type_checks", "native"], "yes"), ([], "yes")],
)
def test_only_steps_tagged_debian_need_the_packages(arguments, needs):
    result = subprocess.run([*STEPS, *arguments], capture_output=True, text=True, check=True)
    assert result.stdout == f"{needs}\n"


# Tags as noxfile.py gives them, for the scheduler of steps.py.
TAGS = {
    "pytest": ["alone"],
    "native": ["debian"],
    "fuzzer": ["debian"],
    "lint": ["debian"],
    "instruction_guard": ["debian", "builds:bench"],
    "bench_quick": ["debian", "builds:bench"],
    "package_check": ["alone"],
}


@pytest.mark.parametrize(
    ("pending", "running", "starts"),
    [
        (["pytest", "native"], [], "pytest"),
        (["native", "fuzzer"], ["pytest"], None),
        (["native", "fuzzer"], ["lint"], "native"),
        (["fuzzer"], ["native", "lint"], None),
        (["bench_quick", "lint"], ["instruction_guard"], "lint"),
        (["package_check", "lint"], ["fuzzer"], None),
    ],
    ids=[
        "alone, on an idle machine",
        "nothing beside a step alone",
        "in order",
        "both lanes busy",
        "one build folder at a time",
        "a step alone waits at the head of the line",
    ],
)
def test_steps_start_two_at_a_time_as_their_tags_allow(pending, running, starts):
    next_step = runpy.run_path(str(TOOLS / "steps.py"))["next_step"]
    assert next_step(pending, dict.fromkeys(running), TAGS, 2) == starts


@pytest.mark.parametrize("value", ["٣", "²", "0", "", "1e3", "-5", " 60"])
def test_a_fuzzing_time_must_be_ascii_digits(value):
    result = subprocess.run(
        [sys.executable, "-m", "nox", "-s", "boundary_fuzzer"],
        cwd=ROOT,
        env={**os.environ, "BOUNDARY_FUZZ_SECONDS": value},
        capture_output=True,
        text=True,
        check=False,
        timeout=60,
    )
    assert result.returncode == 1
    wanted = f"must be a whole number of seconds in ASCII digits, not {value!r}"
    assert f"BOUNDARY_FUZZ_SECONDS {wanted}" in result.stderr
    assert "cmake" not in result.stderr, "it stops before building anything"


def test_package_check_outside_a_git_checkout_says_so(project):
    result = run([sys.executable, str(project / "tools" / "package_check.py")], project)
    assert result.returncode == 1
    assert result.stderr == (
        f"package_check: {project} is not a git checkout; it builds what git tracks, at the"
        " last commit's time, so run it in a clone of the repository\n"
    )


def test_arguments_after_two_dashes_reach_pytest():
    result = subprocess.run(
        [sys.executable, "-m", "nox", "-s", "pytest", "--", "--collect-only", "-q", __file__],
        cwd=ROOT,
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    collected = [line for line in result.stdout.splitlines() if "::" in line]
    assert collected and all(line.startswith("tests/test_dev_tools.py::") for line in collected)
