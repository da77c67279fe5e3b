"""zaq_bytes with the interpreter lock released (eight threads with their own keys are in
test_threads.py): one context shared by threads stays whole, a bytearray being enciphered cannot be resized
(BufferError) and may be written to without harm, and a long stream keeps memory flat."""

import logging
import os
import subprocess
import sys
import textwrap
import threading

import pytest
import zaq_bytes
from conftest import FREE_THREADED, run_threads

pytestmark = pytest.mark.thread_unsafe(reason="starts threads of its own and sets the switch interval")

THREADS = 8
BIG = 1 << 20  # well above the size from which the lock is released


@pytest.mark.parametrize("stream", [zaq_bytes.Encryptor, zaq_bytes.Decryptor])
def test_one_context_shared_by_threads_loses_no_bytes(stream):
    # A stream of one repeated byte: whatever order the threads' pieces go in, each output is
    # copies of one Block, and a held-back byte lost or doubled by a race shows in the total.
    key = bytes(range(16))
    encrypting = stream is zaq_bytes.Encryptor
    byte = b"A" if encrypting else b"Z"
    block = (
        zaq_bytes.encrypt(byte * 16, key)[:16] if encrypting else zaq_bytes.Decryptor(key).update(byte * 32)
    )
    piece = byte * (BIG + 5)  # not a whole number of Blocks, so the held bytes change every time
    context = stream(key)
    outputs: list[bytes] = []

    def work(_t):
        for _ in range(4):
            outputs.append(context.update(piece))

    run_threads(work, 4)  # 16 pieces: a whole number of Blocks in all
    assert all(out == block * (len(out) // 16) for out in outputs)
    assert sum(map(len, outputs)) == 16 * len(piece) - (0 if encrypting else 16)
    if encrypting:
        assert context.finalize() == zaq_bytes.encrypt(b"", key)
    else:
        with pytest.raises(RuntimeError, match=r"^Invalid padding$"):
            context.finalize()


@pytest.mark.skipif(
    FREE_THREADED,
    reason="the free-threaded CPython 3.13 does not lock a bytearray: resizing it races another "
    "thread's export of it, whoever exports it",
)
def test_a_bytearray_being_enciphered_cannot_be_resized():
    key = bytes(range(16))
    data = bytearray(8 * BIG)
    done = threading.Event()
    refused = 0

    def cipher(_t):
        try:
            for _ in range(40):
                zaq_bytes.encrypt(data, key)
                encryptor = zaq_bytes.Encryptor(key)
                encryptor.update_into(data, data)  # in place, through a copy
        finally:
            done.set()

    def meddle(_t):
        nonlocal refused
        while not done.is_set():
            data[12345] ^= 0xFF  # writing is allowed; the result is then unspecified
            try:
                data.append(0)
            except BufferError:
                refused += 1
                continue
            while True:  # and back, once no call holds the buffer
                try:
                    del data[-1]
                    break
                except BufferError:
                    refused += 1

    run_threads(lambda t: (cipher if t == 0 else meddle)(t), 2)
    assert len(data) == 8 * BIG
    assert refused > 0  # a resize came while the cipher ran, and was refused
    logging.getLogger(__name__).info(f"{refused} resizes refused while the cipher ran")


STREAM_CHILD = textwrap.dedent(
    """
    import zaq_bytes
    def status_mib(field):  # VmHWM is the peak of this process alone, unlike getrusage's
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) for l in status if l.startswith(field)) / 1024
    key, chunk, total = bytes(range(16)), bytes(range(256)) * 4096, {total}
    start = status_mib("VmRSS")
    encryptor, decryptor = zaq_bytes.Encryptor(key), zaq_bytes.Decryptor(key)
    plain_bytes = 0
    for _ in range(total // len(chunk)):
        plain_bytes += len(decryptor.update(encryptor.update(chunk)))
    plain_bytes += len(decryptor.update(encryptor.finalize())) + len(decryptor.finalize())
    assert plain_bytes == total
    print(f"{{start:.1f}} {{status_mib('VmHWM'):.1f}}")
    """
)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the resident set size from /proc")
def test_a_long_stream_keeps_memory_flat():
    # In a fresh interpreter, whose peak is this stream's own. ASan's quarantine keeps freed
    # memory resident, so under it the bound is wider.
    child = STREAM_CHILD.format(total=64 * BIG)
    result = subprocess.run(
        [sys.executable, "-c", child], capture_output=True, text=True, timeout=300, check=False
    )
    assert result.returncode == 0, result.stderr
    start, peak = map(float, result.stdout.split())
    logging.getLogger(__name__).info(
        f"64 MiB through update in 1 MiB chunks: RSS {start:.1f} MiB at start, peak {peak:.1f} MiB"
    )
    under_asan = "libasan" in os.environ.get("LD_PRELOAD", "")
    assert peak - start < (512 if under_asan else 32)
