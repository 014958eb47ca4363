"""Stream windows kept by Dask workers equal those of one process, bit for bit."""

import collections
import contextlib
import itertools
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import types

import _sondrel_core as core
import distributed
import psutil
import pytest
from reference import bits, plain_average

import sondrel_core.dask as routing

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import dask_windows as dw  # noqa: E402

WINDOW = 16


def one_process(pairs, window_size=WINDOW):
    """Every update's (key, mean bits, error bits): plain loops over deques."""
    windows = collections.defaultdict(lambda: collections.deque(maxlen=window_size))
    expected = []
    for stream_id, batch in pairs:
        key = routing.stream_key(stream_id)
        windows[key].extend(batch)
        expected.append((key, *map(bits, plain_average(windows[key]))))
    return expected


def as_bits(results):
    return [
        (routing.stream_key(stream_id), bits(mean), bits(error))
        for stream_id, mean, error in results
    ]


def feed(batches, streams=120, seed=3):
    return list(dw.sensor_feed(streams, batches, batch_length=4, seed=seed))


@pytest.fixture(scope="module")
def client():
    with dw.local_cluster(2) as cluster, distributed.Client(cluster) as client:
        yield client


def test_many_streams_on_two_workers_equal_one_process(client):
    pairs = feed(600)
    with routing.WindowRouter(client, WINDOW, round_size=64) as router:
        assert len(router.keepers) == 2
        results = list(router.windowed_means(iter(pairs)))
    assert {routing.owner(routing.stream_key(s), 2) for s, _ in pairs} == {0, 1}
    assert as_bits(results) == one_process(pairs)


def test_str_bytes_and_bytearray_ids_name_one_window(client):
    pairs = [
        ("a", [1.0]),
        (b"a", [2.0]),
        (bytearray(b"a"), [3.0]),
        ("é", [4.0]),
        ("é".encode(), [5.0]),
    ]
    with routing.WindowRouter(client, WINDOW, round_size=2) as router:
        results = list(router.windowed_means(pairs))
    assert as_bits(results) == one_process(pairs)
    assert [mean for _, mean, _ in results] == [1.0, 1.5, 2.0, 4.0, 4.5]


def test_a_generator_is_read_one_round_at_a_time_and_may_be_left(client):
    taken = collections.Counter()

    def endless():
        for index in itertools.count():
            taken["pairs"] += 1
            yield f"s{index % 7}", [float(index)]

    with routing.WindowRouter(client, WINDOW, round_size=50) as router:
        first = list(itertools.islice(router.windowed_means(endless()), 10))
    assert len(first) == 10
    assert taken["pairs"] == 50


def test_a_window_that_restarted_empty_is_reported_lost(client):
    pairs = [("x", [1.0, 2.0]), ("y", [3.0]), ("x", [4.0]), ("y", [5.0]), ("z", [6.0])]
    with routing.WindowRouter(client, WINDOW, round_size=2) as router:
        list(router.windowed_means(pairs[:2]))
        client.run(core.reset_all_fifos)  # as another job sharing the workers might
        with pytest.raises(routing.LostWindows, match="'x', 'y'") as lost:
            list(router.windowed_means(pairs[2:]))
        assert lost.value.stream_ids == ["x", "y"]
        assert router.refeed("x", [1.0, 2.0, 4.0]) == (7.0 / 3.0, plain_average([1, 2, 4])[1])


def known_lost(actor):
    """Whether Dask has seen the actor's worker die: its proxy then refuses calls."""
    try:
        actor.update  # noqa: B018
    except RuntimeError:
        return True
    return False


# The next round may reach the keeper before Dask notices its worker's death,
# or after; either way its streams are reported lost.
@pytest.mark.parametrize("noticed", [False, True], ids=["next round at once", "after Dask noticed"])
def test_a_killed_worker_names_its_lost_streams_and_refeeding_restores_them(noticed):
    pairs = feed(900)
    expected = one_process(pairs)
    done = 300
    with (
        dw.local_cluster(2) as cluster,
        distributed.Client(cluster) as client,
        routing.WindowRouter(client, WINDOW, round_size=100) as router,
    ):
        assert as_bits(router.windowed_means(pairs[:done])) == expected[:done]
        address = router.keepers[0][0]
        dw.kill_worker(client, address)
        killed = time.monotonic()
        while noticed and not known_lost(router.keepers[0][1]):
            assert time.monotonic() - killed < 30
            time.sleep(0.05)

        with pytest.raises(routing.LostWindows) as lost:
            list(router.windowed_means(pairs[done : done + 100]))
        assert time.monotonic() - killed < 10
        on_dead_worker = {
            routing.stream_key(s)
            for s, _ in pairs[: done + 100]
            if routing.owner(routing.stream_key(s), 2) == 0
        }
        assert {routing.stream_key(s) for s in lost.value.stream_ids} == on_dead_worker
        survivors = [row for row in expected[done : done + 100] if row[0] not in on_dead_worker]
        assert as_bits(lost.value.results) == survivors

        tails = collections.defaultdict(lambda: collections.deque(maxlen=WINDOW))
        for stream_id, batch in pairs[: done + 100]:
            tails[routing.stream_key(stream_id)].extend(batch)
        latest = {key: (mean, error) for key, mean, error in expected[: done + 100]}
        for stream_id in lost.value.stream_ids:
            key = routing.stream_key(stream_id)
            assert tuple(map(bits, router.refeed(stream_id, tails[key]))) == latest[key]
        results = list(router.windowed_means(pairs[done + 100 :]))
    assert as_bits(results) == expected[done + 100 :]


def processes_in_session(session_id):
    def session_of(process):
        try:
            return os.getsid(process.pid)
        except OSError:  # gone meanwhile
            return None

    return [process for process in psutil.process_iter() if session_of(process) == session_id]


def start_example(*arguments):
    return subprocess.Popen(
        [sys.executable, "examples/dask_windows.py", *arguments],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )


def test_the_example_recovers_from_a_killed_worker_and_leaves_no_process(tmp_path):
    log = tmp_path / "dask.log"
    example = start_example("--kill-after", "3000", "--dask-log", str(log))
    # Each line is printed as it happens, not at exit.
    assert example.stdout.readline() == f"Dask's own log: {log}\n"
    assert example.stdout.readline().startswith("2 window keepers on tcp://127.0.0.1:")
    assert example.poll() is None
    stdout, stderr = example.communicate(timeout=120)
    assert example.returncode == 0, stderr
    assert "lost the windows of 60 streams" in stdout
    assert "120 of 120 streams bit-identical to one process" in stdout
    # The killed worker's expected errors are in the log, not on the terminal.
    assert stderr == ""
    assert "Restarting worker" in log.read_text()
    # The example led a session of its own: whatever it started is in it.
    deadline = time.monotonic() + 10
    while processes_in_session(example.pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert processes_in_session(example.pid) == []


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def cli_cluster():
    """A scheduler and two workers started by Dask's own command-line tools, in
    processes of their own, as on other machines; they can import the example."""
    address = f"tcp://127.0.0.1:{free_port()}"
    dask = pathlib.Path(sys.executable).parent / "dask"
    quiet = {
        "stdout": subprocess.DEVNULL,
        "stderr": subprocess.DEVNULL,
        "start_new_session": True,
        "env": {**os.environ, "PYTHONPATH": str(ROOT / "examples")},
    }
    scheduler = subprocess.Popen(
        [
            dask,
            "scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            address.rsplit(":", 1)[1],
            "--dashboard-address",
            "127.0.0.1:0",
        ],
        **quiet,
    )
    workers = subprocess.Popen(
        [
            dask,
            "worker",
            address,
            "--nworkers",
            "2",
            "--nthreads",
            "1",
            "--host",
            "127.0.0.1",
            "--dashboard-address",
            "127.0.0.1:0",
        ],
        **quiet,
    )
    try:
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(2, timeout=60)
        yield address, scheduler
    finally:
        for process in (workers, scheduler):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def refuse_local_kill(pid, signal_number):
    raise AssertionError(f"os.kill({pid}, {signal_number}) here: a worker's pid is not ours")


def test_a_worker_is_killed_on_its_own_machine(cli_cluster, monkeypatch):
    address, _ = cli_cluster
    with distributed.Client(address, timeout=30) as client:
        pids = client.run(os.getpid)
        monkeypatch.setattr(os, "kill", refuse_local_kill)
        killed = dw.kill_worker(client, sorted(pids)[0])
        monkeypatch.undo()
    # SIGKILL takes effect when the process next runs: give it a moment.
    deadline = time.monotonic() + 10
    while worker_alive(pids[killed]) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not worker_alive(pids[killed])


def worker_alive(pid):
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


def test_a_lost_scheduler_is_told_in_one_line_within_the_connect_timeout(cli_cluster):
    address, scheduler = cli_cluster
    example = start_example("--scheduler", address, "--batches", "10000000")
    assert example.stdout.readline().startswith("Dask's own log: ")
    assert example.stdout.readline() == f"2 window keepers on {address}\n"
    time.sleep(1.0)  # some rounds go through first
    scheduler.terminate()
    lost = time.monotonic()
    _, stderr = example.communicate(timeout=60)
    assert time.monotonic() - lost < 15, "the router's 3 s, not Dask's 30"
    assert example.returncode == 3
    said = f"dask_windows: the scheduler at {address} does not answer within 3 s; results of "
    assert stderr.startswith(said) and stderr.endswith(" streams were delivered before it\n")
    assert stderr.count("\n") == 1


class SilentCall:
    """An actor call whose worker neither answers nor refuses: one that lost
    its scheduler and has not closed yet."""

    def result(self, timeout):
        time.sleep(timeout)
        raise TimeoutError


def test_a_silent_worker_without_a_scheduler_is_told_within_the_connect_timeout():
    router = object.__new__(routing.WindowRouter)
    router.timeout, router.connect_timeout = 30.0, 0.2
    router.client = types.SimpleNamespace(
        status="closed", scheduler=types.SimpleNamespace(address="tcp://127.0.0.1:1")
    )
    started = time.monotonic()
    with pytest.raises(routing.SchedulerLost):
        router._answers(0, SilentCall())
    assert time.monotonic() - started < 2


def test_an_unreachable_scheduler_is_told_in_one_line():
    address = f"tcp://127.0.0.1:{free_port()}"
    example = start_example("--scheduler", address)
    started = time.monotonic()
    _, stderr = example.communicate(timeout=60)
    assert time.monotonic() - started < 15, "the router's 3 s, not Dask's 30"
    assert example.returncode == 3
    assert stderr == f"dask_windows: the scheduler at {address} does not answer within 3 s\n"
