"""Laws that hold for every key and message: round trip, the length law, determinism,
Block independence and agreement with the pure-Python model."""

import random

import pytest
import reference
import zaq
from hypothesis import given
from hypothesis import strategies as st

keys = st.binary(min_size=2, max_size=128)
messages = st.binary(max_size=4096)


@pytest.mark.parametrize("key_length", range(2, 129))
def test_round_trip_at_every_key_length(key_length):
    rng = random.Random(key_length)
    key = list(rng.randbytes(key_length))
    for length in (0, 1, 15, 16, 17, 255, 256, 4097):
        message = rng.randbytes(length)
        ciphertext = zaq.encrypt(list(message), key)
        assert len(ciphertext) == 16 * (length // 16 + 1)
        assert bytes(zaq.decrypt(ciphertext, key)) == message


@given(message=messages, key=keys)
def test_round_trip_and_length_law(message, key):
    ciphertext = zaq.encrypt(list(message), list(key))
    assert len(ciphertext) == 16 * (len(message) // 16 + 1)
    assert zaq.encrypt(list(message), list(key)) == ciphertext
    assert bytes(zaq.decrypt(ciphertext, list(key))) == message


@given(block=st.binary(min_size=16, max_size=16), other=st.binary(max_size=64), key=keys)
def test_equal_blocks_encipher_equally(block, other, key):
    message = block + other[: len(other) // 16 * 16] + block
    ciphertext = zaq.encrypt(list(message), list(key))
    end = len(message)
    assert ciphertext[:16] == ciphertext[end - 16 : end]


@given(message=st.binary(max_size=100), key=keys)
def test_agrees_with_reference_model(message, key):
    ciphertext = bytes(zaq.encrypt(list(message), list(key)))
    assert ciphertext == reference.encrypt(message, key)


@pytest.mark.parametrize("length", [8191, 8192, 8193, 16400])
def test_long_messages_agree_with_reference_model(length):
    # The message layer works through 8 KiB stretches: these lengths end on and across the seams.
    rng = random.Random(length)
    message, key = rng.randbytes(length), rng.randbytes(rng.randrange(2, 129))
    ciphertext = zaq.encrypt(list(message), list(key))
    assert bytes(ciphertext) == reference.encrypt(message, key)
    assert bytes(zaq.decrypt(ciphertext, list(key))) == message


@given(ciphertext=st.binary(max_size=3).map(lambda b: b * 16), key=keys)
def test_decrypt_of_arbitrary_blocks_agrees_with_reference_model(ciphertext, key):
    # Arbitrary Blocks mostly fail the padding check; both must decide alike.
    try:
        expected = reference.decrypt(ciphertext, key)
    except RuntimeError as e:
        with pytest.raises(RuntimeError, match=f"^{e}$"):
            zaq.decrypt(list(ciphertext), list(key))
    else:
        assert bytes(zaq.decrypt(list(ciphertext), list(key))) == expected


# Last bytes of the deciphered message: (pad value, how many bytes carry it, offset in that run
# of one byte that differs, or None). Only the first two are valid padding.
PADDINGS = [
    pytest.param(1, 1, None, id="pad-1"),
    pytest.param(16, 16, None, id="pad-16"),
    pytest.param(0, 1, None, id="pad-0"),
    pytest.param(17, 17, None, id="pad-17"),
    pytest.param(5, 5, 0, id="pad-5-first-byte-wrong"),
    pytest.param(16, 16, 9, id="pad-16-inner-byte-wrong"),
]


@pytest.mark.parametrize(("pad", "run", "wrong_at"), PADDINGS)
@given(key=keys, data=st.data())
def test_decrypt_accepts_exactly_the_valid_paddings(pad, run, wrong_at, key, data):
    # The plaintext is built first and enciphered with the model, so every case reaches the check.
    blocks = data.draw(st.integers(min_value=2, max_value=4))
    plain = bytearray(data.draw(st.binary(min_size=16 * blocks, max_size=16 * blocks)))
    plain[-run:] = bytes([pad] * run)
    if wrong_at is not None:
        plain[-run + wrong_at] ^= data.draw(st.integers(min_value=1, max_value=255))
    round_keys = reference.round_keys(key)
    ciphertext = b"".join(
        reference.encrypt_block(round_keys, bytes(plain[i : i + 16])) for i in range(0, len(plain), 16)
    )
    if wrong_at is None and 1 <= pad <= 16:
        assert bytes(zaq.decrypt(list(ciphertext), list(key))) == plain[:-pad]
    else:
        with pytest.raises(RuntimeError, match=r"^Invalid padding$"):
            zaq.decrypt(list(ciphertext), list(key))
