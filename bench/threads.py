"""Two threads beside one. In the main run: update_into of 1 MiB, each thread with its own
Encryptor (the goal), and one-shot encrypt calls of 256 KiB and 1 MiB (no goal). Run as a script
(the bench_threads session): one-shot calls of zaq and zaq_bytes at 16 B, 1 KiB and 64 KiB, each
thread with arguments of its own (private) or both with the same objects (shared), on this build
and, with --also PYTHON, on another side by side. Without the GIL (the free-threaded build) the
threads run at once; with it they take turns, but in the zaq_bytes calls of 32 KiB or more, which
release it. Its goal (two_threads_free in bench/goals.py), for two threads with private arguments
beside one, holds for a build without the GIL; the run ends with its verdict on it.

Usage: python bench/threads.py [--also PYTHON] [--repeats N]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import sysconfig
import time

import zaq
import zaq_bytes
from goals import GOALS, Goal
from sampler import KIB, label, run_threads, sample
from streams import CHUNK, update_into_loop

SIZES = [16, 1 << 10, 64 << 10]
UPDATE_INTO_GOAL, FREE_GOAL = GOALS["two_threads_update_into"], GOALS["two_threads_free"]


def shown(figure: float, goal: Goal | None) -> str:
    return goal.show(figure, 2) if goal else f"{figure:.2f}"


def measure(repeats: int) -> list[dict]:
    """Throughput of two threads over one: each thread does the same work, so the speed-up is
    twice the time of one thread alone over the time of two at once."""
    rng = random.Random(5)
    key = rng.randbytes(16)
    rows = []
    for name, size in (("update_into", CHUNK), ("encrypt", 256 * KIB), ("encrypt", CHUNK)):
        chunks = [rng.randbytes(size) for _ in range(2)]
        outs = [bytearray(size) for _ in range(2)]
        contexts = [zaq_bytes.Encryptor(key) for _ in range(2)]
        count = max(4, int(0.05 / sample(zaq_bytes.encrypt, (chunks[0], key), 3)))

        def work(t: int, name=name, chunks=chunks, outs=outs, contexts=contexts, count=count) -> None:
            if name == "update_into":
                update_into_loop(contexts[t], chunks[t], outs[t], count)
            else:
                for _ in range(count):
                    zaq_bytes.encrypt(chunks[t], key)

        ones, twos = [], []
        for _ in range(max(5, repeats // 2)):
            ones.append(run_threads(work, 1))
            twos.append(run_threads(work, 2))
        one, two = statistics.median(ones), statistics.median(twos)
        speedup = 2 * one / two
        goal = UPDATE_INTO_GOAL if name == "update_into" else None
        rows.append({"call": name, "size": size, "one": one, "two": two, "speedup": speedup, "goal": goal})
        print(
            f"two threads, {name} {label(size)}: "
            + (goal.judged(speedup, 2) if goal else f"{speedup:.2f} times one thread (no goal)"),
            flush=True,
        )
    return rows


def missed(rows: list[dict]) -> dict[str, str]:
    found = {}
    for r in rows:
        if r["goal"] and not r["goal"].met(r["speedup"]):
            found[f"two threads, {r['call']} {label(r['size'])}"] = r["goal"].judged(r["speedup"], 2)
    return found


# ---- this build beside another, one-shot calls (the bench_threads session) ---------------------


def arguments(module, size: int) -> tuple:
    """(data, key) for one call of module at size."""
    make = bytes if module is zaq_bytes else list
    return make(bytearray(range(256)) * (size // 256) + bytearray(size % 256)), make(bytearray(range(16)))


def speedup(module, size: int, shared: bool, repeats: int) -> float:
    """Twice one thread's time over two threads' time, each thread making the same calls. The
    least time of each counts: other load on the machine only adds to it."""
    common = arguments(module, size)
    module.encrypt(*common)  # the first call pays for what later ones find ready
    start = time.perf_counter()
    for _ in range(20):
        module.encrypt(*common)
    count = max(20, int(0.02 * 20 / (time.perf_counter() - start)))  # about 20 ms a thread

    def work(_t: int) -> None:
        # Private arguments are made by the thread that uses them: objects of its own memory,
        # whose reference counts no other thread touches.
        data, key = common if shared else arguments(module, size)
        encrypt = module.encrypt
        for _ in range(count):
            encrypt(data, key)

    ones, twos = [], []
    for _ in range(repeats):
        ones.append(run_threads(work, 1))
        twos.append(run_threads(work, 2))
    return 2 * min(ones) / min(twos)


def measure_builds(repeats: int) -> dict:
    rows = [
        {"call": f"{module.__name__}.encrypt", "size": size, "arguments": sharing}
        | {"speedup": speedup(module, size, sharing == "shared", repeats)}
        for module in (zaq_bytes, zaq)
        for size in SIZES
        for sharing in ("private", "shared")
    ]
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "standard"
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    name = f"{build} {sys.version.split()[0]}, GIL {'on' if gil else 'off'}"
    return {"build": name, "gil": gil, "rows": rows}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--also", help="another Python to measure in, side by side")
    parser.add_argument("--repeats", type=int, default=25)
    parser.add_argument("--json", action="store_true", help="print the results as JSON alone")
    options = parser.parse_args()
    load_start = os.getloadavg()[0]
    results = [measure_builds(options.repeats)]
    if options.json:
        print(json.dumps(results[0]))
        return
    if options.also:
        child = [options.also, __file__, "--json", f"--repeats={options.repeats}"]
        results.append(json.loads(subprocess.run(child, capture_output=True, text=True, check=True).stdout))

    # Two threads need two idle cores: with other work on the machine the figures drop to 1.
    load = f"load average {load_start:.2f} at the start, {os.getloadavg()[0]:.2f} at the end"
    print(f"Two threads' throughput over one thread's, one-shot encrypt calls; {load}\n")
    print("| call | size | arguments | " + " | ".join(r["build"] for r in results) + " |")
    print("|---|---|---|" + "---:|" * len(results))
    for i, row in enumerate(results[0]["rows"]):
        judged = row["arguments"] == "private"
        figures = " | ".join(
            shown(r["rows"][i]["speedup"], FREE_GOAL if judged and not r["gil"] else None) for r in results
        )
        print(f"| `{row['call']}` | {label(row['size'])} | {row['arguments']} | {figures} |")

    missed = [
        f"SHORT: {r['build']}: two threads with private arguments, {row['call']} of {label(row['size'])}: "
        f"{FREE_GOAL.judged(row['speedup'], 2)}"
        for r in results
        if not r["gil"]
        for row in r["rows"]
        if row["arguments"] == "private" and not FREE_GOAL.met(row["speedup"])
    ]
    print()
    if not any(not r["gil"] for r in results):
        print("no build without the GIL measured: the goal is not judged")
    print("\n".join(missed) or "all goals met")


if __name__ == "__main__":
    main()
