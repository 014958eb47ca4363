"""Runs the test steps, the sessions of noxfile.py, and sums them up.

    .venv/bin/python tools/steps.py [STEP ...] [-- ARGS]
    .venv/bin/python tools/steps.py --needs-debian [STEP ...] [-- ARGS]

tools/dev.sh test calls it, after setting up .venv. With no STEP, every
default step runs, but for one that has passed before with exactly these
inputs: the same content of every file in the work tree that git does not
ignore, the same installed packages and tools, and the same settings. They
run two at a time, in the order defined, except that a step tagged `alone`
runs by itself and two steps tagged `builds:` one folder never together; the
output of a step that runs beside another goes to build/logs/steps/STEP.log,
and is shown whole if it fails. A step named runs whatever happened before,
one at a time, its output shown as it comes. ARGS go to the one step named,
as nox's posargs. --needs-debian checks the arguments and prints "yes" if
the steps need the Debian packages that tools/dev.sh installs, else "no".
"""

import difflib
import hashlib
import json
import os
import pathlib
import runpy
import subprocess
import sys
import time

import nox.registry

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "build" / "step-results.json"
# Where the steps that run beside another write their output.
LOGS = ROOT / "build" / "logs" / "steps"
# Steps at a time when every default step runs: most use one core (a fuzzer,
# callgrind, one compiler) for much of their time, and the machines have two.
LANES = 2
ALONE = "alone"
# Settings read by the steps or by the compilers they run.
SETTINGS = ["FUZZ_SECONDS", "EXACT_FUZZ_SECONDS", "BOUNDARY_FUZZ_SECONDS", "CXX", "CXXFLAGS"]
TOOLS = [["c++", "--version"], ["clang++", "--version"], ["cmake", "--version"]]
TOOLS += [["valgrind", "--version"], ["dpkg-query", "-W", "libgtest-dev", "libgmp-dev"]]


def usage_error(message):
    sys.exit(f"dev.sh: {message}")


def sessions():
    """The sessions of noxfile.py, in the order they are defined."""
    runpy.run_path(str(ROOT / "noxfile.py"))
    return nox.registry.get()


def parse(arguments, known):
    """The steps named, or every default one, and the arguments for the one named."""
    split = arguments.index("--") if "--" in arguments else len(arguments)
    names, posargs = arguments[:split], arguments[split + 1 :]
    for index, name in enumerate(names):
        if name.startswith("-"):
            right = " ".join([*names[:index], "--", *names[index:], *posargs])
            usage_error(f"arguments for a step go after --, as in: bash tools/dev.sh test {right}")
        if name not in known:
            close = difflib.get_close_matches(name, known, n=1)
            hint = f" Did you mean {close[0]}?" if close else ""
            usage_error(f"no step is named {name!r}.{hint} The steps are: {', '.join(known)}")
    if posargs and len(names) != 1:
        usage_error(
            "arguments after -- go to one step; name it, as in:"
            " bash tools/dev.sh test pytest -- -k reset"
        )
    return names, posargs


def digest_files(digest):
    """Adds the path and content of every file git tracks or would track."""
    listing = subprocess.run(
        ["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True,
        check=True,
    ).stdout
    for name in sorted(set(filter(None, listing.split(b"\0")))):
        path = ROOT / os.fsdecode(name)
        digest.update(name + b"\0")
        digest.update(path.read_bytes() if path.is_file() else b"(missing)")
        digest.update(b"\0")


def inputs_key():
    """A digest of everything a step's result depends on; None outside a git checkout."""
    if not (ROOT / ".git").exists():
        return None
    digest = hashlib.sha256()
    digest_files(digest)
    digest.update(f"{sys.version}\0".encode())
    freeze = [sys.executable, "-m", "pip", "freeze", "--all"]
    for command in [freeze, *TOOLS]:
        result = subprocess.run(command, capture_output=True, check=False)
        digest.update(b"\0".join([*map(os.fsencode, command), result.stdout, b"\0"]))
    for name in SETTINGS:
        digest.update(f"{name}={os.environ.get(name)}\0".encode())
    return digest.hexdigest()


def load_results(key):
    """The steps that passed with inputs `key`."""
    try:
        saved = json.loads(RESULTS.read_text())
    except (OSError, ValueError):
        return {}
    return saved["passed"] if saved.get("key") == key else {}


def save_results(key, passed):
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps({"key": key, "passed": passed}, indent=1) + "\n")


def duration(seconds):
    minutes, seconds = divmod(round(seconds), 60)
    return f"{minutes} min {seconds:2d} s" if minutes else f"{seconds} s"


def start_step(name, posargs, log):
    """Starts one session, its output going to `log`, or to this terminal."""
    command = [sys.executable, "-m", "nox", "--sessions", name]
    command += ["--", *posargs] if posargs else []
    if log is None:
        return subprocess.Popen(command, cwd=ROOT)
    log.parent.mkdir(parents=True, exist_ok=True)
    with log.open("w") as out:
        return subprocess.Popen(command, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT)


def can_start(name, running, tags):
    """Whether `name` may start beside the steps running: a step tagged alone
    runs by itself, and two steps that build one folder never run together."""
    if ALONE in tags[name]:
        return not running
    if any(ALONE in tags[other] for other in running):
        return False
    builds = {tag for tag in tags[name] if tag.startswith("builds:")}
    return not any(builds & set(tags[other]) for other in running)


def next_step(pending, running, tags, lanes):
    """The first pending step that may start now, if a lane is free; a step that
    must run alone waits at the head of the line, so that none overtakes it."""
    if len(running) >= lanes:
        return None
    for name in pending:
        if can_start(name, running, tags):
            return name
        if ALONE in tags[name]:
            return None
    return None


def finish(name, log, ok):
    """Says how a step that ran in a lane ended; a failure shows its whole output."""
    say = f"dev.sh: {name}: {'passed' if ok else 'FAILED'}"
    if log is None:
        print(say, flush=True)
        return
    print(say + (f", its output ({log.relative_to(ROOT)}):" if not ok else ""), flush=True)
    if not ok:
        print(log.read_text(errors="replace"), end="", flush=True)


def run(names, posargs, default, tags):
    key = inputs_key() if not names else None
    passed_before = load_results(key) if key else {}
    order = names or default
    pending, passed, results = [], dict(passed_before), {}
    for name in order:
        if name in passed_before:
            print(f"dev.sh: {name}: skipped, it passed with these same inputs", flush=True)
            results[name] = ("unchanged", "passed before")
        else:
            pending.append(name)
    # Steps named are run one at a time, their output shown as it comes.
    lanes = 1 if names else LANES
    running = {}
    start = time.monotonic()
    while pending or running:
        name = next_step(pending, running, tags, lanes)
        if name is not None:
            pending.remove(name)
            alone = lanes == 1 or ALONE in tags[name]
            log = None if alone else LOGS / f"{name}.log"
            print(f"dev.sh: {name}: started", flush=True)
            running[name] = (start_step(name, posargs, log), log, time.monotonic())
            continue
        time.sleep(0.2)
        for done in [n for n, (process, _, _) in running.items() if process.poll() is not None]:
            process, log, began = running.pop(done)
            ok = process.returncode == 0
            finish(done, log, ok)
            results[done] = ("passed" if ok else "FAILED", duration(time.monotonic() - began))
            if ok and key:
                passed[done] = time.strftime("%Y-%m-%dT%H:%M:%S")
                save_results(key, passed)
    print(f"\n{'step':<20}{'result':<11}time")
    for name in order:
        print(f"{name:<20}{results[name][0]:<11}{results[name][1]}")
    failed = [name for name in order if results[name][0] == "FAILED"]
    unchanged = sum(result == "unchanged" for result, _ in results.values())
    skipped = f" ({unchanged} unchanged since they passed)" if unchanged else ""
    at_once = f", {lanes} at a time" if lanes > 1 else ""
    print(
        f"test steps: {len(order) - len(failed)} passed{skipped}, {len(failed)} failed"
        f" in {duration(time.monotonic() - start)}{at_once}",
        flush=True,
    )
    if failed:
        print("rerun one with: bash tools/dev.sh test STEP", file=sys.stderr, flush=True)
    return 1 if failed else 0


def main(arguments):
    needs_debian = arguments[:1] == ["--needs-debian"]
    registry = sessions()
    default = [name for name, session in registry.items() if session.default]
    names, posargs = parse(arguments[1:] if needs_debian else arguments, list(registry))
    if needs_debian:
        tagged = any("debian" in registry[name].tags for name in names or default)
        print("yes" if tagged else "no")
        return 0
    return run(names, posargs, default, {name: session.tags for name, session in registry.items()})


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
