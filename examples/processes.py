"""Windows live in one process: route each stream id to one worker process.

    .venv/bin/python examples/processes.py

Each worker owns the stream ids that hash to it, by a hash that is the same in
every process and every run (crc32 of the id's bytes; Python's own hash() of a
str is salted per process). So every batch of a stream reaches the one process
that holds its window, in the order it was sent.
"""

import multiprocessing
import zlib

import _sondrel_core as core

WORKERS = 2
WINDOW_SIZE = 8


def owner(stream_id: str) -> int:
    return zlib.crc32(stream_id.encode()) % WORKERS


def worker(inbox, outbox):
    for stream_id, batch in iter(inbox.get, None):
        result = core.average(core.fifo_window_buffer(batch, WINDOW_SIZE, stream_id))
        outbox.put((stream_id, result.mean, result.standard_error))


def windowed_means(batches):
    """{stream id: [(mean, standard error) after each of its batches]}."""
    # spawn starts each worker with an empty table; fork would copy this one's.
    context = multiprocessing.get_context("spawn")
    inboxes = [context.Queue() for _ in range(WORKERS)]
    outbox = context.Queue()
    workers = [context.Process(target=worker, args=(inbox, outbox)) for inbox in inboxes]
    for process in workers:
        process.start()
    for stream_id, batch in batches:
        inboxes[owner(stream_id)].put((stream_id, batch))
    results = {stream_id: [] for stream_id, _ in batches}
    for _ in batches:
        stream_id, mean, standard_error = outbox.get(timeout=60)
        results[stream_id].append((mean, standard_error))
    for inbox in inboxes:
        inbox.put(None)
    for process in workers:
        process.join()
    return results


if __name__ == "__main__":
    streams = [f"sensor-{index}" for index in range(5)]
    batches = [(streams[t % 5], [20.0 + t % 7, 20.5 + t % 3]) for t in range(40)]
    for stream_id, means in windowed_means(batches).items():
        mean, standard_error = means[-1]
        print(f"{stream_id} (worker {owner(stream_id)}): {mean:.4f} +- {standard_error:.4f}")
