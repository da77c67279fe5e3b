"""Python calls of zaq and zaq_bytes beside what they are measured against, side by side in one run.

- zaq_bytes one-shot calls beside AES-128-ECB with PKCS#7 padding from cryptography and
  PyCryptodome, and beside `bytearray(data)`, a copy of the same bytes;
- Encryptor/Decryptor.update_into beside `memoryview(out)[:n] = chunk`;
- two threads beside one, with update_into and with one-shot calls;
- peak memory of a 1 GiB stream through update, in a fresh process;
- zaq.encrypt and zaq.decrypt beside zaq_floor (bench/floor_module.cpp), built beside the C++
  benchmark: the same signatures and build flags, but it only copies.

The calls being compared run interleaved in one process, many times over; tables give medians and
their ratios. With --core JSON from zaq_bench, the report in --out also carries the C++ figures; a
PNG plot is written next to it, and the README's performance table, between its bench:table
markers, is rewritten from the same run. Every run ends with its verdict: one `SHORT: ...` line per
goal missed, or `all goals met`.

--quick measures the goals of the calls themselves in well under a minute: zaq beside its floor
at 16 B, 1 KiB and 1 MiB, zaq_bytes one-shot calls beside a copy from 64 KiB, update_into beside a
copy, and records and buffers under one Cipher; what misses a goal is measured again, up to twice,
and reported only if it misses every time. It leaves out the goals that only the full run
measures (beside AES, zaq at 64 KiB, two threads, the memory of a long stream), and its verdict
names them; the command's goals are bench_cli.py's. Run it after any change under src/cipher.

Usage: python bench/bench_module.py --floor-dir BUILD_DIR [--quick]
       [--core core.json] [--out docs/performance.md]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import random
import resource
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

import zaq  # the installed modules, imported before the build directory joins the path
import zaq_bytes

ROOT = Path(__file__).resolve().parent.parent
KIB, MIB = 1 << 10, 1 << 20
SIZES = [16, 1 << 10, 64 << 10, 1 << 20]
QUICK_SIZES = [16, 1 << 10, 1 << 20]
KEYS = [16, 128]
GOALS = {16: 1.15}  # at most this times the floor; 1.05 for every larger size
BYTES_SIZES = [16, 256, 4 * KIB, 64 * KIB, 1 * MIB, 16 * MIB]
QUICK_BYTES_SIZES = [64 * KIB, 1 * MIB, 16 * MIB]
COPY_FROM = 64 * KIB  # one-shot calls are held to COPY_GOAL times a copy from this size up
COPY_GOAL = 1.25
CHUNK = 1 * MIB
UPDATE_INTO_GOAL = 1.15
THREADS_GOAL = 1.6
STREAM_TOTAL = 1 << 30
RSS_GOAL = 32 * MIB
RECORD = 100  # bytes of a record encrypted under one Cipher
RECORD_GOAL = 0.5  # Cipher calls at most this times the one-shot call with a 128-byte key
RECORD_SPREAD_GOAL = 1.05  # each within 5% of itself across key lengths
INTO_SIZES = [64 * KIB, 1 * MIB]
INTO_GOAL = {64 * KIB: 1.10, 1 * MIB: 1.05}  # times a copy at 64 KiB, times update_into at 1 MiB

Call = tuple[Callable, tuple]
zaq_floor = None  # imported from --floor-dir in main()


def label(size: int) -> str:
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1 << 10 else f"{size} B"


def sample(fn, args, number: int) -> float:
    """Seconds per call over number calls."""
    start = time.perf_counter()
    for _ in range(number):
        fn(*args)
    return (time.perf_counter() - start) / number


def interleaved(calls: dict[str, Call], repeats: int, target: float = 0.004) -> dict[str, float]:
    """Median seconds per call of each entry; every round samples each once, in a rotating order,
    so that drift and other load on the machine hit them alike."""
    numbers = {
        name: max(1, int(target / max(min(sample(fn, args, 1) for _ in range(2)), 1e-7)))
        for name, (fn, args) in calls.items()
    }
    times: dict[str, list[float]] = {name: [] for name in calls}
    names = list(calls)
    for r in range(repeats):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            fn, args = calls[name]
            times[name].append(sample(fn, args, numbers[name]))
    return {name: statistics.median(t) for name, t in times.items()}


def side_by_side(real, floor, args, repeats: int) -> tuple[float, float]:
    medians = interleaved({"real": (real, args), "floor": (floor, args)}, repeats)
    return medians["real"], medians["floor"]


# ---- zaq (lists of ints) against its conversion floor -------------------------------------


def path(size: int) -> str:
    """The kernel that a message of size bytes, or its ciphertext, goes through on this CPU."""
    return zaq_floor.path(size // 16 + 1) if zaq_floor else "?"


def measure_module(floor, sizes: list[int], repeats: int) -> list[dict]:
    rng = random.Random(1)
    rows = []
    for size in sizes:
        for key_length in KEYS:
            key = [rng.randrange(256) for _ in range(key_length)]
            data = [rng.randrange(256) for _ in range(size)]
            ciphertext = zaq.encrypt(data, key)
            for op, args in (("encrypt", (data, key)), ("decrypt", (ciphertext, key))):
                real, base = side_by_side(getattr(zaq, op), getattr(floor, op), args, repeats)
                goal = GOALS.get(size, 1.05)
                rows.append(
                    {
                        "op": op,
                        "size": size,
                        "key": key_length,
                        "real": real,
                        "floor": base,
                        "ratio": real / base,
                        "goal": goal,
                        "path": path(size),
                    }
                )
                print(
                    f"zaq {op:7} {label(size):>7} key {key_length:3}: {real * 1e6:10.2f} us  "
                    f"floor {base * 1e6:10.2f} us  ratio {real / base:.3f} (goal <= {goal}), {path(size)}",
                    flush=True,
                )
    return rows


def measure_model(repeats: int) -> dict:
    """The pure-Python model at 1 KiB: what a user without the extension would have."""
    sys.path.insert(0, str(ROOT / "tests"))
    import reference

    rng = random.Random(2)
    key, data = bytes(rng.randrange(256) for _ in range(16)), bytes(rng.randrange(256) for _ in range(1024))
    model = statistics.median(sample(reference.encrypt, (data, key), 1) for _ in range(max(3, repeats // 4)))
    native = statistics.median(sample(zaq.encrypt, (list(data), list(key)), 200) for _ in range(repeats))
    print(
        f"pure-Python model, encrypt 1 KiB key 16: {model * 1e3:.2f} ms, "
        f"{model / native:.0f} times zaq.encrypt"
    )
    return {"model": model, "native": native}


# ---- zaq_bytes one-shot calls against AES and a copy ---------------------------------------


def aes_libraries() -> dict[str, dict[str, Callable[[bytes, bytes], bytes]]]:
    """AES-128-ECB with PKCS#7 padding from each library, each call with its own key set-up as
    zaq_bytes has, written as the libraries' documentation shows."""
    from Crypto.Cipher import AES
    from Crypto.Util.Padding import pad, unpad
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    def cryptography_encrypt(data: bytes, key: bytes) -> bytes:
        padder = padding.PKCS7(128).padder()
        padded = padder.update(data) + padder.finalize()
        encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        return encryptor.update(padded) + encryptor.finalize()

    def cryptography_decrypt(encrypted_data: bytes, key: bytes) -> bytes:
        decryptor = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
        padded = decryptor.update(encrypted_data) + decryptor.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize()

    def pycryptodome_encrypt(data: bytes, key: bytes) -> bytes:
        return AES.new(key, AES.MODE_ECB).encrypt(pad(data, 16))

    def pycryptodome_decrypt(encrypted_data: bytes, key: bytes) -> bytes:
        return unpad(AES.new(key, AES.MODE_ECB).decrypt(encrypted_data), 16)

    return {
        "cryptography": {"encrypt": cryptography_encrypt, "decrypt": cryptography_decrypt},
        "PyCryptodome": {"encrypt": pycryptodome_encrypt, "decrypt": pycryptodome_decrypt},
    }


AES_LIBRARIES = ("cryptography", "PyCryptodome")


def measure_bytes(sizes: list[int], repeats: int, aes: bool = True) -> list[dict]:
    """One row per operation and size: zaq_bytes under each key length, both AES libraries (unless
    aes is false) and, from COPY_FROM up, bytearray() of the same input, all interleaved."""
    rng = random.Random(3)
    aes_key = rng.randbytes(16)
    libraries = aes_libraries() if aes else {}
    keys = {n: rng.randbytes(n) for n in KEYS}
    rows = []
    for size in sizes:
        data = rng.randbytes(size)
        for op in ("encrypt", "decrypt"):
            calls: dict[str, Call] = {}
            for n, key in keys.items():
                source = data if op == "encrypt" else zaq_bytes.encrypt(data, key)
                calls[f"zaq_bytes/{n}"] = (getattr(zaq_bytes, op), (source, key))
            if libraries:
                aes_source = data if op == "encrypt" else libraries["cryptography"]["encrypt"](data, aes_key)
            for library, functions in libraries.items():
                calls[library] = (functions[op], (aes_source, aes_key))
            if size >= COPY_FROM:
                calls["copy"] = (bytearray, (calls[f"zaq_bytes/{KEYS[0]}"][1][0],))
            medians = interleaved(calls, repeats)
            row = {"op": op, "size": size, "times": medians, "path": path(size)}
            if libraries:
                fastest = min(medians[library] for library in AES_LIBRARIES)
                row["vs_aes"] = {n: medians[f"zaq_bytes/{n}"] / fastest for n in KEYS}
            if "copy" in medians:
                row["vs_copy"] = {n: medians[f"zaq_bytes/{n}"] / medians["copy"] for n in KEYS}
            rows.append(row)
            print(
                f"zaq_bytes {op:7} {label(size):>7}: "
                + "  ".join(f"{name} {t * 1e6:.2f} us" for name, t in medians.items())
                + (
                    "  /fastest AES " + " ".join(f"{r:.3f}" for r in row["vs_aes"].values())
                    if "vs_aes" in row
                    else ""
                )
                + (
                    "  /copy " + " ".join(f"{r:.3f}" for r in row["vs_copy"].values())
                    if "vs_copy" in row
                    else ""
                )
                + f", {row['path']}",
                flush=True,
            )
    return rows


# ---- streams: update_into against a copy, and threads -------------------------------------


def update_into_loop(context, chunk: bytes, out: bytearray, count: int) -> None:
    for _ in range(count):
        context.update_into(chunk, out)


def copy_loop(chunk: bytes, out: bytearray, count: int) -> None:
    view = memoryview(out)
    n = len(chunk)
    for _ in range(count):
        view[:n] = chunk


def measure_update_into(repeats: int) -> list[dict]:
    """update_into of CHUNK bytes into a reused buffer, beside copying the chunk into it."""
    rng = random.Random(4)
    key = rng.randbytes(16)
    chunk = rng.randbytes(CHUNK)
    rows = []
    for kind in (zaq_bytes.Encryptor, zaq_bytes.Decryptor):
        out = bytearray(CHUNK)
        calls = {
            "update_into": (update_into_loop, (kind(key), chunk, out, 8)),
            "copy": (copy_loop, (chunk, bytearray(CHUNK), 8)),
        }
        medians = interleaved(calls, repeats)
        ratio = medians["update_into"] / medians["copy"]
        rows.append({"kind": kind.__name__, "times": medians, "ratio": ratio})
        print(
            f"{kind.__name__}.update_into {label(CHUNK)}: {medians['update_into'] / 8 * 1e6:.1f} us  "
            f"copy {medians['copy'] / 8 * 1e6:.1f} us  ratio {ratio:.3f} (goal <= {UPDATE_INTO_GOAL})",
            flush=True,
        )
    return rows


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


def measure_threads(repeats: int) -> list[dict]:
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
        goal = THREADS_GOAL if name == "update_into" else None
        rows.append({"call": name, "size": size, "one": one, "two": two, "speedup": speedup, "goal": goal})
        print(
            f"two threads, {name} {label(size)}: {speedup:.2f} times one thread's throughput"
            + (f" (goal >= {goal})" if goal else " (no goal)"),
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
        [sys.executable, __file__, "--stream-child", str(STREAM_TOTAL)],
        capture_output=True,
        text=True,
        check=True,
    )
    result = json.loads(child.stdout)
    print(
        f"stream of {label(result['total'])} through update, encrypted and decrypted: peak RSS "
        f"{result['above_start'] / MIB:.1f} MiB above the start (goal <= {RSS_GOAL // MIB} MiB), "
        f"{2 * result['total'] / result['seconds'] / 1e9:.2f} GB/s",
        flush=True,
    )
    return result


# ---- Cipher: many records under one key, and into a caller's buffer ------------------------


# Two loops rather than one with *key: a call with *args takes CPython's slow path, whose cost
# would be counted on both sides of the ratio.
def records_loop(function, records: list[bytes]) -> None:
    for record in records:
        function(record)


def keyed_loop(function, records: list[bytes], key: bytes) -> None:
    for record in records:
        function(record, key)


def measure_cipher(repeats: int) -> dict:
    """RECORD-byte records under one Cipher beside the one-shot calls, for each key length; and
    encrypt_into / decrypt_into beside a copy into a buffer of the same size (64 KiB) and beside
    update_into (1 MiB)."""
    rng = random.Random(6)
    records = [rng.randbytes(RECORD) for _ in range(64)]
    rows = []
    for n in [2, *KEYS]:
        key = rng.randbytes(n)
        cipher = zaq_bytes.Cipher(key)
        ciphertexts = [cipher.encrypt(r) for r in records]
        calls = {
            "Cipher.encrypt": (records_loop, (cipher.encrypt, records)),
            "Cipher.decrypt": (records_loop, (cipher.decrypt, ciphertexts)),
            "encrypt": (keyed_loop, (zaq_bytes.encrypt, records, key)),
            "decrypt": (keyed_loop, (zaq_bytes.decrypt, ciphertexts, key)),
        }
        medians = {name: t / len(records) for name, t in interleaved(calls, repeats).items()}
        rows.append({"key": n, "times": medians})
        print(
            f"{RECORD} B records, {n}-byte key: "
            + "  ".join(f"{name} {t * 1e9:.0f} ns" for name, t in medians.items()),
            flush=True,
        )
    into = []
    for size in INTO_SIZES:
        data = rng.randbytes(size)
        cipher = zaq_bytes.Cipher(rng.randbytes(16))
        ciphertext = cipher.encrypt(data)
        out = bytearray(len(ciphertext))
        for op, source in (("encrypt_into", data), ("decrypt_into", ciphertext)):
            calls = {op: (getattr(cipher, op), (source, out))}
            if size < MIB:
                calls["copy"] = (copy_loop, (source, bytearray(len(source)), 1))
                base = "copy"
            else:
                stream = cipher.encryptor() if op == "encrypt_into" else cipher.decryptor()
                calls["update_into"] = (stream.update_into, (source, out))
                base = "update_into"
            medians = interleaved(calls, repeats)
            ratio = medians[op] / medians[base]
            into.append({"op": op, "size": size, "times": medians, "base": base, "ratio": ratio})
            print(
                f"Cipher.{op} {label(size)}: {medians[op] * 1e6:.1f} us  "
                f"{base} {medians[base] * 1e6:.1f} us  ratio {ratio:.3f} (goal <= {INTO_GOAL[size]})",
                flush=True,
            )
    return {"records": rows, "into": into}


def cipher_missed(cipher: dict) -> dict[str, tuple[str, str]]:
    """The Cipher goals that these figures miss."""
    missed = {}
    rows = cipher.get("records", [])
    one_shot = {r["key"]: r["times"] for r in rows}.get(128)
    for r in rows:
        for op in ("encrypt", "decrypt"):
            ratio = r["times"][f"Cipher.{op}"] / one_shot[op] if one_shot else 0
            if ratio > RECORD_GOAL:
                missed[f"Cipher.{op} of {RECORD} B records, {r['key']}-byte key"] = (
                    "cipher",
                    f"{ratio:.3f} times the one-shot call with a 128-byte key (goal <= {RECORD_GOAL})",
                )
    for op in ("encrypt", "decrypt"):
        times = [r["times"][f"Cipher.{op}"] for r in rows]
        if times and max(times) / min(times) > RECORD_SPREAD_GOAL:
            missed[f"Cipher.{op} of {RECORD} B records across key lengths"] = (
                "cipher",
                f"slowest key {max(times) / min(times):.3f} times the fastest (goal <= {RECORD_SPREAD_GOAL})",
            )
    for r in cipher.get("into", []):
        if r["ratio"] > INTO_GOAL[r["size"]]:
            missed[f"Cipher.{r['op']} {label(r['size'])}"] = (
                "cipher",
                f"{r['ratio']:.3f} times {r['base']} (goal <= {INTO_GOAL[r['size']]})",
            )
    return missed


def cipher_tables(cipher: dict) -> list[str]:
    """The report's section on Cipher."""
    lines = [
        "",
        "## Records and buffers under one `Cipher`",
        "",
        f"{RECORD}-byte records, ns per record; the goal is Cipher calls at most {RECORD_GOAL} times the",
        f"one-shot call with a 128-byte key, and each within {RECORD_SPREAD_GOAL} of itself across keys.",
        "",
        "| key | Cipher.encrypt | Cipher.decrypt | zaq_bytes.encrypt | zaq_bytes.decrypt |",
        "|---:|---:|---:|---:|---:|",
    ]
    for r in cipher.get("records", []):
        t = r["times"]
        lines.append(
            f"| {r['key']} B | {t['Cipher.encrypt'] * 1e9:.0f} | {t['Cipher.decrypt'] * 1e9:.0f} | "
            f"{t['encrypt'] * 1e9:.0f} | {t['decrypt'] * 1e9:.0f} |"
        )
    lines += [
        "",
        "| call | size | time | beside | its time | ratio | goal |",
        "|---|---:|---:|---|---:|---:|---:|",
    ]
    for r in cipher.get("into", []):
        t = r["times"]
        lines.append(
            f"| Cipher.{r['op']} | {label(r['size'])} | {us(t[r['op']])} | {r['base']} | "
            f"{us(t[r['base']])} | {r['ratio']:.3f} | ≤ {INTO_GOAL[r['size']]} |"
        )
    return lines


# ---- verdict ----------------------------------------------------------------------------


def missed_goals(results: dict) -> dict[str, tuple[str, str]]:
    """The goals that these results miss: for each, the part that measures it and the figure."""
    missed = {}
    for r in results.get("list", []):
        if r["ratio"] > r["goal"]:
            missed[f"zaq.{r['op']} {label(r['size'])}, {r['key']}-byte key"] = (
                "list",
                f"{r['ratio']:.3f} times the floor (goal <= {r['goal']}), {r['path']}",
            )
    for r in results.get("bytes", []):
        for key, ratio in r.get("vs_copy", {}).items():
            if ratio > COPY_GOAL:
                missed[f"zaq_bytes.{r['op']} {label(r['size'])}, {key}-byte key"] = (
                    "bytes",
                    f"{ratio:.3f} times a copy (goal <= {COPY_GOAL}), {r['path']}",
                )
        for key, ratio in r.get("vs_aes", {}).items():
            if ratio >= 1:
                missed[f"zaq_bytes.{r['op']} {label(r['size'])}, {key}-byte key, beside AES"] = (
                    "bytes",
                    f"{ratio:.3f} times the fastest AES (goal < 1)",
                )
    for r in results.get("update_into", []):
        if r["ratio"] > UPDATE_INTO_GOAL:
            missed[f"{r['kind']}.update_into {label(CHUNK)}"] = (
                "update_into",
                f"{r['ratio']:.3f} times a copy (goal <= {UPDATE_INTO_GOAL})",
            )
    for r in results.get("threads", []):
        if r["goal"] and r["speedup"] < r["goal"]:
            missed[f"two threads, {r['call']} {label(r['size'])}"] = (
                "threads",
                f"{r['speedup']:.2f} times one thread (goal >= {r['goal']})",
            )
    missed.update(cipher_missed(results.get("cipher", {})))
    stream = results.get("stream")
    if stream and stream["above_start"] > RSS_GOAL:
        missed[f"stream of {label(stream['total'])}"] = (
            "stream",
            f"peak RSS {stream['above_start'] / MIB:.1f} MiB above the start (goal <= {RSS_GOAL // MIB} MiB)",
        )
    return missed


QUICK_LEAVES_OUT = "beside AES, zaq at 64 KiB, two threads, the memory of a long stream"


def verdict(missed: dict[str, tuple[str, str]], runs: int, quick: bool = False) -> list[str]:
    """One `SHORT: ...` line per goal missed, or `all goals met` (for a quick run, with the goals
    that it did not measure)."""
    again = f" (missed in each of {runs} runs)" if runs > 1 else ""
    met = f"all goals measured met (a quick run leaves out: {QUICK_LEAVES_OUT})" if quick else "all goals met"
    return [f"SHORT: {goal}: {figure}{again}" for goal, (_, figure) in missed.items()] or [met]


# ---- C++ core figures ----------------------------------------------------------------------


def core_rows(path: Path) -> list[dict]:
    """Median real time and throughput of every C++ benchmark with repetitions."""
    runs = json.loads(path.read_text())["benchmarks"]
    rows = [r for r in runs if r.get("aggregate_name") == "median"] or runs
    return [
        {
            "name": r["run_name"],
            "ns": r["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[r["time_unit"]],
            "gbps": r.get("bytes_per_second", 0) / 1e9,
        }
        for r in rows
        if not r.get("error_occurred")
    ]


def core_ratios(core: list[dict]) -> list[str]:
    """Lines of the ratios the C++ figures are judged by."""
    ns = {r["name"]: r["ns"] for r in core}
    lines = []
    for size in (MIB, 64 * MIB):
        for key in KEYS:
            enc, dec = ns.get(f"encrypt_message/{key}/{size}"), ns.get(f"decrypt_message/{key}/{size}")
            if enc and dec:
                lines.append(
                    f"| decrypt_message / encrypt_message, {label(size)}, {key}-byte key | "
                    f"{dec / enc:.2f} | ≤ 1.2 |"
                )
    for name in sorted(n for n in ns if n.startswith("encrypt_then_decrypt/")):
        _, key, size = name.split("/")
        apart = ns.get(f"encrypt_message/{key}/{size}", 0) + ns.get(f"decrypt_message/{key}/{size}", 0)
        if apart:
            lines.append(
                f"| encrypt_then_decrypt / (encrypt_message + decrypt_message), {label(int(size))} | "
                f"{ns[name] / apart:.2f} | about 1 |"
            )

    def isa_and_size(name: str) -> tuple[int, ...]:
        return tuple(int(part.split(":")[1]) for part in name.split("/")[1:])

    for name in sorted((n for n in ns if n.startswith("apply_map/")), key=isa_and_size):
        _, isa, size, placement_in, placement_out = name.split("/")
        copy = ns.get(f"copy/{size}/{placement_in}/{placement_out}")
        if copy:
            lines.append(
                f"| apply_map {ISA_NAMES[int(isa.split(':')[1])]} / copy, {label(int(size.split(':')[1]))}, "
                f"{placement_in} {placement_out} | {ns[name] / copy:.2f} | |"
            )
    return lines


ISA_NAMES = ["plain C++", "SSSE3", "AVX2", "AVX-512BW", "AVX-512 with GFNI"]


# ---- report --------------------------------------------------------------------------------


def plot(results: dict, core: list[dict], png: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(13, 9))
    ax = axes[0][0]
    for row_op, style in (("encrypt", "-"), ("decrypt", "--")):
        rows = [r for r in results.get("bytes", []) if r["op"] == row_op]
        if not rows:
            continue
        for name in [f"zaq_bytes/{KEYS[0]}", f"zaq_bytes/{KEYS[-1]}", *AES_LIBRARIES]:
            ax.plot(
                [label(r["size"]) for r in rows],
                [r["size"] / r["times"][name] / 1e9 for r in rows],
                style,
                marker="o",
                label=f"{name} {row_op}",
            )
    ax.set(title="One-shot calls, bytes to bytes (median)", xlabel="message size", ylabel="GB/s")
    ax.set_yscale("log")
    ax.legend(fontsize=7)

    ax = axes[0][1]
    copy_rows = [r for r in results.get("bytes", []) if "vs_copy" in r]
    for row_op in ("encrypt", "decrypt"):
        rows = [r for r in copy_rows if r["op"] == row_op]
        for key in KEYS:
            ax.plot(
                [label(r["size"]) for r in rows],
                [r["vs_copy"][key] for r in rows],
                marker="o",
                label=f"zaq_bytes.{row_op}, {key}-byte key",
            )
    ax.axhline(COPY_GOAL, color="grey", linestyle="--", linewidth=0.8)
    ax.set(title="zaq_bytes call / bytearray(data) (median)", xlabel="message size", ylabel="ratio")
    ax.legend(fontsize=7)

    ax = axes[1][0]
    for op in ("encrypt", "decrypt"):
        for key in KEYS:
            pts = [r for r in results.get("list", []) if r["op"] == op and r["key"] == key]
            ax.plot(
                [label(r["size"]) for r in pts],
                [r["ratio"] for r in pts],
                marker="o",
                label=f"zaq.{op}, {key}-byte key",
            )
    ax.axhline(1.05, color="grey", linestyle="--", linewidth=0.8)
    ax.axhline(1.15, color="grey", linestyle=":", linewidth=0.8)
    ax.set(title="zaq call (lists of int) / conversion floor (median)", xlabel="message size", ylabel="ratio")
    ax.legend(fontsize=7)

    ax = axes[1][1]
    series = {
        "encrypt_message/16": "encrypt_message, 16-byte key",
        "decrypt_message/16": "decrypt_message, 16-byte key",
        "aes_128_ecb": "OpenSSL AES-128-ECB",
        "memcpy_copy": "new vector + memcpy",
    }
    for prefix, name in series.items():
        pts = sorted(
            (int(r["name"].rsplit("/", 1)[1]), r["gbps"]) for r in core if r["name"].startswith(prefix + "/")
        )
        ax.plot([label(s) for s, _ in pts], [g for _, g in pts], marker="o", label=name)
    ax.set(title="C++ core throughput (median)", xlabel="message size", ylabel="GB/s")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(png, dpi=90)


def commit() -> str:
    """The commit of the source tree, with "+changes" if it differs from it."""
    try:
        head = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "status", "--porcelain", "src"], cwd=ROOT, capture_output=True, text=True
        )
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + ("+changes" if dirty.stdout.strip() else "")


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{model}, {os.cpu_count()} logical CPUs, Python {platform.python_version()}"


def us(seconds: float) -> str:
    return f"{seconds * 1e6:.2f}"


def bytes_tables(rows: list[dict]) -> list[str]:
    lines = [
        "## zaq_bytes one-shot calls beside AES-128-ECB",
        "",
        "`zaq_bytes.encrypt(data, key)` and `zaq_bytes.decrypt(encrypted_data, key)`, bytes to bytes,",
        "beside AES-128-ECB with PKCS#7 padding from cryptography and from PyCryptodome, each call with",
        "its own key set-up. Times are medians in µs; the ratios are zaq_bytes (16-byte key, 128-byte",
        "key) over the faster AES library. Goal: below 1 at every size. Path: the kernel the message's",
        "Blocks took.",
        "",
        "| call | message | path | zaq_bytes, 16 B key | zaq_bytes, 128 B key | cryptography | PyCryptodome |"
        " ratio to AES | goal |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        t = r["times"]
        if "vs_aes" not in r:
            continue
        lines.append(
            f"| {r['op']} | {label(r['size'])} | {r['path']} | "
            f"{us(t['zaq_bytes/16'])} | {us(t['zaq_bytes/128'])} | "
            f"{us(t['cryptography'])} | {us(t['PyCryptodome'])} | "
            f"{r['vs_aes'][16]:.3f}, {r['vs_aes'][128]:.3f} | < 1 |"
        )
    lines += [
        "",
        "## zaq_bytes one-shot calls beside a copy",
        "",
        "The same calls beside `bytearray(data)` on the same input, which allocates a result and copies",
        "every byte once, as an encryption must; times in µs. Goal: each call at most "
        f"{COPY_GOAL} times the copy from {label(COPY_FROM)} up.",
        "",
        "| call | message | path | zaq_bytes, 16 B key | zaq_bytes, 128 B key | copy | ratios | goal |",
        "|---|---|---|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        if "vs_copy" not in r:
            continue
        t = r["times"]
        lines.append(
            f"| {r['op']} | {label(r['size'])} | {r['path']} | "
            f"{us(t['zaq_bytes/16'])} | {us(t['zaq_bytes/128'])} | "
            f"{us(t['copy'])} | {r['vs_copy'][16]:.3f}, {r['vs_copy'][128]:.3f} | ≤ {COPY_GOAL} |"
        )
    return [*lines, ""]


def stream_tables(results: dict) -> list[str]:
    lines = []
    if "update_into" in results:
        lines += [
            "## Streams: update_into beside a copy",
            "",
            f"`update_into(chunk, out)` on {label(CHUNK)} chunks into a reused bytearray, beside",
            "`memoryview(out)[:n] = chunk` on the same sizes, times per chunk in µs. Goal: at most",
            f"{UPDATE_INTO_GOAL} times the copy.",
            "",
            "| context | update_into | copy | ratio | goal |",
            "|---|---:|---:|---:|---:|",
        ]
        lines += [
            f"| {r['kind']} | {us(r['times']['update_into'] / 8)} | {us(r['times']['copy'] / 8)} | "
            f"{r['ratio']:.3f} | ≤ {UPDATE_INTO_GOAL} |"
            for r in results["update_into"]
        ]
        lines.append("")
    if "threads" in results:
        lines += [
            "## Two threads",
            "",
            "Each thread runs the same calls on its own input (and its own Encryptor and output buffer);",
            "the figure is the throughput of two threads at once over that of one thread alone. The",
            "interpreter lock is released while the cipher runs. One-shot calls allocate their result,",
            "and page faults of two threads contend in the kernel: reported, with no goal.",
            "",
            "| call | chunk | speed-up | goal |",
            "|---|---|---:|---:|",
        ]
        lines += [
            f"| {r['call']} | {label(r['size'])} | {r['speedup']:.2f} | "
            + (f"≥ {r['goal']} |" if r["goal"] else "none |")
            for r in results["threads"]
        ]
        lines.append("")
    if "stream" in results:
        s = results["stream"]
        lines += [
            "## Memory of a long stream",
            "",
            f"A {label(s['total'])} message encrypted and decrypted through `update` in {label(CHUNK)}",
            "chunks, in a fresh process: peak resident size above the start "
            f"**{s['above_start'] / MIB:.1f} MiB** (goal at most {RSS_GOAL // MIB} MiB), at "
            f"{2 * s['total'] / s['seconds'] / 1e9:.2f} GB/s of both directions together.",
            "",
        ]
    return lines


def summary_table(results: dict) -> list[str]:
    """Encryption throughput in MB/s under a 16-byte key, one row per size, as the README shows it."""
    lists = {r["size"]: r["real"] for r in results.get("list", []) if r["op"] == "encrypt" and r["key"] == 16}
    rows = [
        "| message | path | `zaq.encrypt` (lists) | `zaq_bytes.encrypt` | cryptography AES-128-ECB + PKCS#7 |"
        " PyCryptodome AES-128-ECB + pad | `bytearray(data)` |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for r in results.get("bytes", []):
        if r["op"] != "encrypt" or r["size"] not in (16, 64 * KIB, MIB, 16 * MIB):
            continue

        def rate(seconds: float | None, size: int = r["size"]) -> str:
            if not seconds:
                return "n/a"
            rate = size / seconds / 1e6
            return f"{rate:,.0f}" if rate >= 100 else f"{rate:.1f}"

        t = r["times"]
        cells = [lists.get(r["size"]), t["zaq_bytes/16"], t["cryptography"], t["PyCryptodome"], t.get("copy")]
        rows.append(f"| {label(r['size'])} | {r['path']} | " + " | ".join(rate(c) for c in cells) + " |")
    return rows


README_START, README_END = "<!-- bench:table -->", "<!-- /bench:table -->"


def update_readme(results: dict, load: tuple[float, float], readme: Path) -> None:
    """Rewrites the README's performance table, between its bench:table markers, from this run."""
    text = readme.read_text(encoding="utf-8")
    start, end = text.index(README_START) + len(README_START), text.index(README_END)
    block = [
        "",
        *summary_table(results),
        "",
        f"Run on {machine()}, load average {load[0]:.2f} at the start and {load[1]:.2f} at the end.",
        "Path: the kernel that the message's Blocks took on this CPU.",
        "",
    ]
    readme.write_text(text[:start] + "\n".join(block) + text[end:], encoding="utf-8")


def report(
    results: dict, core: list[dict], load: tuple[float, float], out: Path, verdict_lines: list[str]
) -> None:
    lines = [
        "# Performance",
        "",
        "Written by `scripts/nox -s bench`, which runs the C++ benchmark (`bench/bench_core.cpp`) and",
        "then `bench/bench_module.py` on the installed modules. Every figure compares calls measured",
        "side by side in the same run: the calls of one table take turns, many times over, and the",
        "tables give medians and their ratios, so that other load on the machine hits both sides alike.",
        "Absolute times vary from run to run; the ratios are what the goals are about.",
        "",
        f"This run: {machine()}; load average {load[0]:.2f} at the start, {load[1]:.2f} at the end.",
        f"Built from commit {commit()}.",
        "",
        "## Verdict",
        "",
        "The goals this run missed, each with its figure, or that it met them all:",
        "",
        *(f"- {line}" for line in verdict_lines),
        "",
    ]
    if "bytes" in results:
        lines += [
            "## Summary",
            "",
            "Encryption with a 16-byte key, median throughput in MB/s: `zaq.encrypt` on lists of int,",
            "`zaq_bytes.encrypt` on bytes, AES-128-ECB with PKCS#7 padding from the two libraries, and",
            "`bytearray(data)`, a copy (measured from 64 KiB up). Path: the kernel that the message's",
            "Blocks took on this CPU.",
            "",
            *summary_table(results),
            "",
        ]
        lines += bytes_tables(results["bytes"])
    lines += stream_tables(results)
    lines += cipher_tables(results.get("cipher", {}))
    if "list" in results:
        lines += [
            "## zaq calls against the conversion floor",
            "",
            "The floor is a benchmark-only module with the same signatures and build flags that only copies",
            "its input into a result of the length the real function returns; the ratio is zaq's median over",
            "the floor's, both measured alternately in one process.",
            "",
            "| call | message | path | key | zaq (µs) | floor (µs) | ratio | goal |",
            "|---|---|---|---|---:|---:|---:|---:|",
        ]
        for r in results["list"]:
            lines.append(
                f"| {r['op']} | {label(r['size'])} | {r['path']} | {r['key']} B | {r['real'] * 1e6:.2f} | "
                f"{r['floor'] * 1e6:.2f} | {r['ratio']:.3f} | ≤ {r['goal']} |"
            )
        model = results["model"]
        lines += [
            "",
            f"Pure-Python model (`tests/reference.py`), encrypt 1 KiB with a 16-byte key: "
            f"{model['model'] * 1e3:.2f} ms, {model['model'] / model['native']:.0f} times `zaq.encrypt` "
            f"({model['native'] * 1e6:.2f} µs).",
            "",
        ]
    if core:
        lines += [
            "## C++ core (Google Benchmark, medians)",
            "",
            "What the vector paths do, and why, as measured with this benchmark: SSSE3 and NEON",
            "transform and store one 16-byte Block at a time, AVX2 two Blocks a register and AVX-512 four,",
            "eight and sixteen Blocks a loop step (unaligned loads and stores); the AVX2 path rotates",
            "bytes with per-element shifts, one micro-op each, where a shift by a count register takes a",
            "second one on the shuffle's port; the AVX-512 paths do the same four Blocks to a register, in",
            "one loop, rotating with 512-bit shifts and one bit-select, or with one GFNI instruction where",
            "the CPU has it; and stores stay ordinary: streaming stores, which bypass the cache, were no",
            "faster on 64 MiB and about twice as slow on 1 MiB. Which path a call takes depends on its size",
            "as well as the CPU (`src/cipher/affine.hpp` gives the thresholds and their measurements):",
            "SSSE3 for one or two Blocks, AVX2 up to the threshold of the 512-bit loops, which",
            "`apply_between_work` measures: each call alternates with half a microsecond of other work,",
            "as a program's calls do, so that a lower clock after 512-bit instructions shows.",
            "`encrypt_then_decrypt` alternates the two calls; each allocates its result alone, and the",
            "heap does not shrink and grow between them (the page faults of a run do not grow with its",
            "iterations). At 1 MiB an iteration still touches four buffers of 1 MiB (the message, the",
            "ciphertext and both results) where each call alone in its loop touches two: more than a",
            "second-level cache of 2 MiB holds, so that loop is slower than the two calls apart.",
            "",
            "Ratios of times from the same run:",
            "",
            "| ratio | figure | goal |",
            "|---|---:|---:|",
            *core_ratios(core),
            "",
            "`name/key bytes/message bytes`; `apply_map/isa:N/bytes:B/in:I/out:O` is the bulk transform",
            f"alone, from one buffer into another, on instruction set N ({', '.join(ISA_NAMES)} for 0 to 4),",
            "input and output I and O bytes past a 64-byte line; `copy/...` is memcpy between the same",
            "buffers. `encrypt_then_decrypt` runs one encrypt_message and one decrypt_message per iteration.",
            "",
            "| benchmark | time (ns) | GB/s |",
            "|---|---:|---:|",
        ]
        lines += [f"| {r['name']} | {r['ns']:.1f} | {r['gbps']:.2f} |" for r in core]
    lines += ["", "![throughput and ratios](performance.png)", ""]
    out.write_text("\n".join(lines), encoding="utf-8")


PARTS = ("bytes", "update_into", "cipher", "threads", "stream", "list")


def measure(parts: list[str], quick: bool, repeats: int) -> dict:
    """The figures of the parts named, in this order; quick ones only what the goals are about."""
    results: dict = {}
    gc.disable()
    if "bytes" in parts:
        if quick:
            results["bytes"] = measure_bytes(QUICK_BYTES_SIZES, repeats, aes=False)
        else:
            results["bytes"] = measure_bytes(BYTES_SIZES, repeats)
    if "update_into" in parts:
        results["update_into"] = measure_update_into(repeats)
    if "cipher" in parts:
        results["cipher"] = measure_cipher(repeats)
    if "threads" in parts:
        results["threads"] = measure_threads(repeats)
    if "stream" in parts:
        results["stream"] = measure_stream()
    if "list" in parts:
        results["list"] = measure_module(zaq_floor, QUICK_SIZES if quick else SIZES, 2 * repeats)
        if not quick:
            results["model"] = measure_model(2 * repeats)
    gc.enable()
    return results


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
    parser.add_argument("--stream-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.stream_child:
        stream_child(args.stream_child)
        return
    parts = args.parts.split(",")
    if args.quick:
        parts = [p for p in parts if p in ("bytes", "update_into", "cipher", "list")]
    global zaq_floor
    if args.floor_dir:
        sys.path.append(str(args.floor_dir))  # after site-packages: the installed zaq stays first
        import zaq_floor

    print(f"zaq from {zaq.__file__}\nzaq_bytes from {zaq_bytes.__file__}\n{machine()}")
    load_start = os.getloadavg()[0]
    results = measure(parts, args.quick, args.repeats)
    missed, runs = missed_goals(results), 1
    # On a shared machine a burst of other work can push one figure past its goal: the quick check
    # measures the parts that missed again, up to twice, and reports what missed every time.
    while args.quick and missed and runs < 3:
        again = measure(sorted({part for part, _ in missed.values()}), args.quick, args.repeats)
        missed = {goal: figure for goal, figure in missed_goals(again).items() if goal in missed}
        runs += 1
    load = (load_start, os.getloadavg()[0])
    print(f"load average {load[0]:.2f} at the start, {load[1]:.2f} at the end")
    if args.out and not args.quick:
        core = core_rows(args.core) if args.core else []
        report(results, core, load, args.out, verdict(missed, runs))
        plot(results, core, args.out.with_suffix(".png"))
        update_readme(results, load, ROOT / "README.md")
        print(f"wrote {args.out}, {args.out.with_suffix('.png')} and the table in README.md")
    print("\n".join(verdict(missed, runs, args.quick)))


if __name__ == "__main__":
    main()
