"""zaq_bytes.Cipher: one key made ready for many messages, byte for byte the one-shot calls,
into any buffer, shared by threads and pickled by its key; the size functions and the error
class of a failed check."""

import copy
import multiprocessing
import pickle
import re
import threading

import pytest
import zaq_bytes

KEYS = [bytes(range(1, 3)), bytes(range(16)), bytes(range(128))]
KEY = KEYS[1]


@pytest.mark.parametrize("key", KEYS, ids=len)
def test_every_call_equals_the_one_shot_calls(key):
    cipher = zaq_bytes.Cipher(bytearray(key))
    for n in range(101):
        message = bytes(range(n))
        ciphertext = zaq_bytes.encrypt(message, key)
        assert cipher.encrypt(message) == ciphertext
        assert cipher.decrypt(ciphertext) == message
        out = bytearray(b"\xee" * (len(ciphertext) + 3))
        assert cipher.encrypt_into(message, out) == len(ciphertext)
        assert out == ciphertext + b"\xee" * 3
        out = bytearray(b"\xee" * (n + 3))
        assert cipher.decrypt_into(ciphertext, out) == n
        assert out == message + b"\xee" * 3  # nothing written past the message
        for stream, given, expected in (
            (cipher.encryptor(), message, ciphertext),
            (cipher.decryptor(), ciphertext, message),
        ):
            assert stream.update(given) + stream.finalize() == expected


def test_streams_of_a_cipher_are_the_module_streams():
    cipher = zaq_bytes.Cipher(KEY)
    assert type(cipher.encryptor()) is zaq_bytes.Encryptor
    assert type(cipher.decryptor()) is zaq_bytes.Decryptor
    assert cipher.encryptor() is not cipher.encryptor()


@pytest.mark.parametrize(
    ("n", "ciphertext", "most"),
    [(0, 16, 0), (1, 16, 0), (15, 16, 0), (16, 32, 15), (17, 32, 15), (31, 32, 15), (32, 48, 31)],
)
def test_size_functions(n, ciphertext, most):
    assert zaq_bytes.ciphertext_length(n) == ciphertext == len(zaq_bytes.encrypt(bytes(n), KEY))
    assert zaq_bytes.max_plaintext_length(n) == most
    assert zaq_bytes.max_plaintext_length(zaq_bytes.ciphertext_length(n)) >= n


@pytest.mark.parametrize("function", [zaq_bytes.ciphertext_length, zaq_bytes.max_plaintext_length])
@pytest.mark.parametrize(
    ("argument", "error", "text"),
    [
        (-1, ValueError, "argument must be non-negative"),
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (1 << 70, OverflowError, "cannot fit .int. into an index-sized integer"),
    ],
)
def test_size_functions_refuse_what_is_no_size(function, argument, error, text):
    with pytest.raises(error, match=text):
        function(argument)


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda c: c.encrypt_into(bytes(16), bytearray(31)),
         "encrypt_into() needs ciphertext_length(16) = 32 bytes in 'out', it holds 31"),
        (lambda c: c.decrypt_into(c.encrypt(bytes(20)), bytearray(19)),
         "decrypt_into() needs 20 bytes in 'out', it holds 19 "
         "(max_plaintext_length(32) = 31 bytes always suffice)"),
    ],
)  # fmt: skip
def test_into_an_out_too_small_writes_nothing(call, text):
    cipher = zaq_bytes.Cipher(KEY)
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        call(cipher)


def read_only_outs() -> list:
    """Read-only buffers that refuse a writable export each in their own way: bytes and a
    read-only memoryview with BufferError, a read-only NumPy array with ValueError."""
    outs = [b"\0" * 64, memoryview(bytearray(64)).toreadonly()]
    try:
        import numpy as np
    except ImportError:  # no NumPy wheel for the platform under test
        return outs
    array = np.zeros(64, np.uint8)
    array.flags.writeable = False
    return [*outs, array]


@pytest.mark.parametrize("out", read_only_outs(), ids=lambda out: type(out).__name__)
@pytest.mark.parametrize("method", ["encrypt_into", "decrypt_into"])
def test_into_a_read_only_out_is_refused(out, method):
    cipher = zaq_bytes.Cipher(KEY)
    with pytest.raises(
        TypeError, match=f"^{method}\\(\\) argument 'out' must be a writable bytes-like object"
    ):
        getattr(cipher, method)(cipher.encrypt(b"x"), out)


@pytest.mark.parametrize("data_at", [0, 1, 5, 16, 40])
@pytest.mark.parametrize("out_at", [0, 1, 5, 16, 40])
@pytest.mark.parametrize("n", [0, 5, 16, 100, 5000])
def test_into_out_overlapping_data_anywhere(data_at, out_at, n):
    cipher = zaq_bytes.Cipher(KEY)
    message = bytes(range(256)) * (n // 256) + bytes(range(n % 256))
    ciphertext = cipher.encrypt(message)
    memory = bytearray(len(ciphertext) + 64)
    view = memoryview(memory)
    memory[data_at : data_at + n] = message
    assert cipher.encrypt_into(view[data_at : data_at + n], view[out_at:]) == len(ciphertext)
    assert memory[out_at : out_at + len(ciphertext)] == ciphertext
    memory[data_at : data_at + len(ciphertext)] = ciphertext
    assert cipher.decrypt_into(view[data_at : data_at + len(ciphertext)], view[out_at:]) == n
    assert memory[out_at : out_at + n] == message


def test_a_failed_check_leaves_out_as_it_was():
    cipher = zaq_bytes.Cipher(KEY)
    out = bytearray(b"\xee" * 64)
    for data in (bytes(17), cipher.encrypt(b"y" * 20)[:-16] + bytes(16)):
        with pytest.raises(zaq_bytes.DecryptionError):
            cipher.decrypt_into(data, out)
        assert out == b"\xee" * 64


WRONG = zaq_bytes.encrypt(b"message", KEY[::-1])


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda: zaq_bytes.decrypt(bytes(15), KEY), "Encrypted data not a multiple of block size"),
        (lambda: zaq_bytes.decrypt(WRONG, KEY), "Invalid padding"),
        (lambda: zaq_bytes.Cipher(KEY).decrypt(b""), "Invalid padding"),
        (lambda: zaq_bytes.Cipher(KEY).decrypt_into(bytes(17), bytearray(32)),
         "Encrypted data not a multiple of block size"),
        (lambda: zaq_bytes.Decryptor(KEY).finalize(), "Invalid padding"),
        (lambda: zaq_bytes.Cipher(KEY).decryptor().update(bytes(20)) + zaq_bytes.Decryptor(KEY).finalize(),
         "Invalid padding"),
    ],
)  # fmt: skip
@pytest.mark.parametrize("caught_as", [zaq_bytes.DecryptionError, ValueError, RuntimeError])
def test_a_failed_check_is_caught_as_value_error_or_runtime_error(call, text, caught_as):
    with pytest.raises(caught_as, match=f"^{text}$") as raised:
        call()
    assert type(raised.value) is zaq_bytes.DecryptionError


def test_decryption_error_is_both_and_a_refused_key_stays_value_error():
    assert issubclass(zaq_bytes.DecryptionError, ValueError)
    assert issubclass(zaq_bytes.DecryptionError, RuntimeError)
    with pytest.raises(ValueError, match=r"^Key length out of bounds$") as raised:
        zaq_bytes.Cipher(b"k")
    assert type(raised.value) is ValueError


def test_cipher_is_built_whole_and_final():
    with pytest.raises(TypeError, match=r"^Cipher\(\) missing required argument 'key' \(pos 1\)$"):
        zaq_bytes.Cipher()
    with pytest.raises(
        TypeError, match=r"^Cipher\(\) argument 'key' must be a bytes-like object, not 'str'$"
    ):
        zaq_bytes.Cipher("key")
    with pytest.raises(TypeError):

        class Sub(zaq_bytes.Cipher):  # type: ignore[misc]
            pass

    cipher = zaq_bytes.Cipher(KEY)
    cipher.__init__(b"other key")  # object.__init__: the key stays
    assert cipher.encrypt(b"m") == zaq_bytes.encrypt(b"m", KEY)
    with pytest.raises(AttributeError):
        cipher.key = b"x"  # type: ignore[attr-defined]


def test_pickles_by_its_key_and_repr_shows_no_key():
    key = bytes(range(200, 216))
    cipher = zaq_bytes.Cipher(key)
    for clone in [copy.copy(cipher), copy.deepcopy(cipher)] + [
        pickle.loads(pickle.dumps(cipher, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)
    ]:
        assert type(clone) is zaq_bytes.Cipher
        assert clone.encrypt(b"message") == cipher.encrypt(b"message")
    assert key.hex() not in repr(cipher)
    assert repr(key) not in repr(cipher)
    encrypt = pickle.loads(pickle.dumps(cipher.encrypt))  # a bound method, as a pool sends it
    assert encrypt(b"m") == zaq_bytes.encrypt(b"m", key)


@pytest.mark.thread_unsafe(reason="starts a pool of child processes")
def test_a_process_pool_maps_a_ciphers_method():
    cipher = zaq_bytes.Cipher(KEY)
    chunks = [bytes([i]) * i for i in range(20)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        assert pool.map(cipher.encrypt, chunks) == [zaq_bytes.encrypt(c, KEY) for c in chunks]


def test_threads_share_one_cipher():
    cipher = zaq_bytes.Cipher(KEY)
    messages = [bytes([i]) * (i * 997 % 70000) for i in range(64)]
    expected = [zaq_bytes.encrypt(m, KEY) for m in messages]
    failures = []

    def work(offset):
        for i in range(len(messages)):
            j = (i + offset) % len(messages)
            if cipher.encrypt(messages[j]) != expected[j] or cipher.decrypt(expected[j]) != messages[j]:
                failures.append(j)

    threads = [threading.Thread(target=work, args=(k * 8,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
