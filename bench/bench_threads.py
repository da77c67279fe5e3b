"""Two threads beside one: the throughput of zaq and zaq_bytes one-shot calls at 16 B, 1 KiB and
64 KiB, each thread with arguments of its own (private) or both with the same objects (shared).
Without the GIL (the free-threaded build) the threads run at once; with it they take turns, but
in the zaq_bytes calls of 32 KiB or more, which release it.

With --also PYTHON the same runs in PYTHON too, in a child process, and one table puts the two
builds side by side. The goal, two threads with private arguments at least 1.8 times the
throughput of one, holds for a build without the GIL; the run ends with its verdict on it.

Usage: python bench/bench_threads.py [--also PYTHON] [--repeats N]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import sysconfig
import time

import zaq
import zaq_bytes
from bench_module import run_threads  # bench/ is the script's folder, first on the path

SIZES = [16, 1 << 10, 64 << 10]
GOAL = 1.8


def label(size: int) -> str:
    return f"{size >> 10} KiB" if size >= 1 << 10 else f"{size} B"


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


def measure(repeats: int) -> dict:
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
    results = [measure(options.repeats)]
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
        figures = " | ".join(f"{r['rows'][i]['speedup']:.2f}" for r in results)
        print(f"| `{row['call']}` | {label(row['size'])} | {row['arguments']} | {figures} |")

    missed = [
        f"SHORT: {r['build']}: two threads with private arguments give {row['speedup']:.2f} times one "
        f"thread's throughput in {row['call']} of {label(row['size'])} (goal >= {GOAL})"
        for r in results
        if not r["gil"]
        for row in r["rows"]
        if row["arguments"] == "private" and row["speedup"] < GOAL
    ]
    print()
    if not any(not r["gil"] for r in results):
        print("no build without the GIL measured: the goal is not judged")
    print("\n".join(missed) or "all goals met")


if __name__ == "__main__":
    main()
