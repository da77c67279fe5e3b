"""Cipher: 100-byte records under one key beside the one-shot calls, for each key length; and
encrypt_into / decrypt_into beside a copy into a buffer of the same size (64 KiB) and beside
update_into (1 MiB); and encrypt_many / decrypt_many of 100,000 records beside a call a record."""

from __future__ import annotations

import random

import zaq_bytes
from goals import GOALS
from sampler import KIB, MIB, interleaved, label
from streams import copy_loop

RECORD = 100  # bytes of a record encrypted under one Cipher
MANY = 100_000  # records of 1-199 bytes in one encrypt_many call
KEYS = [16, 128]
INTO_SIZES = [64 * KIB, 1 * MIB]
INTO_GOALS = {64 * KIB: "into_64k", 1 * MIB: "into_1m"}  # beside a copy at 64 KiB, update_into at 1 MiB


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
            goal = GOALS[INTO_GOALS[size]]
            into.append({"op": op, "size": size, "times": medians, "base": base, "ratio": ratio})
            print(
                f"Cipher.{op} {label(size)}: {medians[op] * 1e6:.1f} us  "
                f"{base} {medians[base] * 1e6:.1f} us  ratio {goal.show(ratio, 3)} (goal <= {goal.value})",
                flush=True,
            )
    return {"records": rows, "into": into, "many": many(repeats)}


def many(repeats: int) -> list[dict]:
    """Cipher.encrypt_many and decrypt_many of MANY records of 1-199 bytes beside a list
    comprehension of one call a record."""
    rng = random.Random(8)
    cipher = zaq_bytes.Cipher(rng.randbytes(16))
    records = [rng.randbytes(rng.randint(1, 199)) for _ in range(MANY)]
    ciphertexts = cipher.encrypt_many(records)
    rows = []
    for op, given in (("encrypt_many", records), ("decrypt_many", ciphertexts)):
        one = getattr(cipher, op.removesuffix("_many"))
        calls = {
            "many": (getattr(cipher, op), (given,)),
            "calls": (lambda g, one=one: [one(r) for r in g], (given,)),
        }
        times = interleaved(calls, max(5, repeats // 2), 0.05)
        ratio = times["many"] / times["calls"]
        rows.append({"op": op, "count": MANY, **times, "ratio": ratio})
        goal = GOALS["many"]
        print(
            f"Cipher.{op} of {MANY:,} records: {times['many'] * 1e3:.1f} ms, a call a record "
            f"{times['calls'] * 1e3:.1f} ms: ratio {goal.show(ratio, 3)} (goal <= {goal.value})",
            flush=True,
        )
    return rows


def missed(cipher: dict) -> dict[str, str]:
    found = {}
    rows = cipher.get("records", [])
    one_shot = {r["key"]: r["times"] for r in rows}.get(128)
    goal, spread = GOALS["records"], GOALS["records_spread"]
    for r in rows:
        for op in ("encrypt", "decrypt"):
            ratio = r["times"][f"Cipher.{op}"] / one_shot[op] if one_shot else 0
            if not goal.met(ratio):
                found[f"Cipher.{op} of {RECORD} B records, {r['key']}-byte key"] = (
                    f"{goal.show(ratio, 3)} times the one-shot call with a 128-byte key "
                    f"(goal <= {goal.value})"
                )
    for op in ("encrypt", "decrypt"):
        times = [r["times"][f"Cipher.{op}"] for r in rows]
        if times and not spread.met(max(times) / min(times)):
            found[f"Cipher.{op} of {RECORD} B records across key lengths"] = (
                f"slowest key {spread.show(max(times) / min(times), 3)} times the fastest "
                f"(goal <= {spread.value})"
            )
    for r in cipher.get("many", []):
        if not GOALS["many"].met(r["ratio"]):
            found[f"Cipher.{r['op']} of {r['count']:,} records"] = (
                f"{GOALS['many'].show(r['ratio'], 3)} times a call a record (goal <= {GOALS['many'].value})"
            )
    for r in cipher.get("into", []):
        goal = GOALS[INTO_GOALS[r["size"]]]
        if not goal.met(r["ratio"]):
            found[f"Cipher.{r['op']} {label(r['size'])}"] = (
                f"{goal.show(r['ratio'], 3)} times {r['base']} (goal <= {goal.value})"
            )
    return found
