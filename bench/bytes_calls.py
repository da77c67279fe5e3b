"""zaq_bytes one-shot calls beside AES-128-ECB with PKCS#7 padding from cryptography and PyCryptodome,
and from 64 KiB up beside `bytearray(data)`, a copy of the same bytes."""

from __future__ import annotations

import random
from collections.abc import Callable

import zaq_bytes
from goals import GOALS
from sampler import KIB, MIB, Call, interleaved, label

SIZES = [16, 256, 4 * KIB, 64 * KIB, 1 * MIB, 16 * MIB]
QUICK_SIZES = [64 * KIB, 1 * MIB, 16 * MIB]
KEYS = [16, 128]
COPY_FROM = 64 * KIB  # one-shot calls are held to their goal beside a copy from this size up
AES_LIBRARIES = ("cryptography", "PyCryptodome")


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


def measure(path: Callable[[int], str], quick: bool, repeats: int) -> list[dict]:
    """One row per operation and size: zaq_bytes under each key length, both AES libraries (but in
    a quick run) and, from COPY_FROM up, bytearray() of the same input, all interleaved."""
    rng = random.Random(3)
    aes_key = rng.randbytes(16)
    libraries = {} if quick else aes_libraries()
    keys = {n: rng.randbytes(n) for n in KEYS}
    aes_goal, copy_goal = GOALS["bytes_aes"], GOALS["bytes_copy"]
    rows = []
    for size in QUICK_SIZES if quick else SIZES:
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
                    "  /fastest AES " + " ".join(aes_goal.show(r, 3) for r in row["vs_aes"].values())
                    if "vs_aes" in row
                    else ""
                )
                + (
                    "  /copy " + " ".join(copy_goal.show(r, 3) for r in row["vs_copy"].values())
                    if "vs_copy" in row
                    else ""
                )
                + f", {row['path']}",
                flush=True,
            )
    return rows


def missed(rows: list[dict]) -> dict[str, str]:
    found = {}
    aes_goal, copy_goal = GOALS["bytes_aes"], GOALS["bytes_copy"]
    for r in rows:
        for key, ratio in r.get("vs_copy", {}).items():
            if not copy_goal.met(ratio):
                found[f"zaq_bytes.{r['op']} {label(r['size'])}, {key}-byte key"] = (
                    f"{copy_goal.show(ratio, 3)} times a copy (goal <= {copy_goal.value}), {r['path']}"
                )
        for key, ratio in r.get("vs_aes", {}).items():
            if not aes_goal.met(ratio):
                found[f"zaq_bytes.{r['op']} {label(r['size'])}, {key}-byte key, beside AES"] = (
                    f"{aes_goal.show(ratio, 3)} times the fastest AES (goal < {aes_goal.value})"
                )
    return found
