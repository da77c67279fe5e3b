"""Cipher: 100-byte records under one key beside the one-shot calls, for each key length; and
encrypt_into / decrypt_into beside a copy into a buffer of the same size (64 KiB) and beside
update_into (1 MiB)."""

from __future__ import annotations

import random
from functools import partial

import zaq_bytes
from goals import GOALS
from sampler import KIB, MIB, Placed, Staging, at_each, interleaved, label, placed, ratios
from streams import copy_into

RECORD = 100  # bytes of a record encrypted under one Cipher
KEYS = [16, 128]
INTO_SIZES = [64 * KIB, 1 * MIB]
# beside a copy at 64 KiB, update_into at 1 MiB
INTO_GOALS = {64 * KIB: GOALS["into_64k"], 1 * MIB: GOALS["into_1m"]}
RECORDS_GOAL, SPREAD_GOAL = GOALS["records"], GOALS["records_spread"]


# Two loops rather than one with *key: a call with *args takes CPython's slow path, whose cost
# would be counted on both sides of the ratio.
def records_loop(function, records: list[bytes]) -> None:
    for record in records:
        function(record)


def keyed_loop(function, records: list[bytes], key: bytes) -> None:
    for record in records:
        function(record, key)


def measure(repeats: int) -> dict:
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
            # Each call with the input at every placement against the buffer it writes into.
            staging = Staging(source)
            calls = {op: partial(Placed, getattr(cipher, op), staging, into=out)}
            if size < MIB:
                base = "copy"
                calls[base] = partial(Placed, copy_into, staging, into=memoryview(bytearray(len(source))))
            else:
                base = "update_into"
                stream = cipher.encryptor() if op == "encrypt_into" else cipher.decryptor()
                calls[base] = partial(Placed, stream.update_into, staging, into=out)
            found, goal = placed(calls, repeats), INTO_GOALS[size]
            row = {"op": op, "size": size, "times": found["times"], "base": base, "goal": goal}
            into.append(row | ratios(found["at"], op, base))
            t = found["times"]
            print(
                f"Cipher.{op} {label(size)}: {t[op] * 1e6:.1f} us  {base} {t[base] * 1e6:.1f} us  "
                f"ratio at {at_each(into[-1]['ratio_at'])}, mean {goal.judged(into[-1]['ratio'], 3)}",
                flush=True,
            )
    return {"records": rows, "into": into}


def missed(cipher: dict) -> dict[str, str]:
    found = {}
    rows = cipher.get("records", [])
    one_shot = {r["key"]: r["times"] for r in rows}.get(128)
    for r in rows:
        for op in ("encrypt", "decrypt"):
            ratio = r["times"][f"Cipher.{op}"] / one_shot[op] if one_shot else 0
            if not RECORDS_GOAL.met(ratio):
                found[f"Cipher.{op} of {RECORD} B records, {r['key']}-byte key"] = RECORDS_GOAL.judged(
                    ratio, 3
                )
    for op in ("encrypt", "decrypt"):
        times = [r["times"][f"Cipher.{op}"] for r in rows]
        if times and not SPREAD_GOAL.met(max(times) / min(times)):
            found[f"Cipher.{op} of {RECORD} B records across key lengths"] = (
                f"slowest key {SPREAD_GOAL.judged(max(times) / min(times), 3)}"
            )
    for r in cipher.get("into", []):
        if not r["goal"].met(r["ratio"]):
            found[f"Cipher.{r['op']} {label(r['size'])}"] = r["goal"].judged(r["ratio"], 3)
    return found
