"""The C++ core's figures: zaq_bench (bench/bench_core.cpp, Google Benchmark) writes them as JSON,
read here into rows and the ratios they are judged by."""

from __future__ import annotations

import json
from pathlib import Path

from goals import GOALS
from sampler import MIB, label

KEYS = [16, 128]
DECRYPT_GOAL = GOALS["core_decrypt"]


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
    goal = DECRYPT_GOAL
    lines = []
    for size in (MIB, 64 * MIB):
        for key in KEYS:
            enc, dec = ns.get(f"encrypt_message/{key}/{size}"), ns.get(f"decrypt_message/{key}/{size}")
            if enc and dec:
                lines.append(
                    f"| decrypt_message / encrypt_message, {label(size)}, {key}-byte key | "
                    f"{goal.show(dec / enc, 2)} | {goal.cell} |"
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
