"""Eight threads calling at once, each with its own key, all get the results of a lone caller."""

import random
import threading

import pytest
import reference
import zaq
from conftest import run_threads

pytestmark = pytest.mark.thread_unsafe(reason="starts threads of its own and sets the switch interval")

THREADS = 8
CALLS = 2000


def test_eight_threads_with_different_keys_get_correct_results():
    rng = random.Random(8)
    keys = [list(rng.randbytes(2 + 18 * t)) for t in range(THREADS)]  # 2 to 128 bytes, 8 to 24 rounds
    messages = [rng.randbytes(rng.randrange(200)) for _ in range(16)]
    expected = [[reference.encrypt(m, bytes(k)) for m in messages] for k in keys]
    start = threading.Barrier(THREADS)
    failures: list[str] = []

    def work(t):
        start.wait()
        for i in range(CALLS):
            m = i % len(messages)
            ciphertext = zaq.encrypt(list(messages[m]), keys[t])
            if bytes(ciphertext) != expected[t][m] or bytes(zaq.decrypt(ciphertext, keys[t])) != messages[m]:
                failures.append(f"thread {t}, call {i}")
                return

    run_threads(work, THREADS)
    assert failures == []
