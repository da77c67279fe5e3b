"""zaq on lists of int beside its conversion floor: zaq_floor (bench/floor_module.cpp), built beside
the C++ benchmark with the same signatures and build flags, which only copies; and the pure-Python
model, what a user without the extension would have."""

from __future__ import annotations

import random
import statistics
import sys
from pathlib import Path

import zaq
from goals import GOALS
from sampler import interleaved, label, sample

SIZES = [16, 1 << 10, 64 << 10, 1 << 20]
QUICK_SIZES = [16, 1 << 10, 1 << 20]
KEYS = [16, 128]
GOAL_16, GOAL = GOALS["list_16"], GOALS["list"]  # at 16 B, where the call's fixed cost weighs most


def path(floor, size: int) -> str:
    """The kernel that a message of size bytes, or its ciphertext, goes through on this CPU."""
    return floor.path(size // 16 + 1) if floor else "?"


def measure(floor, quick: bool, repeats: int) -> list[dict]:
    rng = random.Random(1)
    rows = []
    for size in QUICK_SIZES if quick else SIZES:
        for key_length in KEYS:
            key = [rng.randrange(256) for _ in range(key_length)]
            data = [rng.randrange(256) for _ in range(size)]
            ciphertext = zaq.encrypt(data, key)
            for op, args in (("encrypt", (data, key)), ("decrypt", (ciphertext, key))):
                calls = {"real": (getattr(zaq, op), args), "floor": (getattr(floor, op), args)}
                medians = interleaved(calls, repeats)
                real, base = medians["real"], medians["floor"]
                goal = GOAL_16 if size == 16 else GOAL
                row = {"op": op, "size": size, "key": key_length, "real": real, "floor": base}
                rows.append(row | {"ratio": real / base, "goal": goal, "path": path(floor, size)})
                print(
                    f"zaq {op:7} {label(size):>7} key {key_length:3}: {real * 1e6:10.2f} us  "
                    f"floor {base * 1e6:10.2f} us  ratio {goal.judged(real / base, 3)}, "
                    f"{path(floor, size)}",
                    flush=True,
                )
    return rows


def measure_model(repeats: int) -> dict:
    """The pure-Python model at 1 KiB beside zaq.encrypt."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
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


def missed(rows: list[dict]) -> dict[str, str]:
    found = {}
    for r in rows:
        if not r["goal"].met(r["ratio"]):
            found[f"zaq.{r['op']} {label(r['size'])}, {r['key']}-byte key"] = (
                f"{r['goal'].judged(r['ratio'], 3)}, {r['path']}"
            )
    return found
