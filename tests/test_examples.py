"""The examples give what plain Python loops give for the same input."""

import collections
import pathlib
import sys

from reference import bits, plain_average

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import processes


def test_streams_routed_to_worker_processes_keep_their_own_windows():
    streams = [f"stream-{index}" for index in range(6)]
    assert {processes.owner(stream) for stream in streams} == set(range(processes.WORKERS))
    batches = [(streams[t % 6], [t * 0.1, 1.0 / (t + 1)]) for t in range(60)]

    windows = collections.defaultdict(lambda: collections.deque(maxlen=processes.WINDOW_SIZE))
    expected = collections.defaultdict(list)
    for stream, batch in batches:
        windows[stream].extend(batch)
        expected[stream].append(plain_average(list(windows[stream]), "arithmetic", None))

    routed = processes.windowed_means(batches)
    assert {
        stream: [tuple(map(bits, result)) for result in results]
        for stream, results in routed.items()
    } == {
        stream: [tuple(map(bits, result)) for result in results]
        for stream, results in expected.items()
    }
