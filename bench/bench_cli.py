"""The zaq command beside what it is measured against, side by side in one run.

- file: a 1 GiB file to a file on tmpfs, `zaq encrypt` and `zaq decrypt` beside `cat IN > OUT`;
- pipe: `cat IN | zaq encrypt | zaq decrypt | cmp - IN` beside `cat IN | cat | cat | cmp - IN`;
- memory: the peak resident size of `zaq encrypt` and `zaq decrypt` on a 2 GiB file;
- start: `zaq --version` beside `python -c pass`, on the interpreter the command runs on.

The commands compared run alternately, in a rotating order, so that other load on the machine hits
them alike; tables give medians and their ratios, which the goals are about, the fastest runs and
the processor time.
Every run ends with its verdict: one `SHORT: ...` line per goal missed, or `all goals met`. With
--out, the figures go into that report as its last section (replacing one from an earlier run).

Usage: python bench/bench_cli.py [--quick] [--out docs/performance.md]
"""

from __future__ import annotations

import argparse
import filecmp
import os
import platform
import random
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import zaq_bytes

MIB, GIB = 1 << 20, 1 << 30
FILE_GOAL = 1.15  # at most this times cat, file to file and through pipes
START_GOAL = 1.5  # `zaq --version` at most this times `python -c pass`
RSS_GOAL = 64 * MIB
HEADING = "## The zaq command"


def run(command: list[str], stdout=None) -> tuple[float, float]:
    """Wall time of one child, and the processor time that it and its own children took (user and
    system, on every core): it must succeed."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    child = subprocess.run(command, stdout=stdout, stdin=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if child.returncode:
        raise SystemExit(f"{command} exited with {child.returncode}")
    return seconds, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


# Forks and runs a command from a fresh small interpreter, and prints the command's peak resident
# size. A child forked or spawned from this process would count this one's peak as its own: Linux
# keeps the largest resident size across exec.
MEASURER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status))
"""


def peak_size(command: list[str]) -> int:
    """The peak resident size of a command, in bytes; it must succeed."""
    child = subprocess.run(
        [sys.executable, "-c", MEASURER, *command], capture_output=True, text=True, check=True
    )
    peak, status = map(int, child.stdout.split())
    if status:
        raise SystemExit(f"{command} exited with {status}")
    return peak


def alternate(commands: dict[str, tuple], rounds: int, before=None) -> dict[str, list[float]]:
    """Each command once a round, the order rotating; before() runs untimed ahead of each. A
    first round goes untimed: the first runs after files of a GiB were written here are slower,
    at times by several times, while the kernel catches up with its memory."""
    names = list(commands)
    runs: dict[str, list[tuple[float, float]]] = {name: [] for name in names}
    for r in range(rounds + 1):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            if before:
                before()
            times = commands[name]()
            if r:
                runs[name].append(times)
    return runs


def ratios(runs: dict[str, list[tuple[float, float]]], base: str) -> list[dict]:
    """Median seconds of each command and its ratio to that of base, which the goals are about;
    the same for the fastest runs, which show what the machine gives when nothing else runs; and
    the median processor time, which other load hardly changes: a command that keeps two cores
    busy is as fast as one that keeps one busy for as long only while nothing else wants a core."""
    medians = {name: statistics.median(wall for wall, _ in times) for name, times in runs.items()}
    fastest = {name: min(wall for wall, _ in times) for name, times in runs.items()}
    cpu = {name: statistics.median(c for _, c in times) for name, times in runs.items()}
    return [
        {
            "command": name,
            "seconds": medians[name],
            "ratio": medians[name] / medians[base],
            "fastest": fastest[name],
            "fastest_ratio": fastest[name] / fastest[base],
            "cpu": cpu[name],
            "cpu_ratio": cpu[name] / cpu[base],
        }
        for name in runs
    ]


def show(rows: list[dict], width: int, scale: float = 1, unit: str = "s") -> None:
    for r in rows:
        print(
            f"{r['command']:{width}} median {r['seconds'] * scale:.3f} {unit} {r['ratio']:.2f}x, "
            f"fastest {r['fastest'] * scale:.3f} {unit} {r['fastest_ratio']:.2f}x, "
            f"processor {r['cpu'] * scale:.3f} {unit} {r['cpu_ratio']:.2f}x",
            flush=True,
        )


def write_random(path: Path, size: int, seed: int) -> None:
    rng = random.Random(seed)
    with path.open("wb") as file:
        for _ in range(size // (64 * MIB)):
            file.write(rng.randbytes(64 * MIB))


def encrypt_file(source: Path, target: Path, key: bytes) -> None:
    encryptor, chunk, out = zaq_bytes.Encryptor(key), bytearray(4 * MIB), bytearray(4 * MIB + 16)
    with source.open("rb") as plain, target.open("wb") as cipher:
        while n := plain.readinto(chunk):
            cipher.write(memoryview(out)[: encryptor.update_into(memoryview(chunk)[:n], out)])
        cipher.write(encryptor.finalize())


def remove(*paths: Path) -> None:
    for path in paths:
        path.unlink(missing_ok=True)


def measure_files(zaq: str, folder: Path, key: Path, rounds: int) -> dict:
    plain, cipher, out = folder / "plain", folder / "plain.zaq", folder / "out"

    def cat() -> tuple[float, float]:
        with out.open("wb") as target:
            return run(["cat", str(plain)], stdout=target)

    commands = {
        "cat IN > OUT": cat,
        "zaq encrypt IN -o OUT": lambda: run(
            [zaq, "encrypt", "-q", "-k", str(key), str(plain), "-o", str(out)]
        ),
        "zaq decrypt IN -o OUT": lambda: run(
            [zaq, "decrypt", "-q", "-k", str(key), str(cipher), "-o", str(out)]
        ),
    }
    runs = alternate(commands, rounds, before=lambda: remove(out))
    remove(out)
    run([zaq, "decrypt", "-q", "-k", str(key), str(cipher), "-o", str(out)])
    if not filecmp.cmp(out, plain, shallow=False):
        raise SystemExit("zaq decrypt did not give the file back")
    remove(out)
    rows = ratios(runs, "cat IN > OUT")
    show(rows, 30)
    return {"rows": rows}


def measure_pipes(zaq: str, folder: Path, key: Path, rounds: int) -> dict:
    plain = folder / "plain"
    shell = {
        "cat | cat | cat | cmp": 'cat "$1" | cat | cat | cmp - "$1"',
        "cat | zaq encrypt | zaq decrypt | cmp": (
            'cat "$1" | "$3" encrypt -q -k "$2" | "$3" decrypt -q -k "$2" | cmp - "$1"'
        ),
    }
    commands = {
        name: (lambda line=line: run(["sh", "-c", line, "sh", str(plain), str(key), zaq]))
        for name, line in shell.items()
    }
    runs = alternate(commands, rounds)
    rows = ratios(runs, "cat | cat | cat | cmp")
    show(rows, 40)
    return {"rows": rows}


def measure_memory(zaq: str, folder: Path, key: Path, size: int) -> dict:
    plain, large, sealed = folder / "plain", folder / "large", folder / "large.zaq"
    with large.open("wb") as target:  # the 1 GiB file, as often as size takes
        for _ in range(size // plain.stat().st_size):
            with plain.open("rb") as part:
                shutil.copyfileobj(part, target, 16 * MIB)
    peaks = {}
    peaks["encrypt"] = peak_size([zaq, "encrypt", "-q", "-k", str(key), str(large), "-o", str(sealed)])
    remove(large)
    peaks["decrypt"] = peak_size([zaq, "decrypt", "-q", "-k", str(key), str(sealed), "-o", str(large)])
    remove(large, sealed)
    peaks["python -c pass"] = peak_size([sys.executable, "-c", "pass"])
    for name, peak in peaks.items():
        print(f"peak RSS, {name}: {peak / MIB:.1f} MiB", flush=True)
    return {"size": size, "peaks": peaks}


def measure_start(zaq: str, rounds: int) -> dict:
    commands = {
        "python -c pass": lambda: run([sys.executable, "-c", "pass"]),
        "zaq --version": lambda: run([zaq, "--version"], stdout=subprocess.DEVNULL),
        "python -m zaq_cli --version": lambda: run(
            [sys.executable, "-m", "zaq_cli", "--version"], stdout=subprocess.DEVNULL
        ),
    }
    runs = alternate(commands, rounds)
    rows = ratios(runs, "python -c pass")
    show(rows, 30, scale=1e3, unit="ms")
    return {"rows": rows}


def verdict(results: dict) -> list[str]:
    missed = []
    for part in ("files", "pipes"):
        for row in results[part]["rows"][1:]:
            if row["ratio"] > FILE_GOAL:
                missed.append(f"SHORT: {row['command']}: {row['ratio']:.2f} times (goal <= {FILE_GOAL})")
    for name, peak in results["memory"]["peaks"].items():
        if name.startswith(("encrypt", "decrypt")) and peak > RSS_GOAL:
            missed.append(
                f"SHORT: peak RSS of zaq {name}: {peak / MIB:.1f} MiB (goal <= {RSS_GOAL // MIB} MiB)"
            )
    start = results["start"]["rows"][1]
    if start["ratio"] > START_GOAL:
        missed.append(
            f"SHORT: zaq --version: {start['ratio']:.2f} times python -c pass (goal <= {START_GOAL})"
        )
    return missed or ["all goals met"]


def report(results: dict, where: str, load: tuple[float, float]) -> list[str]:
    size = results["memory"]["size"] // GIB
    lines = [
        HEADING,
        "",
        f"From `bench/bench_cli.py`: commands run alternately, {results['rounds']} times each after a "
        "round untimed; medians (the goals), the fastest runs and the processor time. "
        f"Files on {where}. Load average {load[0]:.2f} at the start and {load[1]:.2f} at the end.",
        "",
        "| command | median (s) | ratio | goal | fastest (s) | ratio | processor (s) | ratio |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for part in ("files", "pipes", "start"):
        for i, r in enumerate(results[part]["rows"]):
            goal = "1" if i == 0 else f"<= {START_GOAL if part == 'start' else FILE_GOAL}"
            goal = "" if part == "start" and i == 2 else goal
            what = f"`{r['command']}`".replace("|", "\\|") + ("" if part == "start" else ", 1 GiB")
            lines.append(
                f"| {what} | {r['seconds']:.4f} | {r['ratio']:.2f} | {goal} "
                f"| {r['fastest']:.4f} | {r['fastest_ratio']:.2f} | {r['cpu']:.4f} | {r['cpu_ratio']:.2f} |"
            )
    lines += [
        "",
        "Processor time is user and system time on every core. The command reads and ciphers on one",
        "core while it writes on another: its wall time comes near its processor time, and above",
        "cat's, whenever other work holds one of the machine's cores.",
        "",
        f"Peak resident size on a {size} GiB file (goal <= {RSS_GOAL // MIB} MiB):",
        "",
    ]
    lines += [f"- {name}: {peak / MIB:.1f} MiB" for name, peak in results["memory"]["peaks"].items()]
    lines += ["", "Verdict: " + "; ".join(verdict(results)), ""]
    return lines


def write_report(lines: list[str], out: Path) -> None:
    text = out.read_text(encoding="utf-8") if out.exists() else ""
    if HEADING in text:
        text = text[: text.index(HEADING)]
    out.write_text(text.rstrip("\n") + "\n\n" + "\n".join(lines), encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--out", type=Path, help="Markdown report to put the figures in")
    args = parser.parse_args()
    zaq = shutil.which("zaq", path=sysconfig.get_path("scripts"))
    if zaq is None:
        raise SystemExit("no zaq command beside this interpreter: install zaq first")
    shm = Path("/dev/shm")
    tmpfs = shm.is_dir() and shutil.disk_usage(shm).free > 7 * GIB
    where = "tmpfs (/dev/shm)" if tmpfs else f"{tempfile.gettempdir()} (no room on tmpfs)"
    rounds = 3 if args.quick else 7
    print(f"zaq from {zaq}\n{platform.machine()}, {os.cpu_count()} CPUs; files on {where}")
    load_start = os.getloadavg()[0]
    results: dict = {"rounds": rounds}
    with tempfile.TemporaryDirectory(prefix="zaq-bench-", dir=shm if tmpfs else None) as name:
        folder = Path(name)
        key = folder / "key"
        key.write_bytes(bytes(range(16)))
        key.chmod(0o600)
        write_random(folder / "plain", GIB, seed=7)
        encrypt_file(folder / "plain", folder / "plain.zaq", key.read_bytes())
        results["files"] = measure_files(zaq, folder, key, rounds)
        results["pipes"] = measure_pipes(zaq, folder, key, rounds)
        remove(folder / "plain.zaq")
        results["memory"] = measure_memory(zaq, folder, key, 2 * GIB)
    results["start"] = measure_start(zaq, 10 * rounds)
    load = (load_start, os.getloadavg()[0])
    print(f"load average {load[0]:.2f} at the start, {load[1]:.2f} at the end")
    if args.out:
        write_report(report(results, where, load), args.out)
        print(f"wrote the figures into {args.out}")
    print("\n".join(verdict(results)))


if __name__ == "__main__":
    main()
