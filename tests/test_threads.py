"""Eight threads calling at once, each with its own key, all get the results of a lone caller:
through zaq's lists, and through zaq_bytes's one-shot calls and streams with the interpreter lock
released on large inputs."""

import random
import threading

import pytest
import reference
import zaq
import zaq_bytes
from conftest import run_threads

pytestmark = pytest.mark.thread_unsafe(reason="starts threads of its own and sets the switch interval")

THREADS = 8
BIG = 1 << 20  # well above the size from which zaq_bytes releases the lock


def zaq_round_trip(message: bytes, key: bytes) -> tuple[bytes, bytes, bytes]:
    ciphertext = zaq.encrypt(list(message), list(key))
    return bytes(ciphertext), bytes(ciphertext), bytes(zaq.decrypt(ciphertext, list(key)))


def bytes_round_trip(message: bytes, key: bytes) -> tuple[bytes, bytes, bytes]:
    """The one-shot ciphertext, the one an Encryptor writes into a buffer, and its decryption."""
    ciphertext = zaq_bytes.encrypt(message, key)
    encryptor, out = zaq_bytes.Encryptor(key), bytearray(len(ciphertext))
    n = encryptor.update_into(message, out)
    out[n:] = encryptor.finalize()
    return ciphertext, bytes(out), zaq_bytes.decrypt(out, key)


# round trip, the model its ciphertexts are checked against, message sizes, calls per thread;
# zaq converts every element of a list, so it runs at small sizes only
WAYS = [
    pytest.param(
        zaq_round_trip, reference.encrypt, lambda rng: [rng.randrange(200) for _ in range(16)], 2000, id="zaq"
    ),
    pytest.param(
        bytes_round_trip, zaq_bytes.encrypt, lambda rng: [0, 17, 5000, 70_000, BIG + 3], 60, id="zaq_bytes"
    ),
]


@pytest.mark.parametrize(("round_trip", "model", "sizes", "calls"), WAYS)
def test_eight_threads_with_different_keys_get_correct_results(round_trip, model, sizes, calls):
    rng = random.Random(8)
    keys = [rng.randbytes(2 + 18 * t) for t in range(THREADS)]  # 2 to 128 bytes, 8 to 24 rounds
    messages = [rng.randbytes(n) for n in sizes(rng)]
    expected = [[(model(m, k), model(m, k), m) for m in messages] for k in keys]
    start = threading.Barrier(THREADS)
    failures: list[str] = []

    def work(t):
        start.wait()
        for i in range(calls):
            m = i % len(messages)
            if round_trip(messages[m], keys[t]) != expected[t][m]:
                failures.append(f"thread {t}, call {i}")
                return

    run_threads(work, THREADS)
    assert failures == []
