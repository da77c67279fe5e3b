"""The framing's weaknesses, shown rather than claimed: Blocks are enciphered on their own (ECB)
and nothing authenticates a ciphertext, so Blocks reordered, repeated, dropped or taken from
another message under the same key decrypt without complaint, to the plaintext Blocks moved
alike; and each ciphertext byte depends on one plaintext byte alone."""

import contextlib
import random

import pytest
import zaq
import zaq_bytes


def zaq_encrypt(data: bytes, key: bytes) -> bytes:
    return bytes(zaq.encrypt(list(data), list(key)))


def zaq_decrypt(data: bytes, key: bytes) -> bytes:
    return bytes(zaq.decrypt(list(data), list(key)))


MODULES = [
    pytest.param(zaq_encrypt, zaq_decrypt, id="zaq"),
    pytest.param(zaq_bytes.encrypt, zaq_bytes.decrypt, id="zaq_bytes"),
]


def blocks(data: bytes) -> list[bytes]:
    return [data[i : i + 16] for i in range(0, len(data), 16)]


# Ciphertext Blocks 0 to 3 are one message's four Blocks, 4 to 7 another's under the same key;
# the padding Block that ends both goes last, so the padding check passes.
TAMPERED = {
    "reversed": [3, 2, 1, 0],
    "two swapped": [1, 0, 2, 3],
    "one repeated": [0, 0, 1, 2, 3],
    "one dropped": [0, 2, 3],
    "all but the padding dropped": [],
    "spliced from another message": [0, 4, 5, 3],
}


@pytest.mark.parametrize(("encrypt", "decrypt"), MODULES)
@pytest.mark.parametrize("key_length", [2, 16, 128])
@pytest.mark.parametrize("order", TAMPERED.values(), ids=TAMPERED.keys())
def test_changed_or_reordered_blocks_decrypt_without_complaint(encrypt, decrypt, key_length, order):
    rng = random.Random(key_length * 100 + len(order))
    key = rng.randbytes(key_length)
    first, second = rng.randbytes(64), rng.randbytes(64)
    *first_blocks, padding = blocks(encrypt(first, key))
    *second_blocks, second_padding = blocks(encrypt(second, key))
    assert padding == second_padding  # messages of whole Blocks end in the same padding Block
    ciphertext, plaintext = first_blocks + second_blocks, blocks(first) + blocks(second)
    tampered = b"".join(ciphertext[i] for i in order) + padding
    assert decrypt(tampered, key) == b"".join(plaintext[i] for i in order)


@pytest.mark.parametrize(("encrypt", "decrypt"), MODULES)
@pytest.mark.parametrize("key_length", [2, 16, 33, 128])
def test_each_ciphertext_byte_depends_on_one_plaintext_byte(encrypt, decrypt, key_length):
    rng = random.Random(key_length)
    key, message = rng.randbytes(key_length), rng.randbytes(48)
    ciphertext = encrypt(message, key)
    for position in range(16):
        # The same plaintext byte of each Block lands at the same ciphertext byte of that Block.
        landed = set()
        for block in range(3):
            changed = bytearray(message)
            changed[16 * block + position] ^= 1 + rng.randrange(255)
            pairs = zip(encrypt(bytes(changed), key), ciphertext, strict=True)
            differ = [i for i, (a, b) in enumerate(pairs) if a != b]
            assert len(differ) == 1
            assert differ[0] // 16 == block
            landed.add(differ[0] % 16)
        assert len(landed) == 1
        # And back: one changed ciphertext byte changes one message byte, with no error raised.
        tampered = bytearray(ciphertext)
        tampered[16 + position] ^= 0xFF
        back = decrypt(bytes(tampered), key)
        assert sum(a != b for a, b in zip(back, message, strict=True)) == 1


def test_some_wrong_keys_pass_the_padding_check():
    # The padding check is all that stands for a key check: about 1 wrong key in 200 passes it.
    rng = random.Random(2026)
    key, message = rng.randbytes(16), b"Attack at dawn"
    ciphertext = zaq_bytes.encrypt(message, key)
    passed = []
    for _ in range(5000):
        wrong = rng.randbytes(16)
        with contextlib.suppress(zaq_bytes.DecryptionError):
            passed.append(zaq_bytes.decrypt(ciphertext, wrong))
    assert 5 <= len(passed) <= 100
    assert message not in passed
