"""Scale-out: the windowed job routed to Dask workers, against one process.

Updates per second, and CPU seconds per update of the whole process tree (this
process, which routes, and the workers, which update), for windows of several
sizes, with one and two local workers. One process runs the same job with the
module directly: fifo_window_buffer, then average, per update.
"""

import random
import time

import _sondrel_core as core
import dask_windows
import distributed
import names as n
import psutil

import sondrel_core.dask

STREAMS = 64
BATCH = 5


def feed(updates, seed=11):
    rng = random.Random(seed)
    ids = [f"stream-{index}" for index in range(STREAMS)]
    return [
        (ids[i % STREAMS], [rng.uniform(0.5, 2.0) for _ in range(BATCH)]) for i in range(updates)
    ]


def cpu_seconds(processes):
    total = 0.0
    for process in processes:
        times = process.cpu_times()
        total += times.user + times.system
    return total


def timed(job, updates, processes):
    """(updates per second, CPU seconds per update, routing CPU seconds per update)."""
    me = psutil.Process()
    cpu_before, mine_before = cpu_seconds(processes), cpu_seconds([me])
    start = time.perf_counter()
    job()
    seconds = time.perf_counter() - start
    cpu, mine = cpu_seconds(processes) - cpu_before, cpu_seconds([me]) - mine_before
    return {
        "updates_per_second": updates / seconds,
        "cpu_per_update": cpu / updates,
        "routing_cpu_per_update": mine / updates,
    }


def one_process(pairs, window):
    def job():
        for stream_id, batch in pairs:
            core.average(core.fifo_window_buffer(batch, window, stream_id))

    for stream_id, batch in pairs[:STREAMS]:
        core.fifo_window_buffer(batch * (window // BATCH + 1), window, stream_id)
    result = timed(job, len(pairs), [psutil.Process()])
    core.reset_all_fifos()
    return result


def on_dask(client, pairs, window):
    with sondrel_core.dask.WindowRouter(client, window) as router:
        # Full windows first, and each worker's module warm.
        warm = [(s, b * (window // BATCH + 1)) for s, b in pairs[:STREAMS]]
        for _ in router.windowed_means(warm):
            pass
        tree = [psutil.Process(), *psutil.Process().children(recursive=True)]

        def job():
            for _ in router.windowed_means(pairs):
                pass

        return timed(job, len(pairs), tree)


def updates_for(window, quick):
    if quick:
        return 200
    return 40_000 if window <= 8 else 12_000 if window <= 512 else 3_000


def where_it_pays(rows):
    """From which window two workers outrun one process (None: at no window
    measured), and the most CPU per update the routing process spent, which
    bounds what scaling out can gain; nothing when one worker was measured."""
    if n.DASK_TWO_WORKERS not in rows[0]["results"]:
        return {}
    wins = [
        row["window"]
        for row in rows
        if row["results"][n.DASK_TWO_WORKERS]["updates_per_second"]
        > row["results"][n.ONE_PROCESS]["updates_per_second"]
    ]
    return {
        "two_workers_outrun_from": min(wins) if wins else None,
        "routing_cpu_per_update": max(
            row["results"][n.DASK_TWO_WORKERS]["routing_cpu_per_update"] for row in rows
        ),
    }


def scale_out(build_dir, quick):
    windows = [8] if quick else [8, 512, 4096]
    rows = {
        window: {n.ONE_PROCESS: one_process(feed(updates_for(window, quick)), window)}
        for window in windows
    }
    for workers, key in [(1, n.DASK_ONE_WORKER)] + ([] if quick else [(2, n.DASK_TWO_WORKERS)]):
        with dask_windows.local_cluster(workers) as cluster, distributed.Client(cluster) as client:
            for window in windows:
                rows[window][key] = on_dask(client, feed(updates_for(window, quick)), window)
    rows = [{"window": window, "results": results} for window, results in rows.items()]
    return {"streams": STREAMS, "batch": BATCH, "rows": rows, **where_it_pays(rows)}
