"""The weaknesses the README warns of, shown rather than claimed: under one key the cipher is
a fixed byte shuffle and rotation followed by an XOR with a key-derived 16-byte value, so a
single known plaintext Block, or the padding Block that ends every message of whole Blocks,
decrypts everything else enciphered under that key; at 8, 16 and 24 rounds the rotation and
X drop out, and pairs of key bits cancel each other."""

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


def encrypt_blocks(message: bytes, key: bytes) -> bytes:
    """The ciphertext of message without its padding Block; message is whole Blocks."""
    return bytes(zaq.encrypt(list(message), list(key)))[: len(message)]


# Key lengths by round count: 2, 7 -> 8 rounds, 64, 71 -> 16, 128 -> 24, 16 -> 10. Every byte of
# every round gets the same X, so X's part of each byte is the XOR of X rotated by 3 * 1, ...,
# 3 * rounds bits; eight in a row are all eight rotations and cancel, as 0xA5 has four bits set.
@pytest.mark.thread_unsafe(reason="monkeypatch changes the reference model for every thread")
@pytest.mark.parametrize(
    ("key_length", "whole_turns"), [(2, True), (7, True), (64, True), (71, True), (128, True), (16, False)]
)
def test_rounds_in_eights_only_move_bytes_and_x_drops_out(key_length, whole_turns, monkeypatch):
    rng = random.Random(2000 + key_length)
    key = rng.randbytes(key_length)
    rounds = reference.round_count(key_length)
    message = rng.randbytes(64)
    ciphertext = encrypt_blocks(message, key)

    # No rotation: ciphertext byte p is plaintext byte s[p] XOR a value that depends on p alone.
    constant = encrypt_blocks(bytes(16), key)
    moved = b"".join(
        xor(bytes(message[i + s] for s in positions_after(rounds)), constant) for i in range(0, 64, 16)
    )
    assert (ciphertext == moved) == whole_turns

    monkeypatch.setattr(reference, "SUBSTITUTION_XOR", 0)
    assert (reference.encrypt(message, key)[:64] == ciphertext) == whole_turns


def test_eight_and_twenty_four_rounds_move_bytes_alike():
    # pi is one 16-cycle, so its 7th and 23rd powers agree: a 2-byte and a 128-byte key give
    # ciphers that differ in their constant alone.
    rng = random.Random(24)
    short, long = rng.randbytes(2), rng.randbytes(128)
    message = rng.randbytes(160)
    constants = xor(encrypt_blocks(bytes(16), short), encrypt_blocks(bytes(16), long))
    assert xor(encrypt_blocks(message, short), encrypt_blocks(message, long)) == constants * 10


@pytest.mark.parametrize("key_length", [2, 9, 16, 128])
def test_flipping_bit_b_plus_3_of_a_key_byte_and_bit_b_of_the_next_changes_nothing(key_length):
    # The schedule rotates left by 5 after each key byte and moves on one lane (8 bits), so bit
    # b + 3 of key byte j lands on bit b of the lane where key byte j + 1 goes in, b = 0..4.
    rng = random.Random(3000 + key_length)
    key = rng.randbytes(key_length)
    message = list(rng.randbytes(48))
    expected = zaq.encrypt(message, list(key))
    for j in range(key_length - 1):
        for b in range(5):
            twin = bytearray(key)
            twin[j] ^= 1 << (b + 3)
            twin[j + 1] ^= 1 << b
            assert zaq.encrypt(message, list(twin)) == expected, (j, b)
            twin[j + 1] ^= 1 << b  # either flip alone changes the cipher
            assert zaq.encrypt(message, list(twin)) != expected, (j, b)


def test_two_byte_keys_give_2048_ciphers():
    # 16 key bits less the 5 cancelling pairs. The shuffle is fixed by the key length, so the
    # ciphertext of the empty message tells the ciphers apart.
    ciphers = {bytes(zaq.encrypt([], [k >> 8, k & 0xFF])) for k in range(1 << 16)}
    assert len(ciphers) == 2**11


@pytest.mark.parametrize("key_length", [2, 16, 33, 128])
def test_padding_block_alone_recovers_a_message_of_whole_blocks(key_length):
    # A message of whole Blocks ends in a Block of sixteen 0x10 bytes: no known plaintext needed.
    rng = random.Random(4000 + key_length)
    key = rng.randbytes(key_length)
    rounds = reference.round_count(key_length)  # public: follows from the key length alone

    secret = rng.randbytes(80)
    ciphertext = bytes(zaq.encrypt(list(secret), list(key)))
    whitening = xor(ciphertext[-16:], key_independent_map(bytes([16] * 16), rounds))
    recovered = b"".join(
        key_independent_unmap(xor(ciphertext[i : i + 16], whitening), rounds)
        for i in range(0, len(secret), 16)
    )
    assert recovered == secret


# log2 of the number of distinct ciphers that keys of each length give, by ranges of lengths.
# docs/security.md prints this table.
DISTINCT_CIPHER_BITS = (
    [(n, 3 * n + 5) for n in range(2, 20)]
    + [(n, 63) for n in range(20, 24)]
    + [
        (n, bits)
        for first, bits in ((24, 64), (32, 61), (40, 64), (48, 63), (56, 64))
        for n in range(first, first + 8)
    ]
    + [(n, 49) for n in range(64, 72)]
    + [
        (n, bits)
        for first, bits in ((72, 64), (80, 63), (88, 64), (96, 61), (104, 64), (112, 63), (120, 64))
        for n in range(first, first + 8)
    ]
    + [(128, 57)]
)


def gf2_rank(vectors: list[int]) -> int:
    """Rank over GF(2) of bit vectors held as ints, by elimination on the leading bit."""
    basis: dict[int, int] = {}
    for v in vectors:
        while v:
            top = v.bit_length() - 1
            if top not in basis:
                basis[top] = v
                break
            v ^= basis[top]
    return len(basis)


def distinct_cipher_bits(key_length: int, encrypt_empty) -> int:
    # Under keys of one length the cipher is a fixed linear map plus a constant, and the constant
    # is affine in the key bits, so the ciphers differ exactly as the constants do: 2 ** rank of
    # the key bits' effect on it. encrypt_empty(key) enciphers the padding Block, which shows the
    # constant through the same fixed linear map.
    def block(key: bytes) -> int:
        return int.from_bytes(encrypt_empty(key)[:16], "little")

    zero = block(bytes(key_length))
    effects = []
    for bit in range(8 * key_length):
        key = bytearray(key_length)
        key[bit // 8] = 1 << (bit % 8)
        effects.append(block(bytes(key)) ^ zero)
    return gf2_rank(effects)


def test_distinct_ciphers_per_key_length_match_the_table():
    def module(key: bytes) -> bytes:
        return bytes(zaq.encrypt([], list(key)))

    measured = [(n, distinct_cipher_bits(n, module)) for n in range(2, 129)]
    assert measured == DISTINCT_CIPHER_BITS
    # No length gets past 2**64: every round key comes from one 64-bit key part.
    assert max(bits for _, bits in measured) == 64


@pytest.mark.parametrize("key_length", [2, 8, 24, 64, 128])
def test_distinct_cipher_count_agrees_with_the_reference_model(key_length):
    def model(key: bytes) -> bytes:
        return reference.encrypt(b"", key)

    assert distinct_cipher_bits(key_length, model) == dict(DISTINCT_CIPHER_BITS)[key_length]
