"""The one sampler of every part: the calls compared take turns, round after round, in a rotating
order, so that drift and other load on the machine hit them alike. Also sizes and their labels,
calls whose input is placed against their result, and a thread runner."""

from __future__ import annotations

import ctypes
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
Sampler = Callable[[int], float]  # seconds per call over that many calls, as sample() gives


def interleaved(calls: dict[str, Call | Sampler], repeats: int, target: float = 0.004) -> dict[str, float]:
    """Median seconds per call of each entry, a call with its arguments or a sampler of its own
    (a Placed call), over repeats rounds of the sampler; each sample makes as many calls as take
    about target seconds."""
    samplers = {
        name: entry if callable(entry) else (lambda n, fn=entry[0], args=entry[1]: sample(fn, args, n))
        for name, entry in calls.items()
    }
    numbers = {
        name: max(1, int(target / max(min(timed(1) for _ in range(2)), 1e-7)))
        for name, timed in samplers.items()
    }
    samples = {name: (lambda timed=timed, n=numbers[name]: timed(n)) for name, timed in samplers.items()}
    return {name: statistics.median(t) for name, t in alternate(samples, repeats).items()}


# ---- an input placed against its result ----------------------------------------------------------

BLOCK, LINE, PAGE = 16, 64, 4096
# Where the input starts against the result, in bytes before the result's start, modulo a line:
# the four places of a 16-byte Block in a 64-byte cache line.
PLACEMENTS = tuple(range(0, LINE, BLOCK))
# Modulo a page the input starts half a page and the placement before the result. A copy whose
# destination starts a few bytes past its source modulo 4 KiB runs many times slower (a load
# seems to depend on a store to the same low twelve address bits: "4 KiB aliasing"; glibc's
# memcpy of 64 KiB, 18 times, with the destination 16 bytes past): half a page keeps every
# placement clear of that, for the call and the copy alike.
APART = PAGE // 2

BYTES_DATA = bytes.__basicsize__ - 1  # a bytes object's data follows its header, at id() + this


def address(buffer: bytes | bytearray | memoryview) -> int:
    """Where buffer's bytes start: after the header of a bytes object, whose address id() gives
    in CPython; for a writable buffer (a bytearray, a memoryview of one), as ctypes finds it."""
    if type(buffer) is bytes:
        return id(buffer) + BYTES_DATA
    return ctypes.addressof(ctypes.c_char.from_buffer(buffer))


_probe = bytes(range(48))
if ctypes.string_at(address(_probe), len(_probe)) != _probe:
    raise ImportError("this interpreter does not keep a bytes object's data after its header")


class Staging:
    """An input copied into a buffer a page longer than itself, at the offset a call asks for."""

    def __init__(self, source: bytes) -> None:
        self.source = source
        self.buffer = bytearray(len(source) + PAGE)
        self.base = address(self.buffer)
        self.buffer[: len(source)] = source
        self.offset = 0

    def at(self, start: int | None = None) -> memoryview:
        """The input, starting at an address equal to start modulo a page (or where it is)."""
        offset = self.offset if start is None else (start - self.base) % PAGE
        if offset != self.offset:
            self.buffer[offset : offset + len(self.source)] = self.source
            self.offset = offset
        return memoryview(self.buffer)[offset : offset + len(self.source)]


class Placed:
    """A sampler of fn(input, *args) with the input starting placement bytes before the result
    modulo a line (and APART more modulo a page): fn(input, into) for a call that writes into a
    buffer, or fn(input, *args) for one that returns a new buffer (bytes, a bytearray). Where a
    new result lands is the allocator's choice, but a call that allocates one result of one size,
    freed before the next call, gets the block that the call before it freed: each sample makes
    one call untimed, reads where its result started, stages the input to match, and then times
    its calls. One call after them checks that their results landed there too; held and checked
    count the samples in which that was so."""

    def __init__(self, fn: Callable, staging: Staging, *args, placement: int, into=None) -> None:
        self.fn, self.staging, self.into = fn, staging, into
        self.args = args if into is None else (into, *args)
        self.apart = APART + placement
        self.held = self.checked = 0

    def __call__(self, number: int) -> float:
        fn, args = self.fn, self.args
        if self.into is not None:
            data = self.staging.at(address(self.into) - self.apart)
        else:
            data = self.staging.at(address(fn(self.staging.at(), *args)) - self.apart)
        start = time.perf_counter()
        for _ in range(number):
            fn(data, *args)
        seconds = (time.perf_counter() - start) / number
        if self.into is None:
            self.checked += 1
            self.held += (address(fn(data, *args)) - address(data)) % PAGE == self.apart
        return seconds


def placed(calls: dict[str, Callable[..., Placed]], repeats: int) -> dict:
    """Each call, a Placed but for its placement (a partial), at every placement, all interleaved:
    {placement: {name: median seconds}} in "at", the mean over the placements in "times", and in
    "held" how many samples kept their placement, of how many."""
    entries = {(p, name): call(placement=p) for p in PLACEMENTS for name, call in calls.items()}
    medians = interleaved({f"{name} at +{p}": entry for (p, name), entry in entries.items()}, repeats)
    at = {p: {name: medians[f"{name} at +{p}"] for name in calls} for p in PLACEMENTS}
    return {
        "at": at,
        "times": {name: statistics.mean(at[p][name] for p in PLACEMENTS) for name in calls},
        "held": (sum(e.held for e in entries.values()), sum(e.checked for e in entries.values())),
    }


def ratios(at: dict[int, dict[str, float]], name: str, base: str) -> dict:
    """name's median over base's at each placement, and their mean, which a goal judges."""
    each = {p: at[p][name] / at[p][base] for p in PLACEMENTS}
    return {"ratio_at": each, "ratio": statistics.mean(each.values())}


def at_each(ratio_at: dict[int, float]) -> str:
    """Ratios at each placement as the bench prints them: `+0 1.162 +16 1.252 ...`."""
    return " ".join(f"+{p} {r:.3f}" for p, r in ratio_at.items())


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
