"""Windows live in one process: on Dask distributed, route each stream to its worker.

    .venv/bin/python examples/dask_windows.py                           # 2 local workers
    .venv/bin/python examples/dask_windows.py --scheduler tcp://HOST:8786   # a running cluster

sondrel_core.dask.WindowRouter sends each stream to the one actor per worker
that keeps its window. This example feeds it a live sensor feed, can kill a
worker midway, re-feeds the windows that were lost with it (LostWindows: the
caller re-feeds each its last window_size samples with refeed()), and checks
every stream's result against one process's. A scheduler that stops answering
is another matter: the round raises SchedulerLost, since no keeper can be
started again without it.

Exit codes: 0 when every stream's result equals one process's, 1 when one
differs, 2 for wrong arguments, 3 when the scheduler cannot be reached or is
lost. Dask's own log records (a killed worker's expected errors among them)
go to a file, named at the start, not to the terminal.
"""

import argparse
import collections
import contextlib
import logging
import os
import random
import signal
import sys
import tempfile

import _sondrel_core as core
import distributed

from sondrel_core.dask import LostWindows, SchedulerLost, WindowRouter, connect, stream_key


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
