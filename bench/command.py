"""The zaq command beside what it is measured against:

- file: a 1 GiB file to a file on tmpfs, `zaq encrypt` and `zaq decrypt` beside `cat IN > OUT`;
- pipe: `cat IN | zaq encrypt | zaq decrypt | cmp - IN` beside `cat IN | cat | cat | cmp - IN`;
- memory: the peak resident size of `zaq encrypt` and `zaq decrypt` on a 2 GiB file;
- start: `zaq --version` beside `python -c pass`, on the interpreter the command runs on.

The commands compared run alternately through the sampler, after a round untimed: the first runs
after files of a GiB were written are slower, at times by several times, while the kernel catches
up with its memory. Tables give medians and their ratios, which the goals are about, the fastest
runs and the processor time.
"""

from __future__ import annotations

import filecmp
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import zaq_bytes
from goals import GOALS, Goal
from sampler import GIB, MIB, alternate

FILE_GOAL, START_GOAL, RSS_GOAL = GOALS["command_file"], GOALS["command_start"], GOALS["command_rss"]


def run(command: list[str], stdout=None) -> tuple[float, float]:
    """Wall time of one child, and the processor time that it and its own children took (user and
    system, on every core): it must succeed."""
    import resource  # POSIX: imported here, so that the report's test imports this file on Windows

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


def ratios(runs: dict[str, list[tuple[float, float]]], base: str, goal: Goal, judged: int = 0) -> list[dict]:
    """Median seconds of each command and its ratio to that of base, which the goals are about;
    the same for the fastest runs, which show what the machine gives when nothing else runs; and
    the median processor time, which other load hardly changes: a command that keeps two cores
    busy is as fast as one that keeps one busy for as long only while nothing else wants a core.
    The goal holds the commands after base (the first judged ones alone, if given)."""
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
            "goal": goal if i > 0 and (not judged or i < judged) else None,
        }
        for i, name in enumerate(runs)
    ]


def show(rows: list[dict], width: int, scale: float = 1, unit: str = "s") -> None:
    for r in rows:
        ratio = r["goal"].show(r["ratio"], 2) if r["goal"] else f"{r['ratio']:.2f}"
        print(
            f"{r['command']:{width}} median {r['seconds'] * scale:.3f} {unit} {ratio}x, "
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
    runs = alternate(commands, rounds, warm_up=True, before=lambda: remove(out))
    remove(out)
    run([zaq, "decrypt", "-q", "-k", str(key), str(cipher), "-o", str(out)])
    if not filecmp.cmp(out, plain, shallow=False):
        raise SystemExit("zaq decrypt did not give the file back")
    remove(out)
    rows = ratios(runs, "cat IN > OUT", FILE_GOAL)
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
    runs = alternate(commands, rounds, warm_up=True)
    rows = ratios(runs, "cat | cat | cat | cmp", FILE_GOAL)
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
        figure = RSS_GOAL.show(peak / MIB, 1) if name in ("encrypt", "decrypt") else f"{peak / MIB:.1f}"
        print(f"peak RSS, {name}: {figure} MiB", flush=True)
    return {"size": size, "peaks": peaks, "goal": RSS_GOAL}


def measure_start(zaq: str, rounds: int) -> dict:
    commands = {
        "python -c pass": lambda: run([sys.executable, "-c", "pass"]),
        "zaq --version": lambda: run([zaq, "--version"], stdout=subprocess.DEVNULL),
        "python -m zaq_cli --version": lambda: run(
            [sys.executable, "-m", "zaq_cli", "--version"], stdout=subprocess.DEVNULL
        ),
    }
    runs = alternate(commands, rounds, warm_up=True)
    rows = ratios(runs, "python -c pass", START_GOAL, judged=2)
    show(rows, 30, scale=1e3, unit="ms")
    return {"rows": rows}


def measure(quick: bool) -> dict:
    """Every figure of the command, on files in /dev/shm when 7 GiB are free there."""
    zaq = shutil.which("zaq", path=sysconfig.get_path("scripts"))
    if zaq is None:
        raise SystemExit("no zaq command beside this interpreter: install zaq first")
    shm = Path("/dev/shm")
    tmpfs = shm.is_dir() and shutil.disk_usage(shm).free > 7 * GIB
    where = "tmpfs (/dev/shm)" if tmpfs else f"{tempfile.gettempdir()} (no room on tmpfs)"
    rounds = 3 if quick else 7
    print(f"zaq from {zaq}\n{platform.machine()}, {os.cpu_count()} CPUs; files on {where}")
    load_start = os.getloadavg()[0]
    results: dict = {"rounds": rounds, "where": where}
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
    results["start_rounds"] = 10 * rounds  # start-up is short and noisy: ten times the runs
    results["start"] = measure_start(zaq, results["start_rounds"])
    results["load"] = (load_start, os.getloadavg()[0])
    print(f"load average {results['load'][0]:.2f} at the start, {results['load'][1]:.2f} at the end")
    return results


def verdict(results: dict) -> list[str]:
    def short(part: str) -> list[str]:
        return [
            f"SHORT: {row['command']}: {row['goal'].judged(row['ratio'], 2)}"
            for row in results[part]["rows"]
            if row["goal"] and not row["goal"].met(row["ratio"])
        ]

    memory = [
        f"SHORT: peak RSS of zaq {name}: {RSS_GOAL.judged(peak / MIB, 1)}"
        for name, peak in results["memory"]["peaks"].items()
        if name.startswith(("encrypt", "decrypt")) and not RSS_GOAL.met(peak / MIB)
    ]
    missed = [*short("files"), *short("pipes"), *memory, *short("start")]
    return missed or ["all goals met"]
