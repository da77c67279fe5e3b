"""Columns of records through Cipher: 1,000,000 records of 1 to 199 bytes in a pyarrow binary
array, encrypt_array and decrypt_array (each with pa.array of the result) beside one call a record
(the path a user has without them) and beside a copy of the column's buffers; two threads beside
one; and the peak memory of encrypt_array beside the size of its result. Needs pyarrow (the bench
group); without it the part says so and measures nothing.

Usage: python bench/columns.py [--repeats N]
"""

from __future__ import annotations

import argparse
import random
import statistics
import time

import zaq_bytes
from goals import GOALS
from sampler import MIB, alternate
from streams import resident_sizes

RECORDS = 1_000_000
PER_RECORD_GOAL = GOALS["array_per_record"]
COPY_GOAL = GOALS["array_copy"]
THREADS_GOAL = GOALS["array_two_threads"]


def column(pa, n: int):
    """n records of 1 to 199 random bytes as a binary array, built from its buffers."""
    import numpy as np

    rng = np.random.default_rng(7)
    lengths = rng.integers(1, 200, n, dtype=np.int32)
    offsets = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)]).astype(np.int32)
    data = rng.integers(0, 256, int(offsets[-1]), dtype=np.uint8)
    return pa.Array.from_buffers(pa.binary(), n, [None, pa.py_buffer(offsets), pa.py_buffer(data)])


def timed(fn):
    """A sample for the sampler: seconds of one call of fn."""

    def run():
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    return run


def peak_above_start(fn) -> tuple[int, object]:
    """Bytes of resident memory that fn's call took at its peak above the size before it (the
    kernel's peak is reset first where it can be), and fn's result."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
            refs.write("5")  # resets the peak resident size
    except OSError:
        pass
    before, _ = resident_sizes()
    result = fn()
    _, peak = resident_sizes()
    return peak - before, result


def measure(repeats: int) -> dict:
    try:
        import pyarrow as pa
    except ImportError:
        print("columns: pyarrow is not installed; nothing measured")
        return {}
    cipher = zaq_bytes.Cipher(random.Random(8).randbytes(16))
    plain = column(pa, RECORDS)
    encrypted = pa.array(cipher.encrypt_array(plain))
    rounds = max(3, repeats // 7)  # the per-record path takes seconds a round
    figures: dict = {"records": RECORDS, "bytes": plain.buffers()[2].size}
    for op, given, one in (("encrypt", plain, cipher.encrypt), ("decrypt", encrypted, cipher.decrypt)):
        array_call = getattr(cipher, f"{op}_array")
        samples = {
            "array": timed(lambda call=array_call, given=given: pa.array(call(given))),
            "per_record": timed(
                lambda one=one, given=given: pa.array([one(v) for v in given.to_pylist()], pa.binary())
            ),
            "copy": timed(lambda given=given: [bytearray(b) for b in given.buffers() if b is not None]),
        }
        medians = {name: statistics.median(t) for name, t in alternate(samples, rounds, warm_up=True).items()}
        figures[op] = medians
        speed_up, to_copy = medians["per_record"] / medians["array"], medians["array"] / medians["copy"]
        print(
            f"{op}_array of {RECORDS:,} records: {medians['array'] * 1e3:.0f} ms, one call a record "
            f"{medians['per_record'] * 1e3:.0f} ms ({PER_RECORD_GOAL.judged(speed_up, 1)}), a copy of "
            f"the buffers {medians['copy'] * 1e3:.0f} ms ({COPY_GOAL.judged(to_copy, 2)})",
            flush=True,
        )
    threads = {n: timed(lambda n=n: cipher.encrypt_array(plain, threads=n)) for n in (1, 2)}
    medians = {n: statistics.median(t) for n, t in alternate(threads, repeats, warm_up=True).items()}
    figures["threads"] = medians
    print(
        f"encrypt_array, threads=2: {medians[2] * 1e3:.0f} ms, one thread {medians[1] * 1e3:.0f} ms "
        f"({THREADS_GOAL.judged(medians[1] / medians[2], 2)})",
        flush=True,
    )
    del encrypted
    peak, result = peak_above_start(lambda: cipher.encrypt_array(plain))
    result_size = sum(b.size for b in pa.array(result).buffers() if b is not None)
    figures["memory"] = {"peak": peak, "result": result_size}
    print(
        f"encrypt_array peak memory: {peak / MIB:.1f} MiB above the start, for a result of "
        f"{result_size / MIB:.1f} MiB (scratch {(peak - result_size) / MIB:.1f} MiB)",
        flush=True,
    )
    return figures


def missed(figures: dict) -> dict[str, str]:
    found = {}
    for op in ("encrypt", "decrypt"):
        if op not in figures:
            continue
        m = figures[op]
        speed_up, to_copy = m["per_record"] / m["array"], m["array"] / m["copy"]
        if not PER_RECORD_GOAL.met(speed_up):
            found[f"{op}_array beside one call a record"] = PER_RECORD_GOAL.judged(speed_up, 1)
        if not COPY_GOAL.met(to_copy):
            found[f"{op}_array beside a copy of the buffers"] = COPY_GOAL.judged(to_copy, 2)
    if "threads" in figures:
        two = figures["threads"][1] / figures["threads"][2]
        if not THREADS_GOAL.met(two):
            found["encrypt_array, two threads"] = THREADS_GOAL.judged(two, 2)
    return found


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    figures = measure(parser.parse_args().repeats)
    print(
        "\n".join(f"SHORT: {goal}: {figure}" for goal, figure in missed(figures).items()) or "all goals met"
    )
