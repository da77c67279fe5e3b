"""The weakness the README warns of, shown rather than claimed: under one key the cipher is
a fixed byte shuffle and rotation followed by an XOR with a key-derived 16-byte value, so a
single known plaintext Block decrypts everything else enciphered under that key."""

import random

import pytest
import reference
import zaq


def encrypt_block(block: bytes, key: bytes) -> bytes:
    return bytes(zaq.encrypt(list(block), list(key)))[:16]


def positions_after(rounds: int) -> list[int]:
    """Where each output byte comes from after the rounds - 1 permutation steps."""
    source = list(range(16))
    for _ in range(rounds - 1):
        source = [source[reference.PERMUTATION[p]] for p in range(16)]
    return source


def key_independent_map(block: bytes, rounds: int) -> bytes:
    """The linear part: rotate every byte by R per round, then move it as the permutation steps do."""
    rotation = reference.SUBSTITUTION_ROTATION * rounds % 8
    return bytes(reference.rotl8(block[s], rotation) for s in positions_after(rounds))


def key_independent_unmap(block: bytes, rounds: int) -> bytes:
    rotation = reference.SUBSTITUTION_ROTATION * rounds % 8
    out = bytearray(16)
    for q, s in enumerate(positions_after(rounds)):
        out[s] = reference.rotr8(block[q], rotation)
    return bytes(out)


def xor(a: bytes, b: bytes) -> bytes:
    return bytes(x ^ y for x, y in zip(a, b, strict=True))


@pytest.mark.parametrize("key_length", [2, 8, 16, 33, 127, 128])
def test_xor_of_three_ciphertexts_is_ciphertext_of_xor(key_length):
    # Affine over GF(2): E(a) ^ E(b) ^ E(c) == E(a ^ b ^ c) for any Blocks a, b, c.
    rng = random.Random(key_length)
    key = rng.randbytes(key_length)
    for _ in range(20):
        a, b, c = (rng.randbytes(16) for _ in range(3))
        lhs = xor(xor(encrypt_block(a, key), encrypt_block(b, key)), encrypt_block(c, key))
        assert lhs == encrypt_block(xor(xor(a, b), c), key)


@pytest.mark.parametrize("key_length", [2, 8, 16, 33, 127, 128])
def test_one_known_block_recovers_any_message_without_the_key(key_length):
    rng = random.Random(1000 + key_length)
    key = rng.randbytes(key_length)
    rounds = reference.round_count(key_length)  # public: follows from the key length alone

    known_plain = rng.randbytes(16)
    known_cipher = encrypt_block(known_plain, key)
    whitening = xor(known_cipher, key_independent_map(known_plain, rounds))

    secret = rng.randbytes(200)
    ciphertext = bytes(zaq.encrypt(list(secret), list(key)))
    recovered = b"".join(
        key_independent_unmap(xor(ciphertext[i : i + 16], whitening), rounds)
        for i in range(0, len(ciphertext), 16)
    )
    assert bytes(recovered[: len(secret)]) == secret
