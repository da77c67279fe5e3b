"""Eight threads at once through both modules, as the free-threaded build runs them without the
GIL (with it, the same calls interleave less): one-shot calls on inputs that every thread shares,
private and shared streams, __init__ racing the other calls on one object, and a list changed
while zaq converts it. Every result is one that a lone caller could get."""

import functools
import random
import threading

import pytest
import zaq
import zaq_bytes
from conftest import run_threads

pytestmark = pytest.mark.thread_unsafe(reason="starts threads of its own and sets the switch interval")

THREADS = 8
KEY = bytes(range(16))
STREAMS = [zaq_bytes.Encryptor, zaq_bytes.Decryptor]


def outcome(call) -> tuple[str, object]:
    """What call gives: its result, or its exception's type and text."""
    try:
        return ("returned", call())
    except Exception as error:
        return (type(error).__name__, str(error))


# zaq takes lists, and converts each element: it runs at small sizes only.
ONE_SHOT = [
    *(
        pytest.param(zaq_bytes, bytearray, size, id=f"zaq_bytes-{size}")
        for size in (16, 1024, 1 << 16, 1 << 20)
    ),
    *(pytest.param(zaq, list, size, id=f"zaq-{size}") for size in (16, 1024)),
]


@pytest.mark.parametrize(("module", "kind", "size"), ONE_SHOT)
def test_one_shot_calls_on_inputs_every_thread_shares(module, kind, size):
    rng = random.Random(size)
    message = rng.randbytes(size)
    key = kind(KEY)
    plain, cipher = kind(message), kind(zaq_bytes.encrypt(message, KEY))
    expected = (bytes(module.encrypt(plain, key)), bytes(module.decrypt(cipher, key)))
    rounds = 200 if size <= 1024 else max(4, (1 << 22) // size)
    results: list[set[tuple[bytes, bytes]]] = [set() for _ in range(THREADS)]

    def work(t):
        for _ in range(rounds):
            results[t].add((bytes(module.encrypt(plain, key)), bytes(module.decrypt(cipher, key))))

    run_threads(work, THREADS)
    assert results == [{expected}] * THREADS
    if kind is bytearray:  # every export of the shared buffers was released: they resize again
        for shared in (plain, cipher, key):
            shared.append(0)
            del shared[-1]


def pieces_of(data: bytes, t: int) -> list[bytes]:
    """data cut into pieces whose sizes depend on the thread: 1 to about 70 KB, some above the
    size from which zaq_bytes releases the GIL."""
    rng, pieces, start = random.Random(t), [], 0
    while start < len(data):
        size = rng.choice((rng.randrange(1, 100), rng.randrange(100, 5000), rng.randrange(33_000, 70_000)))
        pieces.append(data[start : start + size])
        start += size
    return pieces


def feed(context, piece: bytes, into: bool) -> bytes:
    """One update of context with piece, through update or through update_into a fresh buffer."""
    if not into:
        return context.update(piece)
    out = bytearray(len(piece) + 32)
    return bytes(out[: context.update_into(piece, out)])


@pytest.mark.parametrize("size", [1 << 16, 1 << 20])
@pytest.mark.parametrize("stream", STREAMS)
def test_private_streams_fed_in_pieces_give_the_one_shot_result(stream, size):
    message = random.Random(size).randbytes(size)
    given = message if stream is zaq_bytes.Encryptor else zaq_bytes.encrypt(message, KEY)
    expected = zaq_bytes.encrypt(message, KEY) if stream is zaq_bytes.Encryptor else message
    results: list[bytes] = [b""] * THREADS

    def work(t):
        context = stream(KEY)
        output = [feed(context, piece, i % 2 == t % 2) for i, piece in enumerate(pieces_of(given, t))]
        results[t] = b"".join(output) + context.finalize()

    run_threads(work, THREADS)
    assert results == [expected] * THREADS


def lone_caller(stream, key: bytes, held: bytes, piece: bytes) -> bytes:
    """What update(piece) returns from a stream that holds the bytes held and nothing else."""
    context = stream(key)
    assert context.update(held) == b""  # fewer bytes than the stream ever holds back
    return context.update(piece)


def linearize(stream, key: bytes, calls: list[list[tuple[bytes, bytes]]]) -> bytes:
    """The bytes a stream holds after the calls, taken in an order (each thread's in its own
    order) in which a lone caller gets every output seen; fails if there is no such order. Calls
    that could go either way (when the stream holds nothing) are tried both ways."""

    @functools.cache
    def held_after(heads: tuple[int, ...], held: bytes) -> bytes | None:
        if all(i == len(c) for i, c in zip(heads, calls, strict=True)):
            return held
        for t, i in enumerate(heads):
            if i < len(calls[t]) and lone_caller(stream, key, held, calls[t][i][0]) == calls[t][i][1]:
                piece, out = calls[t][i]
                rest = held_after((*heads[:t], i + 1, *heads[t + 1 :]), (held + piece)[len(out) :])
                if rest is not None:
                    return rest
        return None

    held = held_after((0,) * len(calls), b"")
    assert held is not None, "no order of the calls gives every output seen"
    return held


def random_pieces(t: int, count: int) -> list[bytes]:
    rng = random.Random(t)
    return [
        rng.randbytes(rng.choice((rng.randrange(32, 200), rng.randrange(33_000, 70_000))))
        for _ in range(count)
    ]


def check_finalize(stream, key: bytes, context, held: bytes) -> None:
    """context ends as a lone caller's stream holding the bytes held would."""
    model = stream(key)
    model.update(held)
    assert outcome(context.finalize) == outcome(model.finalize)


@pytest.mark.parametrize("stream", STREAMS)
def test_a_shared_stream_gives_what_a_lone_caller_would_in_some_order(stream):
    context = stream(KEY)
    calls: list[list[tuple[bytes, bytes]]] = [[] for _ in range(THREADS)]

    def work(t):
        for i, piece in enumerate(random_pieces(t, 12)):
            calls[t].append((piece, feed(context, piece, i % 2 == t % 2)))

    run_threads(work, THREADS)
    check_finalize(stream, KEY, context, linearize(stream, KEY, calls))


@pytest.mark.parametrize("stream", STREAMS)
def test_init_racing_other_calls_on_one_object(stream):
    # Half the threads build the object, each with its own key; the other half update it from
    # the start. Exactly one build wins, and no update runs on an object half built.
    context = stream.__new__(stream)
    keys = [bytes([t]) * 16 for t in range(THREADS // 2)]
    builds: list[tuple[str, object]] = []
    calls: list[list[tuple[bytes, bytes]]] = [[] for _ in range(THREADS // 2)]
    refusals: set[str] = set()
    start = threading.Barrier(THREADS)

    def build(t):
        start.wait()
        builds.append((*outcome(lambda: context.__init__(keys[t])), keys[t]))

    def update(t):
        start.wait()
        pieces = random_pieces(100 + t, 8)
        while pieces:
            result = outcome(lambda p=pieces[0]: context.update(p))
            if result[0] == "returned":
                calls[t].append((pieces.pop(0), result[1]))
            else:
                refusals.add(f"{result[0]}: {result[1]}")

    run_threads(lambda t: (build if t % 2 == 0 else update)(t // 2), THREADS)
    name = stream.__name__
    winners = [key for kind, _, key in builds if kind == "returned"]
    assert len(winners) == 1, builds
    assert {f"{kind}: {text}" for kind, text, _ in builds if kind != "returned"} <= {
        f"TypeError: {name}.__init__() called on an object already built",
        f"TypeError: {name}.__init__() called on an object that another __init__ is building",
    }
    assert refusals <= {f"TypeError: {name}.update() called on an object that __init__ did not build"}
    check_finalize(stream, winners[0], context, linearize(stream, winners[0], calls))


@pytest.mark.parametrize("size", [16, 1000])
def test_a_list_changed_while_zaq_converts_it_gives_elements_of_either_content(size):
    # zaq reads a list element by element: another thread's changes show in the result, each
    # element as it was when read. Here every element is 1 or 2 at any time.
    data, key, stop = [1] * size, list(KEY), threading.Event()
    lengths: set[int] = set()
    values: set[int] = set()

    def convert(_t):
        try:
            for _ in range(200):
                message = zaq.decrypt(zaq.encrypt(data, key), key)
                lengths.add(len(message))
                values.update(message)
        finally:
            stop.set()

    def change(_t):
        while not stop.is_set():
            for i in range(0, size, 7):
                data[i] = 3 - data[i]

    run_threads(lambda t: (convert if t == 0 else change)(t), 2)
    assert lengths == {size}
    assert values <= {1, 2}


def test_a_cipher_pickles_the_key_its_maps_came_from_while_another_thread_writes_the_key():
    # Cipher(key) reads the key once: the copy that its pickle holds is the one it enciphers
    # with, whatever another thread writes into the key's bytearray meanwhile (here it swaps
    # between two keys, which a torn read may mix). One builder beside one writer, until a
    # thousand Ciphers were built while a write went on; a key read twice gave a mismatch in
    # about one of ten of those.
    keys = (KEY, bytes(reversed(KEY)))
    key, message, stop = bytearray(keys[0]), bytes(range(48)), threading.Event()
    writes, raced, mismatches = [0], [0], []

    def build(_t):
        try:
            for _ in range(1_000_000):
                before = writes[0]
                cipher = zaq_bytes.Cipher(key)
                raced[0] += writes[0] != before
                kept = cipher.__reduce__()[1][0]
                if cipher.encrypt(message) != zaq_bytes.encrypt(message, kept):
                    mismatches.append(kept)
                if raced[0] >= 1000:
                    break
        finally:
            stop.set()

    def write(_t):
        while not stop.is_set():
            key[:] = keys[1]
            key[:] = keys[0]
            writes[0] += 1

    run_threads(lambda t: (build if t == 0 else write)(t), 2)
    assert mismatches == []
