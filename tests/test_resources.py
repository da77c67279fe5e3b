"""Resources: many calls, a good share of them failing, leave memory and the reference counts of
their arguments as they were; a call too large to allocate fails cleanly and the next one works; a
failed allocation in a failing call raises MemoryError."""

import gc
import logging
import os
import subprocess
import sys
import textwrap
import tracemalloc

import pytest
import zaq

pytestmark = pytest.mark.thread_unsafe(reason="measures and limits the memory of the whole process")

KEY = list(range(16))
REFUSED_KEY = "^Key length out of bounds$"


class Index:
    """An element that is not an int itself (and not immortal, unlike small ints)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Broken(Exception):
    pass


def under_asan() -> bool:
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.slow
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident set size from /proc")
def test_a_million_calls_leave_memory_and_reference_counts_flat():
    data = [Index(i) for i in range(40)]
    key = bytearray(KEY)
    ciphertext = zaq.encrypt(list(range(40)), KEY)
    wrong_key = (9, 9, 9)
    refused_data = b"bytes are refused"
    short_key = [7]
    drained = 0

    def counted(values):
        nonlocal drained
        for v in values:
            drained += 1
            yield v

    def failing():
        yield 1
        raise Broken

    def ok_encrypt():
        assert len(zaq.encrypt(data, key)) == 48

    def ok_decrypt():
        assert len(zaq.decrypt(ciphertext, key)) == 40

    def generator_data():
        zaq.encrypt(counted(range(20)), key)

    def refused_key():
        with pytest.raises(ValueError, match=REFUSED_KEY):
            zaq.encrypt(data, short_key)

    def decrypt_refused_key():
        with pytest.raises(ValueError, match=REFUSED_KEY):
            zaq.decrypt(ciphertext, short_key)

    def bad_length():
        with pytest.raises(RuntimeError):
            zaq.decrypt(ciphertext[:-1], key)

    def bad_padding():
        with pytest.raises(RuntimeError):
            zaq.decrypt(ciphertext, wrong_key)

    def refused_argument():
        with pytest.raises(TypeError):
            zaq.encrypt(refused_data, key)

    def refused_element():
        with pytest.raises(TypeError):
            zaq.decrypt(ciphertext, [1, 256])

    def wrong_argument_count():
        with pytest.raises(TypeError):
            zaq.decrypt(ciphertext, key, data)

    def generator_refused_key():
        with pytest.raises(ValueError, match=REFUSED_KEY):
            zaq.encrypt(counted(range(5)), short_key)

    def raising_generator():
        with pytest.raises(Broken):
            zaq.encrypt(failing(), key)

    calls = [
        ok_encrypt,
        ok_decrypt,
        generator_data,
        refused_key,
        decrypt_refused_key,
        bad_length,
        bad_padding,
        refused_argument,
        refused_element,
        wrong_argument_count,
        generator_refused_key,
        raising_generator,
    ]
    arguments = [data, key, ciphertext, wrong_key, refused_data, short_key, *data]
    rounds = 100_000  # 1.2 million calls, nine in twelve of them failing

    def run(n):
        for _ in range(n):
            for call in calls:
                call()

    run(1_000)  # warm up: caches, free lists and the allocator's arenas settle here
    gc.collect()
    refcounts = [sys.getrefcount(a) for a in arguments]
    drained = 0
    tracemalloc.start()
    traced_before, rss_before = tracemalloc.get_traced_memory()[0], rss_bytes()
    run(rounds)
    gc.collect()
    traced_after, rss_after = tracemalloc.get_traced_memory()[0], rss_bytes()
    tracemalloc.stop()

    logging.getLogger(__name__).info(
        "%d calls: traced memory %d -> %d bytes, RSS %d -> %d bytes",
        rounds * len(calls),
        traced_before,
        traced_after,
        rss_before,
        rss_after,
    )
    assert drained == rounds * 25  # each generator element was taken exactly once
    assert [sys.getrefcount(a) for a in arguments] == refcounts
    assert traced_after - traced_before < 64 * 1024
    # A leak of even a few bytes per failing call would be megabytes here. AddressSanitizer
    # keeps freed blocks in quarantine, so under it the resident size says nothing.
    if not under_asan():
        assert rss_after - rss_before < 2 * 1024 * 1024


@pytest.mark.allocation_failure
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the address space size from /proc")
def test_calls_too_large_to_allocate_fail_cleanly_under_a_memory_limit():
    # A fresh interpreter whose address space may grow by 96 MiB at most: room for the two
    # vectors of a 16 MiB message, not for its result list at 8 bytes an element.
    child = textwrap.dedent(
        """
        import os, resource, sys, zaq
        KEY = list(range(16))
        expected = zaq.encrypt([1, 2, 3], KEY)

        class LongerThanMemory(list):
            def __len__(self):
                return sys.maxsize

        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        message = bytearray(16 * 2**20)
        limit = size + 16 * 2**20 + 96 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for call in (lambda: zaq.encrypt(range(2**40), KEY),
                     lambda: zaq.decrypt(LongerThanMemory([1]), KEY),
                     lambda: zaq.encrypt(message, KEY)):
            try:
                call()
                print("returned")
            except Exception as e:
                print(type(e).__name__, e, type(e.__cause__).__name__, sep=" | ")
            print(zaq.encrypt([1, 2, 3], KEY) == expected)
        """
    )
    # The free-threaded build's allocator (mimalloc) reserves address space 1 GiB at a time, and
    # the result list would fit in what it reserved before the limit: reserve 32 MiB at a time.
    # The standard build does not use it.
    env = {**os.environ, "MIMALLOC_ARENA_RESERVE": "32M"}
    result = subprocess.run(
        [sys.executable, "-c", child], capture_output=True, text=True, timeout=120, check=False, env=env
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "MemoryError | std::bad_alloc | NoneType",  # the argument's length is reserved up front
        "True",
        "MemoryError | std::bad_alloc | NoneType",  # a __len__ no machine can hold
        "True",
        "RuntimeError | Could not allocate list object! | MemoryError",  # the result list
        "True",
    ]


@pytest.mark.allocation_failure
@pytest.mark.parametrize(
    ("call", "data", "key", "refusal"),
    [
        ("decrypt", "list(range(47))", "KEY", "RuntimeError Encrypted data not a multiple of block size"),
        ("decrypt", "list(range(48))", "KEY", "RuntimeError Invalid padding"),
        ("encrypt", "[1, 2, 3]", "[7]", "ValueError Key length out of bounds"),
    ],
)
def test_a_failed_allocation_in_a_failing_call_raises_memory_error(call, data, key, refusal):
    # A fresh interpreter makes the k-th allocation of one failing call fail, for each of its first
    # 40; the first translation of a C++ exception in the process is among them. It prints k before
    # each call, so an abort names the allocation that caused it.
    pytest.importorskip("_testcapi")
    child = f"""
        import _testcapi, zaq
        KEY = list(range(16))

        def walk(call, data, key):  # in a function: storing a local never allocates
            for k in range(40):
                print(k, flush=True)
                _testcapi.set_nomemory(k, k + 1)
                try:
                    call(data, key)
                    outcome = "returned"
                except BaseException as e:
                    _testcapi.remove_mem_hooks()
                    outcome = f"{{type(e).__name__}} {{e}}".strip()
                _testcapi.remove_mem_hooks()
                print(outcome, flush=True)

        walk(zaq.{call}, {data}, {key})
        """
    command = [sys.executable, "-c", textwrap.dedent(child)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, check=False)
    lines = result.stdout.splitlines()
    assert result.returncode == 0, f"allocation {lines[-1] if lines else '?'}: {result.stderr}"
    outcomes = lines[1::2]
    assert lines[::2] == [str(k) for k in range(40)]
    # Each k up to the call's last allocation gives MemoryError, every later k the refusal itself.
    failed = outcomes.index(refusal)
    assert failed > 0
    assert outcomes == ["MemoryError"] * failed + [refusal] * (40 - failed)
