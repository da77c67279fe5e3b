"""zaq_bytes one-shot calls beside AES-128-ECB with PKCS#7 padding from cryptography and PyCryptodome,
and from 64 KiB up beside `bytearray(data)`, a copy of the same bytes, with the input at each of
four placements against the result."""

from __future__ import annotations

import random
from collections.abc import Callable
from functools import partial

import zaq_bytes
from goals import GOALS
from sampler import KIB, MIB, Call, Placed, Staging, at_each, interleaved, label, placed, ratios

SIZES = [16, 256, 4 * KIB, 64 * KIB, 1 * MIB, 16 * MIB]
QUICK_SIZES = [64 * KIB, 1 * MIB, 16 * MIB]
KEYS = [16, 128]
COPY_FROM = 64 * KIB  # one-shot calls are held to their goal beside a copy from this size up
AES_LIBRARIES = ("cryptography", "PyCryptodome")
AES_GOAL, COPY_GOAL = GOALS["bytes_aes"], GOALS["bytes_copy"]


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


def beside_copy(op: str, sources: dict[int, bytes], keys: dict[int, bytes], repeats: int) -> dict:
    """zaq_bytes under each key length and bytearray() of the same input, each with the input at
    every placement against its result, all interleaved (sampler.placed), with each call's ratio
    to the copy at each placement and their mean, which the goal judges."""
    stagings = {source: Staging(source) for source in {*sources.values()}}
    calls = {
        f"zaq_bytes/{n}": partial(Placed, getattr(zaq_bytes, op), stagings[sources[n]], key)
        for n, key in keys.items()
    }
    calls["copy"] = partial(Placed, bytearray, stagings[sources[KEYS[0]]])
    found = placed(calls, repeats)
    beside = {n: ratios(found["at"], f"zaq_bytes/{n}", "copy") for n in keys}
    return found | {
        "vs_copy_at": {n: r["ratio_at"] for n, r in beside.items()},
        "vs_copy": {n: r["ratio"] for n, r in beside.items()},
    }


def measure(path: Callable[[int], str], quick: bool, repeats: int) -> list[dict]:
    """One row per operation and size: zaq_bytes under each key length beside both AES libraries
    (but in a quick run), and from COPY_FROM up beside bytearray() of the same input at each
    placement (beside_copy)."""
    rng = random.Random(3)
    aes_key = rng.randbytes(16)
    libraries = {} if quick else aes_libraries()
    keys = {n: rng.randbytes(n) for n in KEYS}
    rows = []
    for size in QUICK_SIZES if quick else SIZES:
        data = rng.randbytes(size)
        for op in ("encrypt", "decrypt"):
            sources = {
                n: data if op == "encrypt" else zaq_bytes.encrypt(data, key) for n, key in keys.items()
            }
            row: dict = {"op": op, "size": size, "path": path(size), "times": {}}
            if libraries:
                aes_source = data if op == "encrypt" else libraries["cryptography"]["encrypt"](data, aes_key)
                calls: dict[str, Call] = {
                    f"zaq_bytes/{n}": (getattr(zaq_bytes, op), (sources[n], key)) for n, key in keys.items()
                }
                calls |= {library: (f[op], (aes_source, aes_key)) for library, f in libraries.items()}
                row["times"] = interleaved(calls, repeats)
                fastest = min(row["times"][library] for library in AES_LIBRARIES)
                row["vs_aes"] = {n: row["times"][f"zaq_bytes/{n}"] / fastest for n in KEYS}
            if size >= COPY_FROM:
                copy = beside_copy(op, sources, keys, repeats)
                # Where the AES comparison ran, its times of zaq_bytes stand in "times", and the
                # means over the placements in "copy_times".
                row |= copy | {"times": copy["times"] | row["times"], "copy_times": copy["times"]}
            rows.append(row)
            print(shown(row), flush=True)
    return rows


def shown(row: dict) -> str:
    """A row as the bench prints it while it runs."""
    line = f"zaq_bytes {row['op']:7} {label(row['size']):>7}, {row['path']}: " + "  ".join(
        f"{name} {t * 1e6:.2f} us" for name, t in row["times"].items()
    )
    if "vs_aes" in row:
        line += "  /fastest AES " + " ".join(AES_GOAL.show(r, 3) for r in row["vs_aes"].values())
    for n, each in row.get("vs_copy_at", {}).items():
        line += f"\n  {n}-byte key /copy at {at_each(each)}, mean {COPY_GOAL.show(row['vs_copy'][n], 3)}"
    if "held" in row and row["held"][0] < row["held"][1]:
        line += f"\n  placement kept in {row['held'][0]} of {row['held'][1]} samples"
    return line


def missed(rows: list[dict]) -> dict[str, str]:
    found = {}
    for r in rows:
        for key, ratio in r.get("vs_copy", {}).items():
            if not COPY_GOAL.met(ratio):
                found[f"zaq_bytes.{r['op']} {label(r['size'])}, {key}-byte key"] = (
                    f"{COPY_GOAL.judged(ratio, 3)}, mean of four placements, {r['path']}"
                )
        for key, ratio in r.get("vs_aes", {}).items():
            if not AES_GOAL.met(ratio):
                found[f"zaq_bytes.{r['op']} {label(r['size'])}, {key}-byte key, beside AES"] = (
                    AES_GOAL.judged(ratio, 3)
                )
    return found
