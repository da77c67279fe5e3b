"""Cipher's list calls, encrypt_many and decrypt_many, and the threads that Cipher's calls take when
asked: each record exactly what the one-record call gives, a failure named by its record's index
with nothing returned, and the same bytes for every thread count, also where a thread cannot start;
no thread left running once a call returns."""

import sys

import pytest
import zaq_bytes
from conftest import run_child

KEY = bytes(range(16))
CIPHER = zaq_bytes.Cipher(KEY)
# Where Cipher's calls start to cut a message, or the bytes of a list, between two threads
# (twice bytes_per_thread in parallel_message.hpp), and sizes around it and where three take it.
SPLIT_FROM = 8 << 20
LONG = [16 << 10, SPLIT_FROM - 1, SPLIT_FROM + 17, SPLIT_FROM * 3 // 2 + 5]
THREADS = [0, 1, 2, 3, 1000]


def records_of(sizes) -> list[bytes]:
    return [bytes((i * 7 + n) % 256 for i in range(n)) for n in sizes]


RECORDS = {
    "none": [],
    "one empty": [b""],
    "around a Block": records_of([0, 1, 15, 16, 17, 31, 32, 33, 255, 256, 257]),
    "many short": records_of(n % 200 for n in range(1000)),
    # enough bytes to be cut among threads, and the lock released
    "long": records_of([SPLIT_FROM // 5 + 3, 5, SPLIT_FROM // 5, 0, 70000] * 3),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("records", RECORDS.values(), ids=RECORDS.keys())
def test_each_record_is_what_the_one_record_call_gives(records, threads):
    ciphertexts = CIPHER.encrypt_many(records, threads=threads)
    assert type(ciphertexts) is list
    assert ciphertexts == [CIPHER.encrypt(r) for r in records]
    assert CIPHER.decrypt_many(ciphertexts, threads=threads) == records


def test_any_iterable_of_any_buffers_is_read_once():
    records = records_of([0, 5, 16, 40])
    buffers = [records[0], bytearray(records[1]), memoryview(records[2]), memoryview(b"xx" + records[3])[2:]]
    read = []

    def generated():
        for buffer in buffers:
            read.append(buffer)
            yield buffer

    expected = [CIPHER.encrypt(r) for r in records]
    assert CIPHER.encrypt_many(generated()) == expected
    assert read == buffers
    assert CIPHER.encrypt_many(tuple(buffers)) == expected
    assert CIPHER.decrypt_many(bytearray(c) for c in expected) == records
    assert CIPHER.encrypt_many({records[1]: 1}) == [expected[1]]  # a dict's keys


LENGTH, PADDING = "Encrypted data not a multiple of block size", "Invalid padding"  # the checks


def damaged(ciphertext: bytes, check: str) -> bytes:
    if check == LENGTH:
        return ciphertext[:-1]
    return ciphertext[:-16] + CIPHER.encrypt(bytes(16))[:16]  # a last Block of zeros: no padding


@pytest.mark.parametrize("check", [LENGTH, PADDING])
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("at", [0, 7, 15])
def test_a_record_that_fails_a_check_is_named_and_nothing_is_returned(at, threads, check):
    records = [bytes(SPLIT_FROM // 16 * (i % 3) + i) for i in range(16)]  # cut among threads when asked
    ciphertexts = CIPHER.encrypt_many(records)
    ciphertexts[at] = damaged(ciphertexts[at], check)
    if at < 15:  # a later failure too, of the other kind: the first counts
        ciphertexts[15] = damaged(ciphertexts[15], PADDING if check == LENGTH else LENGTH)
    with pytest.raises(zaq_bytes.DecryptionError) as raised:
        CIPHER.decrypt_many(ciphertexts, threads=threads)
    assert str(raised.value) == f"{check} in record {at}"


class Refusing:
    def __buffer__(self, flags):
        raise OverflowError("no export today")


@pytest.mark.parametrize("method", ["encrypt_many", "decrypt_many"])
@pytest.mark.parametrize("at", [0, 1, 2])
@pytest.mark.parametrize(
    ("item", "error", "text"),
    [
        ("text", TypeError, "argument 'records' item {at} must be a bytes-like object, not 'str'"),
        (None, TypeError, "argument 'records' item {at} must be a bytes-like object, not 'NoneType'"),
        (
            memoryview(bytes(32))[::2],
            BufferError,
            "argument 'records' item {at} must be a C-contiguous buffer, not a non-contiguous 'memoryview'",
        ),
        (Refusing(), OverflowError, "no export today"),
    ],
    ids=["str", "None", "strided", "exporter's own error"],
)
def test_an_item_that_is_not_a_buffer_is_named_by_its_index(method, at, item, error, text):
    records = [CIPHER.encrypt(b"a"), CIPHER.encrypt(b"b")]
    records.insert(at, item)
    with pytest.raises(error) as raised:
        getattr(CIPHER, method)(records)
    if error is OverflowError:  # the exporter's text stands, with a note naming the item
        assert str(raised.value) == text
        assert raised.value.__notes__ == [f"raised by {method}() argument 'records' item {at}"]
    else:
        assert str(raised.value) == f"{method}() " + text.format(at=at)


@pytest.mark.parametrize("method", ["encrypt_many", "decrypt_many"])
def test_what_is_not_an_iterable_is_refused_and_an_iterators_error_stands(method):
    with pytest.raises(TypeError, match=rf"^{method}\(\) argument 'records' must be an iterable of "):
        getattr(CIPHER, method)(5)

    def failing():
        yield b""
        raise KeyError("midway")

    with pytest.raises(KeyError, match="midway"):
        getattr(CIPHER, method)(failing())


def every_call(threads):
    """(name, call) for each of Cipher's calls that take threads, on a message of n bytes."""
    return [
        ("encrypt", lambda m, c: CIPHER.encrypt(m, threads=threads)),
        ("decrypt", lambda m, c: CIPHER.decrypt(c, threads=threads)),
        ("encrypt_into", lambda m, c: into(CIPHER.encrypt_into, m, len(c), threads)),
        ("decrypt_into", lambda m, c: into(CIPHER.decrypt_into, c, len(m), threads)),
        ("encrypt_many", lambda m, c: CIPHER.encrypt_many([m, m[:100]], threads=threads)[0]),
        ("decrypt_many", lambda m, c: CIPHER.decrypt_many([CIPHER.encrypt(b""), c], threads=threads)[1]),
    ]


def into(method, given: bytes, size: int, threads: int) -> bytes:
    out = bytearray(b"\xee" * (size + 3))
    assert method(given, out, threads=threads) == size
    assert out[size:] == b"\xee" * 3
    return bytes(out[:size])


@pytest.mark.thread_unsafe(reason="tens of MiB a call, on threads of the calls' own")
@pytest.mark.parametrize("n", LONG)
def test_every_thread_count_gives_the_bytes_of_one_thread(n):
    message = bytes(range(256)) * (n // 256) + bytes(n % 256)
    ciphertext = CIPHER.encrypt(message)
    for threads in THREADS:
        for name, call in every_call(threads):
            expected = message if name.startswith("decrypt") else ciphertext
            assert call(message, ciphertext) == expected, (name, threads)


@pytest.mark.thread_unsafe(reason="tens of MiB a call, on threads of the calls' own")
@pytest.mark.parametrize("threads", [1, 2])
def test_in_place_into_is_cut_among_threads_and_stays_right(threads):
    n = SPLIT_FROM + 16
    message = bytes(range(256)) * (n // 256) + bytes(16)
    memory = bytearray(message + bytes(16))
    view = memoryview(memory)
    assert CIPHER.encrypt_into(view[:n], memory, threads=threads) == n + 16
    assert memory == CIPHER.encrypt(message)
    assert CIPHER.decrypt_into(bytes(memory), memory, threads=threads) == n
    assert memory[:n] == message


@pytest.mark.parametrize(
    ("threads", "error", "text"),
    [
        (-1, ValueError, "argument 'threads' must be non-negative"),
        ("2", TypeError, "'str' object cannot be interpreted as an integer"),
        (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ],
)
@pytest.mark.parametrize("name", [name for name, _ in every_call(1)])
def test_a_thread_count_not_a_non_negative_int_is_refused(name, threads, error, text):
    call = dict(every_call(threads))[name]
    with pytest.raises(error) as raised:
        call(b"data", CIPHER.encrypt(b"data"))
    assert str(raised.value) in (text, f"{name}() {text}")


def test_threads_is_keyword_only():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        CIPHER.encrypt(b"data", 2)


@pytest.mark.thread_unsafe(reason="runs in a child process")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc, sets rlimits")
def test_no_thread_outlives_a_call_and_a_thread_that_cannot_start_leaves_its_share_to_the_caller():
    # A fork after a call finds the process with one thread; then, with no thread allowed to
    # start (root would not be held to the limit, so the child gives up root first), every call
    # still gives the bytes of one thread.
    out = run_child("""
        import os, resource, threading, zaq_bytes
        cipher = zaq_bytes.Cipher(bytes(16))
        message = bytes(range(256)) * (1 << 15)
        records = [message[:n] for n in range(0, 1 << 20, 65537)] * 8
        expected = cipher.encrypt(message), cipher.encrypt_many(records)

        def calls(threads):
            return cipher.encrypt(message, threads=threads), cipher.encrypt_many(records, threads=threads)

        assert calls(4) == expected
        print("threads after a call:", len(os.listdir("/proc/self/task")))
        child = os.fork()
        if child == 0:
            os._exit(0 if calls(2) == expected else 1)
        print("forked child:", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
        if os.getuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
        try:
            threading.Thread(target=print).start()
            print("a thread started")
        except RuntimeError:
            print("no thread starts")
        print("without threads:", calls(4) == expected, cipher.decrypt(expected[0], threads=2) == message)
    """)
    assert out[:2] == ["threads after a call: 1", "forked child: 0"]
    if "no thread starts" not in out:
        pytest.skip("this system lets a thread start over the limit")
    assert out[-1] == "without threads: True True"
