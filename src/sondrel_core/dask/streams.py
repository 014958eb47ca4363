"""Live streams routed to the Dask workers that keep their windows.

WindowRouter sends each live stream to one actor per worker, which keeps the
windows of the streams routed to it. A stream goes to the actor
`crc32(id) % actors`: crc32 is the same in every process and every run
(Python's hash() of a str or bytes is salted per process), and a str id is
hashed as its UTF-8 bytes, so 'a' and b'a' name one window, as in the module.
Updates travel in rounds: each actor gets one packed message per round, since
a message costs far more than the update it carries. Each answer carries the
window's length; a window shorter than the samples its stream was sent (up to
the window size) was lost with its worker, and the round raises LostWindows.
A scheduler that stops answering raises SchedulerLost.
"""

import collections
import contextlib
import itertools
import pickle
import secrets
import time
import zlib
from array import array
from collections.abc import Iterable, Iterator
from typing import Any

import _sondrel_core as core
import dask
import distributed

__all__ = ["LostWindows", "SchedulerLost", "WindowKeeper", "WindowRouter", "connect"]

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

    def __init__(
        self,
        client: distributed.Client,
        window_size: int,
        round_size: int = 1024,
        timeout: float = 30.0,
        connect_timeout: float = 3.0,
    ) -> None:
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
        self.keepers: list[Any] = [  # (address, actor), or None for a lost one
            self._start_keeper(address) for address in workers
        ]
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

    def _start_keeper(self, address: str) -> tuple[str, Any]:
        future = self.client.submit(
            WindowKeeper, self.job, self.window_size, workers=[address], actor=True, pure=False
        )
        return address, future.result(timeout=self.timeout)

    def _restart_keeper(self) -> tuple[str, Any]:
        """A keeper on the live worker that holds the fewest; never on a dead one."""
        live = set(self.client.nthreads()) - self.dead
        if not live:
            raise RuntimeError("no live worker is left to keep windows")
        held = collections.Counter(keeper[0] for keeper in self.keepers if keeper)
        return self._start_keeper(min(sorted(live), key=held.__getitem__))

    def _expected_length(self, key: bytes) -> int:
        sent = self.sent[key]
        return min(sent, self.window_size) if self.window_size else sent

    def _run_round(self, pairs: Any, restart: bool = False) -> list[Result]:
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

    def _route(self, pairs: Any, restart: bool) -> list[Result]:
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

    def _send(self, slot: int, updates: list[Any], restart: bool) -> Any:
        """Starts the slot's update; None when its keeper is known to be lost."""
        try:
            update = self.keepers[slot][1].update
        except RuntimeError:  # Dask has already seen the keeper's worker die
            self._lose(slot)
            return None
        return update(pickle.dumps([(key, samples) for _, key, samples in updates]), restart)

    def _answers(self, slot: int, call: Any) -> Any:
        """The slot's answers, or None when its worker is gone with its keeper.

        A worker whose scheduler has gone may neither answer nor refuse until
        it closes: the wait asks after the scheduler every connect timeout,
        so that a lost scheduler is told within that, not within `timeout`.
        """
        if call is None:
            return None
        deadline = time.monotonic() + self.timeout
        while True:
            wait = min(self.connect_timeout, deadline - time.monotonic())
            try:
                return pickle.loads(call.result(timeout=max(wait, 0.0)))
            except TimeoutError as error:
                if time.monotonic() < deadline and self._scheduler_answers():
                    continue
                if time.monotonic() < deadline:
                    address = self.client.scheduler.address
                    raise SchedulerLost(address, self.connect_timeout) from error
                self._lose(slot)
                return None
            except OSError:
                self._lose(slot)
                return None

    def _lose(self, slot: int) -> None:
        self.dead.add(self.keepers[slot][0])
        self.keepers[slot] = None

    def close(self) -> None:
        """Gives back the windows' storage on every worker that is still there."""
        for keeper in self.keepers:
            if keeper is not None:
                # Its worker died: seen by Dask already (RuntimeError) or not yet.
                with contextlib.suppress(OSError, RuntimeError):
                    keeper[1].close().result(timeout=self.timeout)
        self.keepers = []

    def __enter__(self) -> "WindowRouter":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def connect(cluster: Any, timeout: float) -> distributed.Client:
    """A client of the cluster, or SchedulerLost when its scheduler does not
    answer within `timeout` seconds (Dask's own default is 30)."""
    try:
        return distributed.Client(cluster, timeout=timeout)
    except OSError as error:
        raise SchedulerLost(getattr(cluster, "scheduler_address", cluster), timeout) from error
