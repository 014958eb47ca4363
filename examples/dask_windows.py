"""Windows live in one process: on Dask distributed, route each stream to its worker.

    .venv/bin/python examples/dask_windows.py                           # 2 local workers
    .venv/bin/python examples/dask_windows.py --scheduler tcp://HOST:8786   # a running cluster

One actor per worker keeps the windows of the streams routed to it. A stream
goes to the actor `crc32(id) % actors`: crc32 is the same in every process and
every run (Python's hash() of a str or bytes is salted per process), and a str
id is hashed as its UTF-8 bytes, so 'a' and b'a' name one window, as in the
module. Updates travel in rounds: each actor gets one packed message per round,
since a message costs far more than the update it carries.

Each answer carries the window's length. A window shorter than the samples its
stream was sent (up to the window size) was lost: its worker died, or its
table was reset. The round then raises LostWindows naming those streams, and
the caller re-feeds each its last window_size samples with refeed(). A
scheduler that stops answering is another matter: the round raises
SchedulerLost, since no keeper can be started again without it.

Exit codes: 0 when every stream's result equals one process's, 1 when one
differs, 2 for wrong arguments, 3 when the scheduler cannot be reached or is
lost. Dask's own log records (a killed worker's expected errors among them)
go to a file, named at the start, not to the terminal.
"""

import argparse
import collections
import contextlib
import itertools
import logging
import os
import pickle
import random
import secrets
import signal
import sys
import tempfile
import zlib
from array import array
from collections.abc import Iterable, Iterator

import _sondrel_core as core
import dask
import distributed

StreamId = str | bytes | bytearray
Result = tuple[StreamId, float, float]


def stream_key(stream_id: StreamId) -> bytes:
    """The bytes that name a stream's window: a str's UTF-8 encoding."""
    return stream_id.encode() if isinstance(stream_id, str) else bytes(stream_id)


def owner(key: bytes, actors: int) -> int:
    return zlib.crc32(key) % actors


class WindowKeeper:
    """Lives in one worker process and updates the windows routed to it.

    Workers outlive jobs, and their table with them. The windows of this job
    are named by a token of the job followed by the stream's key, so that they
    never meet those of an earlier or a concurrent job on the same worker;
    reset_all_fifos() would erase those of the others too.
    """

    def __init__(self, job: bytes, window_size: int):
        self.job = job
        self.window_size = window_size
        self.keys: set[bytes] = set()

    def update(self, packed: bytes, restart: bool = False) -> bytes:
        """Packed (key, samples) pairs in; packed (mean, error, length) of each out.

        With `restart`, each window starts empty before its samples go in.
        """
        answers = []
        for key, samples in pickle.loads(packed):
            self.keys.add(key)
            if restart:
                core.reset_fifo(self.job + key)
            window = core.fifo_window_buffer(samples, self.window_size, self.job + key)
            result = core.average(window)
            answers.append((result.mean, result.standard_error, len(window)))
        return pickle.dumps(answers)

    def close(self) -> None:
        """Gives back the storage of this job's windows."""
        for key in self.keys:
            core.reset_fifo(self.job + key)
        self.keys.clear()


class LostWindows(RuntimeError):
    """Windows that a worker lost, named by their stream ids.

    The round's updates of these streams were not applied. `results` holds the
    round's results of every other stream, in input order.
    """

    def __init__(self, stream_ids: list[StreamId], results: list[Result]):
        self.stream_ids = stream_ids
        self.results = results
        names = ", ".join(map(repr, stream_ids))
        super().__init__(
            f"{len(stream_ids)} stream window(s) lost: {names}. Re-feed each its last "
            "window_size samples with refeed(), then go on."
        )


class SchedulerLost(ConnectionError):
    """The scheduler stopped answering, or never did: no round can go on."""

    def __init__(self, address: str, timeout: float):
        self.address = address
        super().__init__(f"the scheduler at {address} does not answer within {timeout:g} s")


class WindowRouter:
    """Routes the updates of many streams to one window keeper per worker.

    A keeper whose worker died is started again, empty, on a live worker at the
    next round; its streams' windows are lost until they are re-fed.
    """

    def __init__(self, client, window_size, round_size=1024, timeout=30.0, connect_timeout=3.0):
        self.client = client
        self.connect_timeout = connect_timeout
        self.window_size = window_size
        self.round_size = round_size
        self.timeout = timeout
        self.job = secrets.token_bytes(16)
        self.dead: set[str] = set()
        workers = sorted(client.nthreads())
        if not workers:
            raise RuntimeError("the cluster has no workers")
        self.keepers = [self._start_keeper(address) for address in workers]
        self.sent: collections.Counter[bytes] = collections.Counter()
        self.names: dict[bytes, StreamId] = {}

    def windowed_means(self, pairs: Iterable[tuple[StreamId, Iterable[float]]]) -> Iterator[Result]:
        """(stream id, mean, standard error) after each (stream id, batch), in input order.

        Reads `pairs` one round at a time, so any iterable works, a generator
        included, and the caller may stop early.
        """
        for round_pairs in itertools.batched(pairs, self.round_size):
            yield from self._run_round(round_pairs)

    def refeed(self, stream_id: StreamId, samples: Iterable[float]) -> tuple[float, float]:
        """Starts the stream's window anew from `samples`, its latest ones."""
        self.sent.pop(stream_key(stream_id), None)
        [(_, mean, standard_error)] = self._run_round([(stream_id, samples)], restart=True)
        return mean, standard_error

    def _start_keeper(self, address):
        future = self.client.submit(
            WindowKeeper, self.job, self.window_size, workers=[address], actor=True, pure=False
        )
        return address, future.result(timeout=self.timeout)

    def _restart_keeper(self):
        """A keeper on the live worker that holds the fewest; never on a dead one."""
        live = set(self.client.nthreads()) - self.dead
        if not live:
            raise RuntimeError("no live worker is left to keep windows")
        held = collections.Counter(keeper[0] for keeper in self.keepers if keeper)
        return self._start_keeper(min(sorted(live), key=held.__getitem__))

    def _expected_length(self, key):
        sent = self.sent[key]
        return min(sent, self.window_size) if self.window_size else sent

    def _run_round(self, pairs, restart=False) -> list[Result]:
        # A dead worker's port refuses connections, which Dask retries until
        # its connect timeout (30 s by default): keep that short here.
        with dask.config.set({"distributed.comm.timeouts.connect": self.connect_timeout}):
            try:
                return self._route(pairs, restart)
            except (LostWindows, OSError) as error:
                # Keepers are lost with their worker, and all at once with
                # the scheduler; only a live scheduler lets them start again.
                if self._scheduler_answers():
                    raise
                raise SchedulerLost(self.client.scheduler.address, self.connect_timeout) from error

    def _scheduler_answers(self) -> bool:
        if self.client.status != "running":
            return False
        try:
            self.client.scheduler_info()
        except OSError:
            return False
        return True

    def _route(self, pairs, restart) -> list[Result]:
        self.keepers = [keeper or self._restart_keeper() for keeper in self.keepers]
        routed = collections.defaultdict(list)
        for position, (stream_id, batch) in enumerate(pairs):
            key = stream_key(stream_id)
            self.names.setdefault(key, stream_id)
            routed[owner(key, len(self.keepers))].append((position, key, array("d", batch)))
        calls = {slot: self._send(slot, updates, restart) for slot, updates in routed.items()}
        results: dict[int, Result] = {}
        lost: set[bytes] = set()
        for slot, call in calls.items():
            answers = self._answers(slot, call)
            if answers is None:
                lost |= {key for key in self.sent if owner(key, len(self.keepers)) == slot}
                lost |= {key for _, key, _ in routed[slot]}
                continue
            for (position, key, samples), (mean, error, length) in zip(routed[slot], answers):
                self.sent[key] += len(samples)
                if length < self._expected_length(key):
                    lost.add(key)
                results[position] = (pairs[position][0], mean, error)
        if lost:
            for key in lost:
                self.sent.pop(key, None)
            applied = [
                result for _, result in sorted(results.items()) if stream_key(result[0]) not in lost
            ]
            raise LostWindows(sorted((self.names[key] for key in lost), key=stream_key), applied)
        return [results[position] for position in range(len(pairs))]

    def _send(self, slot, updates, restart):
        """Starts the slot's update; None when its keeper is known to be lost."""
        try:
            update = self.keepers[slot][1].update
        except RuntimeError:  # Dask has already seen the keeper's worker die
            self._lose(slot)
            return None
        return update(pickle.dumps([(key, samples) for _, key, samples in updates]), restart)

    def _answers(self, slot, call):
        """The slot's answers, or None when its worker is gone with its keeper."""
        if call is None:
            return None
        try:
            return pickle.loads(call.result(timeout=self.timeout))
        except OSError:
            self._lose(slot)
            return None

    def _lose(self, slot):
        self.dead.add(self.keepers[slot][0])
        self.keepers[slot] = None

    def close(self):
        """Gives back the windows' storage on every worker that is still there."""
        for keeper in self.keepers:
            if keeper is not None:
                # Its worker died: seen by Dask already (RuntimeError) or not yet.
                with contextlib.suppress(OSError, RuntimeError):
                    keeper[1].close().result(timeout=self.timeout)
        self.keepers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def local_cluster(workers=2):
    """Worker processes on loopback, one thread each; every port is a free one."""
    return distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
    )


def sensor_feed(streams=120, batches=10_000, batch_length=5, seed=7):
    """(stream id, batch) pairs from a generator, as a live feed gives them.

    Every third id is bytes, to show that it names the same window as its str.
    """
    rng = random.Random(seed)
    ids = [f"sensor-{index}" for index in range(streams)]
    for index in range(0, streams, 3):
        ids[index] = ids[index].encode()
    for _ in range(batches):
        stream_id = ids[rng.randrange(streams)]
        yield stream_id, [20.0 + rng.gauss(0.0, 0.5) for _ in range(batch_length)]


def crash(pid):
    """SIGKILLs the process, as a crash would; runs on the worker's machine."""
    os.kill(pid, signal.SIGKILL)


def kill_worker(client, address):
    """Kills a worker on its own machine, through Dask: a pid that a worker
    reports names a process there, not here. Its nanny kills it; a worker
    without a nanny kills itself."""
    pid = client.run(os.getpid, workers=[address])[address]
    if address not in client.run(crash, pid, workers=[address], nanny=True):
        client.run(crash, pid, workers=[address], wait=False)
    return address


def kill_one_worker(client):
    return kill_worker(client, sorted(client.scheduler_info()["workers"])[0])


def run(router, feed, window_size, kill_after=None, kill=lambda: None, latest=None):
    """The latest (mean, error) of each stream, re-feeding lost windows.

    The source keeps each stream's last `window_size` samples, to re-feed a
    window that a worker lost. The results go into `latest` as they come, so
    that a caller keeps those delivered before an error.
    """
    tails = collections.defaultdict(lambda: collections.deque(maxlen=window_size or None))
    latest = {} if latest is None else latest

    def recorded(pairs):
        for stream_id, batch in pairs:
            tails[stream_key(stream_id)].extend(batch)
            yield stream_id, batch

    source = recorded(feed)
    updates = 0
    while True:
        try:
            for stream_id, mean, error in router.windowed_means(source):
                latest[stream_key(stream_id)] = (mean, error)
                updates += 1
                if updates == kill_after:
                    print(f"killed the worker at {kill()}")
            return latest
        except LostWindows as lost:
            print(f"lost the windows of {len(lost.stream_ids)} streams; re-feeding them")
            latest.update((stream_key(s), (m, e)) for s, m, e in lost.results)
            for stream_id in lost.stream_ids:
                latest[stream_key(stream_id)] = router.refeed(
                    stream_id, tails[stream_key(stream_id)]
                )


def one_process(feed, window_size):
    """The same job in this process: a deque per stream, the module's average."""
    windows = collections.defaultdict(lambda: collections.deque(maxlen=window_size or None))
    latest = {}
    for stream_id, batch in feed:
        window = windows[stream_key(stream_id)]
        window.extend(batch)
        result = core.average(list(window))
        latest[stream_key(stream_id)] = (result.mean, result.standard_error)
    return latest


def connect(cluster, timeout):
    """A client of the cluster, or SchedulerLost when its scheduler does not
    answer within `timeout` seconds (Dask's own default is 30)."""
    try:
        return distributed.Client(cluster, timeout=timeout)
    except OSError as error:
        raise SchedulerLost(getattr(cluster, "scheduler_address", cluster), timeout) from error


def log_dask_to(path):
    """Sends the records of Dask's loggers to the file, not the terminal. Dask
    gives each logger it configures a terminal handler of its own."""
    handler = logging.FileHandler(path)
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))
    for name in ["distributed", *logging.root.manager.loggerDict]:
        logger = logging.getLogger(name)
        if name.split(".")[0] in ("distributed", "tornado", "bokeh") and logger.handlers:
            for old in list(logger.handlers):
                logger.removeHandler(old)
            logger.addHandler(handler)
            logger.propagate = False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="a running scheduler's address, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=2, help="local workers (default 2)")
    parser.add_argument("--window-size", type=int, default=64)
    parser.add_argument("--batches", type=int, default=10_000, help="batches fed (default 10000)")
    parser.add_argument("--kill-after", type=int, help="SIGKILL one worker after this many updates")
    parser.add_argument("--dask-log", help="the file for Dask's own log (default: a new temp file)")
    parser.add_argument(
        "--connect-timeout", type=float, default=3.0, help="seconds to wait for the scheduler"
    )
    args = parser.parse_args(argv)
    sys.stdout.reconfigure(line_buffering=True)
    log = args.dask_log or tempfile.mkstemp(prefix="dask_windows-", suffix=".log")[1]
    log_dask_to(log)
    print(f"Dask's own log: {log}")
    latest = {}
    try:
        with contextlib.ExitStack() as stack:
            cluster = args.scheduler or stack.enter_context(local_cluster(args.workers))
            client = stack.enter_context(connect(cluster, args.connect_timeout))
            router = stack.enter_context(
                WindowRouter(client, args.window_size, connect_timeout=args.connect_timeout)
            )
            print(f"{len(router.keepers)} window keepers on {client.scheduler.address}")
            run(
                router,
                sensor_feed(batches=args.batches),
                args.window_size,
                args.kill_after,
                lambda: kill_one_worker(client),
                latest,
            )
    except SchedulerLost as lost:
        delivered = f"; results of {len(latest)} streams were delivered before it" if latest else ""
        print(f"dask_windows: {lost}{delivered}", file=sys.stderr)
        return 3
    expected = one_process(sensor_feed(batches=args.batches), args.window_size)
    same = sum(latest[key] == expected[key] for key in expected)
    print(f"{same} of {len(expected)} streams bit-identical to one process")
    return 0 if same == len(expected) == len(latest) else 1


if __name__ == "__main__":
    sys.exit(main())
