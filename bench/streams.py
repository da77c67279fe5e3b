"""Streams: Encryptor/Decryptor.update_into of 1 MiB into a reused buffer beside
`memoryview(out)[:n] = chunk`, the chunk at four placements against the buffer; and the peak
memory of a 1 GiB stream through update, measured in a fresh process (this file run as a script)."""

from __future__ import annotations

import json
import random
import subprocess
import sys
import time
from functools import partial

import zaq_bytes
from goals import GOALS
from sampler import KIB, MIB, Placed, Staging, at_each, label, placed, ratios

CHUNK = 1 * MIB
STREAM_TOTAL = 1 << 30
UPDATE_INTO_GOAL, STREAM_GOAL = GOALS["update_into"], GOALS["stream_rss"]


def update_into_loop(context, chunk: bytes, out: bytearray, count: int) -> None:
    for _ in range(count):
        context.update_into(chunk, out)


def copy_into(data, out: memoryview) -> None:
    """A copy of data into the start of out, where an _into call writes: one memcpy through a
    memoryview, where a bytearray's slice assignment would first copy data into a bytearray."""
    out[: len(data)] = data


def measure_update_into(repeats: int) -> list[dict]:
    """update_into of CHUNK bytes into a reused buffer, beside copying the chunk into a buffer,
    each with the chunk at every placement against the buffer it writes into."""
    rng = random.Random(4)
    key = rng.randbytes(16)
    staging = Staging(rng.randbytes(CHUNK))
    rows = []
    for kind in (zaq_bytes.Encryptor, zaq_bytes.Decryptor):
        calls = {
            "update_into": partial(Placed, kind(key).update_into, staging, into=bytearray(CHUNK)),
            "copy": partial(Placed, copy_into, staging, into=memoryview(bytearray(CHUNK))),
        }
        found = placed(calls, repeats)
        rows.append(
            {"kind": kind.__name__, "times": found["times"]} | ratios(found["at"], "update_into", "copy")
        )
        t = found["times"]
        print(
            f"{kind.__name__}.update_into {label(CHUNK)}: {t['update_into'] * 1e6:.1f} us  "
            f"copy {t['copy'] * 1e6:.1f} us  ratio at {at_each(rows[-1]['ratio_at'])}, "
            f"mean {UPDATE_INTO_GOAL.judged(rows[-1]['ratio'], 3)}",
            flush=True,
        )
    return rows


def resident_sizes() -> tuple[int, int]:
    """The resident size of this process now and at its peak, in bytes. Linux gives both for this
    process image alone; getrusage's peak elsewhere may include the parent's from before exec."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        return int(fields["VmRSS"].split()[0]) * KIB, int(fields["VmHWM"].split()[0]) * KIB
    except (OSError, KeyError):
        import resource  # not on Windows, where the bench does not run but its report is tested

        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * (1 if sys.platform == "darwin" else KIB)
        return peak, peak


def stream_child(total: int) -> None:
    """Run in a fresh process: a stream of total bytes encrypted and decrypted through update in
    CHUNK pieces; prints the peak resident size above the size at the start and the time, as
    JSON. Anything the process held at a peak before the start counts against the stream."""
    rng = random.Random(6)
    key = rng.randbytes(16)
    chunk = rng.randbytes(CHUNK)
    # Each chunk comes back from the Decryptor one Block late: the Decryptor holds the last one.
    first, steady = chunk[:-16], chunk[-16:] + chunk[:-16]
    start_size, _ = resident_sizes()
    encryptor, decryptor = zaq_bytes.Encryptor(key), zaq_bytes.Decryptor(key)
    start = time.perf_counter()
    for i in range(total // CHUNK):
        if decryptor.update(encryptor.update(chunk)) != (steady if i else first):
            raise SystemExit("stream round trip lost bytes")
    if decryptor.update(encryptor.finalize()) + decryptor.finalize() != chunk[-16:]:
        raise SystemExit("stream round trip lost its end")
    seconds = time.perf_counter() - start
    _, peak = resident_sizes()
    print(json.dumps({"total": total, "above_start": peak - start_size, "seconds": seconds}))


def measure_stream() -> dict:
    child = subprocess.run(
        [sys.executable, __file__, str(STREAM_TOTAL)], capture_output=True, text=True, check=True
    )
    result = json.loads(child.stdout)
    print(
        f"stream of {label(result['total'])} through update, encrypted and decrypted: peak RSS "
        f"above the start {STREAM_GOAL.judged(result['above_start'] / MIB, 1)}, "
        f"{2 * result['total'] / result['seconds'] / 1e9:.2f} GB/s",
        flush=True,
    )
    return result


def missed(results: dict) -> dict[str, str]:
    found = {}
    for r in results.get("update_into", []):
        if not UPDATE_INTO_GOAL.met(r["ratio"]):
            found[f"{r['kind']}.update_into {label(CHUNK)}"] = UPDATE_INTO_GOAL.judged(r["ratio"], 3)
    stream = results.get("stream")
    if stream and not STREAM_GOAL.met(stream["above_start"] / MIB):
        found[f"stream of {label(stream['total'])}"] = (
            f"peak RSS above the start {STREAM_GOAL.judged(stream['above_start'] / MIB, 1)}"
        )
    return found


if __name__ == "__main__":
    stream_child(int(sys.argv[1]))
