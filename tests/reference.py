"""Slow, obvious pure-Python model of the ZAQ cipher and its message layer.

It is the oracle the tests compare the extension against, and the source of tests/vectors/*.vec.
"""

from __future__ import annotations

# The four fixed values of the cipher; every stored ciphertext depends on all of them.
SCHEDULE_MULTIPLIER = 0x9E3779B97F4A7C15  # G: round key i uses (i + 1) * G mod 2**64
SUBSTITUTION_XOR = 0xA5  # X: XORed into every byte by the substitution
SUBSTITUTION_ROTATION = 3  # R: left rotation of each byte by the substitution
PERMUTATION = [8, 3, 7, 14, 0, 9, 11, 6, 5, 13, 4, 15, 1, 2, 10, 12]  # pi: new byte p is old byte pi[p]

BLOCK_SIZE = 16
MIN_KEY_LEN = 2
MAX_KEY_LEN = 128

MASK8 = 0xFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def rotl8(v: int, n: int) -> int:
    return ((v << n) | (v >> (8 - n))) & MASK8


def rotr8(v: int, n: int) -> int:
    return ((v >> n) | (v << (8 - n))) & MASK8


def rotl64(v: int, n: int) -> int:
    return ((v << n) | (v >> (64 - n))) & MASK64


def key_byte(round_key: int, j: int) -> int:
    """Byte j of a round key, byte 0 being the least significant."""
    return (round_key >> (8 * j)) & MASK8


def round_count(key_len: int) -> int:
    """Rounds for a key of key_len bytes: 8 plus one per whole 64 bits, kept within 8..32."""
    rounds = 8 + (key_len * 8) // 64
    if rounds < 8:
        rounds = 8
    if rounds > 32:
        rounds = 32
    return rounds


def round_keys(key: bytes) -> list[int]:
    """One 64-bit round key per round. Raises ValueError("Key length out of bounds")."""
    n = len(key)
    if n < MIN_KEY_LEN or n > MAX_KEY_LEN:
        raise ValueError("Key length out of bounds")
    keys = []
    for i in range(round_count(n)):
        h = 0
        w = ((i + 1) * SCHEDULE_MULTIPLIER) & MASK64  # round 0 uses G itself
        for j in range(n):
            lane = (i + j) % 8
            h ^= key[j] << (8 * lane)
            h = rotl64(h, 5)
            h ^= w  # the word constant goes in after the rotation, once per key byte
        keys.append(h)
    return keys


def substitute(state: list[int], round_key: int) -> list[int]:
    out = []
    for b in range(BLOCK_SIZE):
        v = state[b] ^ key_byte(round_key, b % 8) ^ SUBSTITUTION_XOR
        out.append(rotl8(v, SUBSTITUTION_ROTATION))
    return out


def inverse_substitute(state: list[int], round_key: int) -> list[int]:
    out = []
    for b in range(BLOCK_SIZE):
        v = rotr8(state[b], SUBSTITUTION_ROTATION)
        out.append(v ^ key_byte(round_key, b % 8) ^ SUBSTITUTION_XOR)
    return out


def permute(state: list[int]) -> list[int]:
    out = [0] * BLOCK_SIZE
    for p in range(BLOCK_SIZE):
        out[p] = state[PERMUTATION[p]]
    return out


def inverse_permute(state: list[int]) -> list[int]:
    out = [0] * BLOCK_SIZE
    for p in range(BLOCK_SIZE):
        out[PERMUTATION[p]] = state[p]
    return out


def encrypt_block(rks: list[int], block: bytes) -> bytes:
    """Encipher one 16-byte block: substitution every round, permutation in all but the last."""
    assert len(block) == BLOCK_SIZE
    state = list(block)
    rounds = len(rks)
    for r in range(rounds):
        state = substitute(state, rks[r])
        if r != rounds - 1:
            state = permute(state)
    return bytes(state)


def decrypt_block(rks: list[int], block: bytes) -> bytes:
    """Decipher one 16-byte block, undoing the rounds of encrypt_block from the last one down."""
    assert len(block) == BLOCK_SIZE
    state = list(block)
    rounds = len(rks)
    for i in range(rounds - 1, -1, -1):
        if i != rounds - 1:
            state = inverse_permute(state)
        state = inverse_substitute(state, rks[i])
    return bytes(state)


def encrypt(data: bytes, key: bytes) -> bytes:
    """PKCS#7-pad to whole blocks, then encipher each block on its own (no chaining).

    Raises ValueError("Key length out of bounds") before the message is looked at.
    """
    rks = round_keys(key)
    pad = BLOCK_SIZE - len(data) % BLOCK_SIZE  # 1..16, a whole block when already aligned
    padded = bytes(data) + bytes([pad] * pad)
    out = b""
    for offset in range(0, len(padded), BLOCK_SIZE):
        out += encrypt_block(rks, padded[offset : offset + BLOCK_SIZE])
    return out


def decrypt(data: bytes, key: bytes) -> bytes:
    """Decipher every block, then check and strip the padding.

    Checks, in order: length a multiple of 16 (RuntimeError), key length (ValueError),
    then, once every block is deciphered, the padding (RuntimeError("Invalid padding")).
    """
    n = len(data)
    if n % BLOCK_SIZE != 0:
        raise RuntimeError("Encrypted data not a multiple of block size")
    rks = round_keys(key)
    plain = b""
    for offset in range(0, n, BLOCK_SIZE):
        plain += decrypt_block(rks, data[offset : offset + BLOCK_SIZE])
    if n == 0:
        raise RuntimeError("Invalid padding")
    a = plain[n - 1]
    if a == 0 or a > BLOCK_SIZE:
        raise RuntimeError("Invalid padding")
    for pos in range(n - a, n):
        if plain[pos] != a:
            raise RuntimeError("Invalid padding")
    return plain[: n - a]
