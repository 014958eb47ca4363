"""FIFO window updates against the binding floor and collections.deque.

    .venv/bin/python bench/bench_fifo.py
"""

import collections
import random
import time

import floor
from timing import compare

import _sondrel_core as core


def steady_update(window, batch_len, fifo_id="bench"):
    batch = [random.random() for _ in range(batch_len)]
    core.reset_fifo(fifo_id)
    core.fifo_window_buffer([0.5] * (window + batch_len), window, fifo_id)
    return lambda: core.fifo_window_buffer(batch, window, fifo_id), batch


def deque_update(window, batch):
    ring = collections.deque([0.5] * window, maxlen=window)

    def update():
        ring.extend(batch)
        return list(ring)

    return update


def update_vs_floor(binding_floor, window=1024, batch_len=32, number=2000):
    ours, batch = steady_update(window, batch_len)
    floor_call = lambda: binding_floor.fifo_window_buffer(batch, window, "bench")  # noqa: E731
    t_ours, t_floor, to_floor = compare(ours, floor_call, number)
    _, t_deque, to_deque = compare(ours, deque_update(window, batch), number)
    return {"window": window, "batch": batch_len, "ours_us": t_ours * 1e6,
            "floor_us": t_floor * 1e6, "deque_us": t_deque * 1e6,
            "vs_floor": to_floor, "vs_deque": to_deque}


def cost_over_live_windows(counts=(1, 10, 100, 1_000, 10_000, 100_000), window=1024,
                           batch_len=32, updates=20_000, rounds=5):
    """Seconds per update, round-robin over `count` filled windows."""
    batch = [random.random() for _ in range(batch_len)]
    fill = [0.5] * (window + batch_len)
    results = {}
    for count in counts:
        core.reset_all_fifos()
        ids = [f"window-{i}" for i in range(count)]
        for fifo_id in ids:
            core.fifo_window_buffer(fill, window, fifo_id)
        order = [ids[i % count] for i in range(updates)]
        random.Random(count).shuffle(order)
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            for fifo_id in order:
                core.fifo_window_buffer(batch, window, fifo_id)
            times.append((time.perf_counter() - start) / updates)
        results[count] = sorted(times)[rounds // 2]
    core.reset_all_fifos()
    return results


def main():
    binding_floor = floor.load()
    row = update_vs_floor(binding_floor)
    print(f"update of a {row['window']}-sample window, batch {row['batch']}:")
    print(f"  ours {row['ours_us']:.2f} us, floor {row['floor_us']:.2f} us, "
          f"deque+list {row['deque_us']:.2f} us")
    print(f"  ours / floor = {row['vs_floor']:.3f}   ours / deque+list = {row['vs_deque']:.3f}")
    per_update = cost_over_live_windows()
    fastest = min(per_update.values())
    print("cost per update over live windows (us, ratio to the fastest):")
    for count, seconds in per_update.items():
        print(f"  {count:>7,} windows: {seconds * 1e6:7.2f}  {seconds / fastest:.3f}")
    print(f"  max / min = {max(per_update.values()) / fastest:.3f}")


if __name__ == "__main__":
    main()
