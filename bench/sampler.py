"""The one sampler of every part: the calls compared take turns, round after round, in a rotating
order, so that drift and other load on the machine hit them alike. Also sizes and their labels,
and a thread runner."""

from __future__ import annotations

import statistics
import threading
import time
from collections.abc import Callable

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30


def label(size: int) -> str:
    return f"{size >> 20} MiB" if size >= MIB else f"{size >> 10} KiB" if size >= KIB else f"{size} B"


def alternate[T](
    samples: dict[str, Callable[[], T]], rounds: int, warm_up: bool = False, before=None
) -> dict[str, list[T]]:
    """Each sample once a round, the order rotating; before() runs untimed ahead of each. With
    warm_up, a first round more goes uncounted."""
    names = list(samples)
    taken: dict[str, list[T]] = {name: [] for name in names}
    for r in range(rounds + warm_up):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            if before:
                before()
            figure = samples[name]()
            if r or not warm_up:
                taken[name].append(figure)
    return taken


def sample(fn, args, number: int) -> float:
    """Seconds per call over number calls."""
    start = time.perf_counter()
    for _ in range(number):
        fn(*args)
    return (time.perf_counter() - start) / number


Call = tuple[Callable, tuple]


def interleaved(calls: dict[str, Call], repeats: int, target: float = 0.004) -> dict[str, float]:
    """Median seconds per call of each entry, over repeats rounds of the sampler; each sample makes
    as many calls as take about target seconds."""
    numbers = {
        name: max(1, int(target / max(min(sample(fn, args, 1) for _ in range(2)), 1e-7)))
        for name, (fn, args) in calls.items()
    }
    samples = {
        name: (lambda fn=fn, args=args, n=numbers[name]: sample(fn, args, n))
        for name, (fn, args) in calls.items()
    }
    return {name: statistics.median(t) for name, t in alternate(samples, repeats).items()}


def run_threads(work: Callable[[int], None], threads: int) -> float:
    """Seconds from a common start until every thread has run work(thread index)."""
    barrier = threading.Barrier(threads + 1)

    def run(t: int) -> None:
        barrier.wait()
        work(t)

    pool = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for thread in pool:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in pool:
        thread.join()
    return time.perf_counter() - start
