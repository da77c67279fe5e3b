"""Cost of zaq.encrypt and zaq.decrypt against the conversion floor, measured side by side.

The floor is zaq_floor (bench/floor_module.cpp), built beside the C++ benchmark: the same
signatures and build flags, but it only copies. Both run interleaved in one process, many times
over, and the table gives medians and their ratio. With --core JSON from zaq_bench, the report in
--out also carries the C++ figures; a PNG plot is written next to it.

Usage: python bench/bench_module.py --floor-dir BUILD_DIR [--core core.json] [--out docs/performance.md]
"""

from __future__ import annotations

import argparse
import gc
import json
import random
import statistics
import sys
import time
from pathlib import Path

import zaq  # the installed module, imported before the build directory joins the path

ROOT = Path(__file__).resolve().parent.parent
SIZES = [16, 1 << 10, 64 << 10, 1 << 20]
KEYS = [16, 128]
GOALS = {16: 1.15}  # at most this times the floor; 1.05 for every larger size


def label(size: int) -> str:
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1 << 10 else f"{size} B"


def sample(fn, args, number: int) -> float:
    """Seconds per call over number calls."""
    start = time.perf_counter()
    for _ in range(number):
        fn(*args)
    return (time.perf_counter() - start) / number


def side_by_side(real, floor, args, repeats: int) -> tuple[float, float]:
    """Medians of real and floor, sampled in alternating order so drift hits both alike."""
    number = max(1, int(0.004 / max(sample(real, args, 1), 1e-7)))
    reals, floors = [], []
    for r in range(repeats):
        pair = [(real, reals), (floor, floors)]
        for fn, out in pair if r % 2 == 0 else reversed(pair):
            out.append(sample(fn, args, number))
    return statistics.median(reals), statistics.median(floors)


def measure_module(floor, repeats: int) -> list[dict]:
    rng = random.Random(1)
    rows = []
    for size in SIZES:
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
                    }
                )
                print(
                    f"{op:7} {label(size):>7} key {key_length:3}: {real * 1e6:10.2f} us  "
                    f"floor {base * 1e6:10.2f} us  ratio {real / base:.3f} (goal <= {goal})",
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


def plot(rows: list[dict], core: list[dict], png: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2 if core else 1, figsize=(12 if core else 6, 4.5), squeeze=False)
    ax = axes[0][0]
    for op in ("encrypt", "decrypt"):
        for key in KEYS:
            pts = [r for r in rows if r["op"] == op and r["key"] == key]
            ax.plot(
                [label(r["size"]) for r in pts],
                [r["ratio"] for r in pts],
                marker="o",
                label=f"{op}, {key}-byte key",
            )
    ax.axhline(1.05, color="grey", linestyle="--", linewidth=0.8)
    ax.axhline(1.15, color="grey", linestyle=":", linewidth=0.8)
    ax.set(title="Python call / conversion floor (median)", xlabel="message size", ylabel="ratio")
    ax.legend()
    if core:
        ax = axes[0][1]
        series = {
            "encrypt_message/16": "encrypt_message, 16-byte key",
            "decrypt_message/16": "decrypt_message, 16-byte key",
            "aes_128_ecb": "OpenSSL AES-128-ECB",
            "memcpy_copy": "new vector + memcpy",
        }
        for prefix, name in series.items():
            pts = [
                (int(r["name"].rsplit("/", 1)[1]), r["gbps"])
                for r in core
                if r["name"].startswith(prefix + "/")
            ]
            pts.sort()
            ax.plot([label(s) for s, _ in pts], [g for _, g in pts], marker="o", label=name)
        ax.set(title="C++ throughput (median)", xlabel="message size", ylabel="GB/s")
        ax.legend()
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def report(rows: list[dict], model: dict, core: list[dict], out: Path) -> None:
    lines = [
        "# Performance",
        "",
        "Written by `scripts/nox -s bench`; figures are medians from one run on the machine that ran it.",
        "",
        "## Python calls against the conversion floor",
        "",
        "The floor is a benchmark-only module with the same signatures and build flags that only copies its",
        "input into a result of the length the real function returns; the ratio is zaq's median over the",
        "floor's, both measured alternately in one process.",
        "",
        "| call | message | key | zaq (µs) | floor (µs) | ratio | goal |",
        "|---|---|---|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['op']} | {label(r['size'])} | {r['key']} B | {r['real'] * 1e6:.2f} | "
            f"{r['floor'] * 1e6:.2f} | {r['ratio']:.3f} | ≤ {r['goal']} |"
        )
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
            "`name/key bytes/message bytes`; `apply_map/isa:N` is the bulk transform alone on 64 KiB",
            "(0 plain C++, 1 SSSE3, 2 AVX2, 3 AVX-512 with GFNI).",
            "",
            "| benchmark | time (ns) | GB/s |",
            "|---|---:|---:|",
        ]
        lines += [f"| {r['name']} | {r['ns']:.1f} | {r['gbps']:.2f} |" for r in core]
        aes = {r["name"].rsplit("/", 1)[1]: r["ns"] for r in core if r["name"].startswith("aes_128_ecb/")}
        if "1048576" in aes:
            lines += ["", "At 1 MiB, time relative to AES-128-ECB in the same run (below 1 is faster):", ""]
            lines += [
                f"- {r['name']}: {r['ns'] / aes['1048576']:.2f}"
                for r in core
                if r["name"].endswith("/1048576") and "_message/" in r["name"]
            ]
    lines += ["", "![ratios and throughput](performance.png)", ""]
    out.write_text("\n".join(lines), encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--floor-dir", type=Path, required=True, help="directory holding the zaq_floor module"
    )
    parser.add_argument("--core", type=Path, help="JSON output of zaq_bench")
    parser.add_argument("--out", type=Path, help="Markdown report to write, with a PNG beside it")
    parser.add_argument("--repeats", type=int, default=41)
    args = parser.parse_args()

    sys.path.append(str(args.floor_dir))  # after site-packages: the installed zaq stays first
    import zaq_floor

    print(f"zaq from {zaq.__file__}")
    gc.disable()
    rows = measure_module(zaq_floor, args.repeats)
    model = measure_model(args.repeats)
    gc.enable()
    if args.out:
        core = core_rows(args.core) if args.core else []
        report(rows, model, core, args.out)
        plot(rows, core, args.out.with_suffix(".png"))
        print(f"wrote {args.out} and {args.out.with_suffix('.png')}")


if __name__ == "__main__":
    main()
