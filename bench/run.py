"""The bench runner: each part measures, this file runs the parts and judges their figures against
bench/goals.py, and bench/report.py writes what they found.

Parts: Python calls of zaq and zaq_bytes beside what they are measured against, side by side in
one run (bytes_calls.py, streams.py, cipher_calls.py, threads.py, list_calls.py, columns.py), the
C++ core's figures from zaq_bench (core.py), and the zaq command (command.py). The calls compared
take turns through one sampler (sampler.py), many times over; tables give medians and their
ratios. With --core JSON from zaq_bench, the report in --out also carries the C++ figures; a PNG
plot is written next to it, and the README's performance table, between its bench:table markers,
is rewritten from the same run.
The modules' parts and the command's each end with their verdict: one `SHORT: ...` line per goal
missed, or `all goals met`.

--quick measures the goals of the calls themselves in well under a minute: zaq beside its floor
at 16 B, 1 KiB and 1 MiB, zaq_bytes one-shot calls beside a copy from 64 KiB, update_into beside a
copy, and records and buffers under one Cipher (each call beside a copy or update_into with its
input at four placements against what it writes, judged by the mean); what misses a goal is
measured again, up to twice, and reported only if it misses every time. It leaves out the goals
that only the full run measures (beside AES, zaq at 64 KiB, two threads, the memory of a long
stream, Arrow columns), and its verdict names them; then the command's part, with 3 rounds
instead of 7. Run it after any change under src/cipher.

Usage: python bench/run.py --floor-dir BUILD_DIR [--quick] [--core core.json] [--out docs/performance.md]
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
from pathlib import Path

import bytes_calls
import cipher_calls
import columns
import command
import core
import list_calls
import report
import streams
import threads
import zaq  # the installed modules, imported before the build directory joins the path
import zaq_bytes

ROOT = Path(__file__).resolve().parent.parent
PARTS = ("bytes", "update_into", "cipher", "threads", "stream", "list", "columns", "command")
QUICK_PARTS = ("bytes", "update_into", "cipher", "list", "command")
QUICK_LEAVES_OUT = "beside AES, zaq at 64 KiB, two threads, the memory of a long stream, Arrow columns"


def measure(parts: list[str], floor, quick: bool, repeats: int) -> dict:
    """The figures of the modules' parts named, in this order."""
    results: dict = {}
    gc.disable()
    if "bytes" in parts:
        results["bytes"] = bytes_calls.measure(lambda size: list_calls.path(floor, size), quick, repeats)
    if "update_into" in parts:
        results["update_into"] = streams.measure_update_into(repeats)
    if "cipher" in parts:
        results["cipher"] = cipher_calls.measure(repeats)
    if "threads" in parts:
        results["threads"] = threads.measure(repeats)
    if "stream" in parts:
        results["stream"] = streams.measure_stream()
    if "columns" in parts:
        results["columns"] = columns.measure(repeats)
    if "list" in parts:
        results["list"] = list_calls.measure(floor, quick, 2 * repeats)
        if not quick:
            results["model"] = list_calls.measure_model(2 * repeats)
    gc.enable()
    return results


def missed_goals(results: dict) -> dict[str, tuple[str, str]]:
    """The goals that these results miss: for each, the part that measures it and the figure."""
    found = {
        "list": list_calls.missed(results.get("list", [])),
        "bytes": bytes_calls.missed(results.get("bytes", [])),
        "update_into": streams.missed({"update_into": results.get("update_into", [])}),
        "threads": threads.missed(results.get("threads", [])),
        "cipher": cipher_calls.missed(results.get("cipher", {})),
        "stream": streams.missed({"stream": results.get("stream")}),
        "columns": columns.missed(results.get("columns", {})),
    }
    return {goal: (part, figure) for part, goals in found.items() for goal, figure in goals.items()}


def verdict(missed: dict[str, tuple[str, str]], runs: int, quick: bool = False) -> list[str]:
    """One `SHORT: ...` line per goal missed, or `all goals met` (for a quick run, with the goals
    that it did not measure)."""
    again = f" (missed in each of {runs} runs)" if runs > 1 else ""
    met = f"all goals measured met (a quick run leaves out: {QUICK_LEAVES_OUT})" if quick else "all goals met"
    return [f"SHORT: {goal}: {figure}{again}" for goal, (_, figure) in missed.items()] or [met]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor-dir", type=Path, help="directory holding the zaq_floor module")
    parser.add_argument("--core", type=Path, help="JSON output of zaq_bench")
    parser.add_argument("--out", type=Path, help="Markdown report to write, with a PNG beside it")
    parser.add_argument("--repeats", type=int, default=21)
    parser.add_argument("--parts", default=",".join(PARTS), help=f"comma-separated subset of {PARTS}")
    parser.add_argument(
        "--quick", action="store_true", help="only what the goals are about; writes no report"
    )
    args = parser.parse_args()
    parts = [p for p in args.parts.split(",") if not args.quick or p in QUICK_PARTS]
    floor = None
    if args.floor_dir:
        sys.path.append(str(args.floor_dir))  # after site-packages: the installed zaq stays first
        import zaq_floor as floor

    print(f"zaq from {zaq.__file__}\nzaq_bytes from {zaq_bytes.__file__}\n{report.machine()}")
    load_start = os.getloadavg()[0]
    results = measure(parts, floor, args.quick, args.repeats)
    missed, runs = missed_goals(results), 1
    # On a shared machine a burst of other work can push one figure past its goal: the quick check
    # measures the parts that missed again, up to twice, and reports what missed every time.
    while args.quick and missed and runs < 3:
        again = measure(sorted({part for part, _ in missed.values()}), floor, args.quick, args.repeats)
        missed = {goal: figure for goal, figure in missed_goals(again).items() if goal in missed}
        runs += 1
    load = (load_start, os.getloadavg()[0])
    print(f"load average {load[0]:.2f} at the start, {load[1]:.2f} at the end")
    if args.out and not args.quick:
        core_rows = core.core_rows(args.core) if args.core else []
        report.report(results, core_rows, load, args.out, verdict(missed, runs))
        report.plot(results, core_rows, args.out.with_suffix(".png"))
        report.update_readme(results, load, ROOT / "README.md")
        print(f"wrote {args.out}, {args.out.with_suffix('.png')} and the table in README.md")
    print("\n".join(verdict(missed, runs, args.quick)))

    if "command" in parts:  # the command's bench, last, with its own verdict
        figures = command.measure(args.quick)
        command_verdict = command.verdict(figures)
        if args.out and not args.quick:
            report.write_command_report(report.command_report(figures, command_verdict), args.out)
            print(f"wrote the figures into {args.out}")
        print("\n".join(command_verdict))


if __name__ == "__main__":
    main()
