"""zaq_bytes one-shot calls: the same ciphertext as zaq and the reference model, every kind of
buffer read as raw bytes, and every refusal with its exact type and text, in zaq's order."""

import array
import inspect
import mmap
import random

import pytest
import reference
import zaq
import zaq_bytes
from conftest import vector_params

try:
    import numpy as np
except ImportError:  # no NumPy wheel for the platform under test: its cases are left out
    np = None

KEY = bytes(range(16))


def test_module_surface_doc_strings_and_signatures():
    assert zaq_bytes.__doc__ == (
        "ZAQ on bytes: C-contiguous buffers in, bytes out, in one call, as a stream or under a Cipher"
    )
    names = [n for n in dir(zaq_bytes) if not n.startswith("__")]
    assert names == [
        "Cipher",
        "Column",
        "ColumnStream",
        "DecryptionError",
        "Decryptor",
        "Encryptor",
        "block_size",
        "ciphertext_length",
        "decrypt",
        "encrypt",
        "key_size",
        "max_plaintext_length",
    ]
    # the sizes the cipher accepts, as a key at each end and just past it shows
    assert zaq_bytes.block_size == len(zaq_bytes.encrypt(b"", KEY)) == 16
    assert zaq_bytes.key_size == range(2, 129)
    for length in (zaq_bytes.key_size[0] - 1, zaq_bytes.key_size[-1] + 1):
        with pytest.raises(ValueError, match="Key length out of bounds"):
            zaq_bytes.Cipher(bytes(length))
    for length in (zaq_bytes.key_size[0], zaq_bytes.key_size[-1]):
        zaq_bytes.Cipher(bytes(length))
    assert zaq_bytes.encrypt.__doc__ == "Encrypt data with ZAQ; returns bytes"
    assert zaq_bytes.decrypt.__doc__ == "Decrypt data with ZAQ; returns bytes"
    assert str(inspect.signature(zaq_bytes.encrypt)) == "(data, key)"
    assert str(inspect.signature(zaq_bytes.decrypt)) == "(encrypted_data, key)"
    for stream in (zaq_bytes.Encryptor, zaq_bytes.Decryptor):
        assert str(inspect.signature(stream)) == "(key)"
        assert str(inspect.signature(stream.update_into)) == "(self, /, data, out)"


@pytest.mark.parametrize("key_length", range(2, 129))
def test_agrees_with_zaq_and_the_reference_at_every_key_length(key_length):
    rng = random.Random(key_length)
    key = rng.randbytes(key_length)
    lengths = [0, rng.randrange(1, 48), rng.randrange(48, 5001)]
    for length in lengths:
        message = rng.randbytes(length)
        ciphertext = zaq_bytes.encrypt(message, key)
        assert type(ciphertext) is bytes
        assert ciphertext == bytes(zaq.encrypt(list(message), list(key)))
        if length < 48:  # the model is slow
            assert ciphertext == reference.encrypt(message, key)
        plain = zaq_bytes.decrypt(ciphertext, key)
        assert type(plain) is bytes
        assert plain == message


@pytest.mark.parametrize("record", vector_params("message.vec"))
def test_message_vectors(record):
    assert zaq_bytes.encrypt(record["Plain"], record["Key"]) == record["Cipher"]
    assert zaq_bytes.decrypt(encrypted_data=record["Cipher"], key=record["Key"]) == record["Plain"]


def buffer_kinds(raw: bytes, tmp_path) -> list:
    """raw as each kind of C-contiguous buffer; wider items are read as their raw bytes."""
    # A file of its own for each call: Windows refuses to rewrite a file that is still mapped.
    path = tmp_path / f"data{len(list(tmp_path.iterdir()))}"
    path.write_bytes(raw or b"\0")
    with path.open("r+b") as file:
        mapped = mmap.mmap(file.fileno(), 0)
    if not raw:  # an mmap cannot be empty; a zero-length view of one can
        mapped = memoryview(mapped)[:0]
    words = array.array("I")
    words.frombytes(raw)
    kinds = [
        bytes(raw),
        bytearray(raw),
        memoryview(raw),
        memoryview(bytearray(raw)).cast("B", (len(raw) // 4, 4)) if raw else memoryview(b""),
        words,
        mapped,
    ]
    if np is not None:
        kinds.append(np.frombuffer(raw, dtype=np.uint8))
        kinds.append(np.frombuffer(raw, dtype=np.uint32).reshape(-1, 2))  # two-dimensional, C order
    return kinds


@pytest.mark.parametrize("length", [0, 8, 48])
def test_every_buffer_kind_is_read_as_raw_bytes(length, tmp_path):
    message = random.Random(length).randbytes(length)
    ciphertext = zaq_bytes.encrypt(message, KEY)
    for data in buffer_kinds(message, tmp_path):
        assert zaq_bytes.encrypt(data, KEY) == ciphertext, type(data)
    for key in buffer_kinds(KEY, tmp_path):
        assert zaq_bytes.encrypt(message, key) == ciphertext, type(key)
    for encrypted in buffer_kinds(ciphertext, tmp_path):
        assert zaq_bytes.decrypt(encrypted, KEY) == message, type(encrypted)


def test_arguments_are_left_unchanged_and_results_are_fresh():
    data, key = bytearray(b"some message"), bytearray(KEY)
    first = zaq_bytes.encrypt(data, key)
    assert data == b"some message"
    assert key == KEY
    assert zaq_bytes.decrypt(first, key) == data
    assert zaq_bytes.encrypt(data, key) == first


def not_bytes(function: str, name: str, given: str) -> str:
    return f"^{function}\\(\\) argument '{name}' must be a bytes-like object, not '{given}'$"


def not_contiguous(function: str, name: str, given: str) -> str:
    return (
        f"^{function}\\(\\) argument '{name}' must be a C-contiguous buffer, not a non-contiguous '{given}'$"
    )


STRIDED = memoryview(bytes(range(32)))[::2]
# A Fortran-order array is contiguous, but not in C order; without NumPy a strided view stands in.
FORTRAN = STRIDED if np is None else np.zeros((4, 4), dtype=np.uint8, order="F")
ONE_BLOCK = zaq_bytes.encrypt(b"", KEY)


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: zaq_bytes.encrypt("text", KEY), TypeError, not_bytes("encrypt", "data", "str")),
        (lambda: zaq_bytes.encrypt(b"", 16), TypeError, not_bytes("encrypt", "key", "int")),
        (lambda: zaq_bytes.encrypt(None, None), TypeError, not_bytes("encrypt", "data", "NoneType")),
        (lambda: zaq_bytes.encrypt([1, 2], KEY), TypeError, not_bytes("encrypt", "data", "list")),
        (lambda: zaq_bytes.decrypt("x" * 16, KEY), TypeError, not_bytes("decrypt", "encrypted_data", "str")),
        (lambda: zaq_bytes.decrypt(b"x" * 15, "k"), TypeError, not_bytes("decrypt", "key", "str")),
        (
            lambda: zaq_bytes.encrypt(STRIDED, KEY),
            BufferError,
            not_contiguous("encrypt", "data", "memoryview"),
        ),
        (
            lambda: zaq_bytes.encrypt(b"", FORTRAN),
            BufferError,
            not_contiguous("encrypt", "key", "memoryview" if np is None else "numpy.ndarray"),
        ),
        (
            lambda: zaq_bytes.decrypt(STRIDED, KEY),
            BufferError,
            not_contiguous("decrypt", "encrypted_data", "memoryview"),
        ),
        (lambda: zaq_bytes.encrypt(b"abc", b"k"), ValueError, "^Key length out of bounds$"),
        (lambda: zaq_bytes.encrypt(b"abc", bytes(129)), ValueError, "^Key length out of bounds$"),
        # the length is checked before the key, the key before the padding
        (
            lambda: zaq_bytes.decrypt(b"x" * 15, b"k"),
            RuntimeError,
            "^Encrypted data not a multiple of block size$",
        ),
        (lambda: zaq_bytes.decrypt(b"", b"k"), ValueError, "^Key length out of bounds$"),
        (lambda: zaq_bytes.decrypt(b"", KEY), RuntimeError, "^Invalid padding$"),
        (lambda: zaq_bytes.decrypt(ONE_BLOCK, KEY[::-1]), RuntimeError, "^Invalid padding$"),
        # arguments that do not bind: CPython's texts, naming the function and never an argument
        (
            lambda: zaq_bytes.encrypt(b""),
            TypeError,
            r"^encrypt\(\) missing required argument 'key' \(pos 2\)$",
        ),
        (
            lambda: zaq_bytes.decrypt(key=KEY),
            TypeError,
            r"^decrypt\(\) missing required argument 'encrypted_data' \(pos 1\)$",
        ),
        (
            lambda: zaq_bytes.encrypt(b"", KEY, data=b""),
            TypeError,
            r"^argument for encrypt\(\) given by name \('data'\) and position \(1\)$",
        ),
        (
            lambda: zaq_bytes.encrypt(b"", KEY, b""),
            TypeError,
            r"^encrypt\(\) takes exactly 2 positional arguments \(3 given\)$",
        ),
        (
            lambda: zaq_bytes.encrypt(b"", KEY, mode="ecb"),
            TypeError,
            r"^encrypt\(\) got an unexpected keyword argument 'mode'$",
        ),
    ],
)
def test_refusals(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_wrong_keys_agree_with_zaq():
    # Under a wrong key a padding check mostly fails; where it passes, both modules return alike.
    rng = random.Random(5)
    for _ in range(200):
        ciphertext, key = rng.randbytes(32), rng.randbytes(rng.randrange(2, 20))
        try:
            expected = bytes(zaq.decrypt(list(ciphertext), list(key)))
        except RuntimeError as e:
            with pytest.raises(RuntimeError, match=f"^{e}$"):
                zaq_bytes.decrypt(ciphertext, key)
        else:
            assert zaq_bytes.decrypt(ciphertext, key) == expected
