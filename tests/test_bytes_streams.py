"""zaq_bytes streams: any split of a message gives the one-shot bytes, through update and
update_into; the Decryptor's checks at finalize; a context ends at finalize; out too small or
sharing memory with the input."""

import itertools
import random
import re

import pytest
import zaq_bytes

KEY = bytes(range(16))
MESSAGE = random.Random(100).randbytes(100)
CIPHERTEXT = zaq_bytes.encrypt(MESSAGE, KEY)
STREAMS = [(zaq_bytes.Encryptor, MESSAGE, CIPHERTEXT), (zaq_bytes.Decryptor, CIPHERTEXT, MESSAGE)]
STREAM_IDS = ["encrypt", "decrypt"]


def exact(text: str) -> str:
    return f"^{re.escape(text)}$"


def through_update(context, pieces) -> bytes:
    return b"".join(context.update(piece) for piece in pieces) + context.finalize()


def through_update_into(context, pieces) -> bytes:
    out = bytearray()
    for piece in pieces:
        buffer = bytearray(len(piece) + 16)
        out += buffer[: context.update_into(piece, buffer)]
    return bytes(out + context.finalize())


def cut(data: bytes, points) -> list[bytes]:
    bounds = [0, *points, len(data)]
    return [data[a:b] for a, b in itertools.pairwise(bounds)]


@pytest.mark.parametrize(("stream", "given", "expected"), STREAMS, ids=STREAM_IDS)
@pytest.mark.parametrize("feed", [through_update, through_update_into])
def test_every_split_gives_the_one_shot_result(stream, given, expected, feed):
    for i in range(len(given) + 1):
        assert feed(stream(KEY), cut(given, [i])) == expected, i
    for i, j in itertools.combinations_with_replacement(range(0, len(given) + 1, 7), 2):
        assert feed(stream(KEY), cut(given, [i, j])) == expected, (i, j)


@pytest.mark.parametrize(("stream", "given", "expected"), STREAMS, ids=STREAM_IDS)
def test_each_update_returns_the_whole_blocks_it_can(stream, given, expected):
    # The Encryptor gives every whole Block at once; the Decryptor holds back the last one.
    context = stream(KEY)
    encrypting = stream is zaq_bytes.Encryptor
    assert context.update(b"") == b""
    assert context.update(given[:40]) == expected[:32]
    assert context.update(memoryview(given)[40:48]) == (expected[32:48] if encrypting else b"")
    assert context.update(bytearray(given[48:])) == expected[48 if encrypting else 32 : 96]
    assert context.finalize() == expected[96:]


def test_empty_messages():
    assert through_update(zaq_bytes.Encryptor(KEY), [b"", b""]) == zaq_bytes.encrypt(b"", KEY)
    with pytest.raises(RuntimeError, match=exact("Invalid padding")):
        through_update(zaq_bytes.Decryptor(KEY), [b""])


@pytest.mark.parametrize(
    ("pieces", "text"),
    [
        ([CIPHERTEXT[:-1]], "Encrypted data not a multiple of block size"),
        ([CIPHERTEXT[:50], CIPHERTEXT[50:-8]], "Encrypted data not a multiple of block size"),
        ([CIPHERTEXT, b"x"], "Encrypted data not a multiple of block size"),
        ([CIPHERTEXT[:-16]], "Invalid padding"),  # whole Blocks, but the padding Block is missing
        ([CIPHERTEXT[:-1], bytes([CIPHERTEXT[-1] ^ 1])], "Invalid padding"),
        ([zaq_bytes.encrypt(MESSAGE, KEY[::-1])], "Invalid padding"),
    ],
)
def test_decryptor_checks_length_and_padding_at_finalize(pieces, text):
    context = zaq_bytes.Decryptor(KEY)
    for piece in pieces:
        context.update(piece)
    with pytest.raises(RuntimeError, match=exact(text)):
        context.finalize()
    with pytest.raises(ValueError, match=exact("Decryptor already finalized")):
        context.finalize()  # a failed finalize ends the context too


@pytest.mark.parametrize(("stream", "given", "expected"), STREAMS, ids=STREAM_IDS)
def test_a_finalized_context_refuses_every_call(stream, given, expected):
    context = stream(KEY)
    assert through_update(context, [given]) == expected
    text = f"^{stream.__name__} already finalized$"
    for call in (
        context.finalize,
        lambda: context.update(b""),
        lambda: context.update_into(b"", bytearray()),
    ):
        with pytest.raises(ValueError, match=text):
            call()


@pytest.mark.parametrize(("stream", "given", "expected"), STREAMS, ids=STREAM_IDS)
def test_update_into_refuses_a_short_out_and_writes_nothing(stream, given, expected):
    context = stream(KEY)
    context.update(given[:5])
    needed = 32 if stream is zaq_bytes.Encryptor else 16  # the Decryptor holds back a Block
    out = bytearray(b"\xee" * (needed - 1))
    with pytest.raises(
        ValueError, match=f"^update_into\\(\\) needs {needed} bytes in 'out', it holds {needed - 1}$"
    ):
        context.update_into(given[5:32], out)
    assert out == b"\xee" * (needed - 1)
    # the refused call changed nothing: the stream goes on as if it had not been made
    assert through_update(context, [given[5:]]) == expected


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (
            lambda c: c.update("text"),
            TypeError,
            exact("update() argument 'data' must be a bytes-like object, not 'str'"),
        ),
        (
            lambda c: c.update_into(b"", b"read-only"),
            TypeError,
            exact(
                "update_into() argument 'out' must be a writable bytes-like object, not a read-only 'bytes'"
            ),
        ),
        (
            lambda c: c.update_into(b"", None),
            TypeError,
            exact("update_into() argument 'out' must be a writable bytes-like object, not 'NoneType'"),
        ),
        (
            lambda c: c.update_into(b"", memoryview(bytearray(8))[::2]),
            BufferError,
            exact(
                "update_into() argument 'out' must be a C-contiguous buffer, not a non-contiguous "
                "'memoryview'"
            ),
        ),
    ],
)
@pytest.mark.parametrize("stream", [zaq_bytes.Encryptor, zaq_bytes.Decryptor])
def test_stream_refusals(stream, call, error, text):
    with pytest.raises(error, match=text):
        call(stream(KEY))


@pytest.mark.parametrize("stream", [zaq_bytes.Encryptor, zaq_bytes.Decryptor])
@pytest.mark.parametrize("key", [b"k", bytes(129), "sixteen byte key"])
def test_a_refused_key_fails_at_construction(stream, key):
    error, text = (
        (TypeError, f"^{stream.__name__}\\(\\) argument 'key' must be a bytes-like object, not 'str'$")
        if isinstance(key, str)
        else (ValueError, "^Key length out of bounds$")
    )
    with pytest.raises(error, match=text):
        stream(key)


@pytest.mark.parametrize(("stream", "given", "expected"), STREAMS, ids=STREAM_IDS)
@pytest.mark.parametrize("held", [0, 5, 16])
def test_update_into_the_input_itself(stream, given, expected, held):
    # Output runs ahead of the input by the bytes held from before; both must still be right.
    context = stream(KEY)
    head = context.update(given[:held])
    buffer = bytearray(given[held:]) + bytearray(32)
    view = memoryview(buffer)
    n = context.update_into(view[: len(given) - held], buffer)
    assert head + bytes(buffer[:n]) + context.finalize() == expected
    # memoryviews of one buffer, the output starting a few bytes in
    context = stream(KEY)
    head = context.update(given[:held])
    buffer = bytearray(given[held:]) + bytearray(32)
    n = context.update_into(view_of(buffer, 0, len(given) - held), view_of(buffer, 3, len(buffer)))
    assert head + bytes(buffer[3 : 3 + n]) + context.finalize() == expected


def view_of(buffer: bytearray, start: int, stop: int) -> memoryview:
    return memoryview(buffer)[start:stop]


@pytest.mark.parametrize("stream", [zaq_bytes.Encryptor, zaq_bytes.Decryptor])
def test_an_instance_without_init_is_refused_and_subclasses_are_not_allowed(stream):
    context = stream.__new__(stream)  # no key behind it
    for name, call in (
        ("update", lambda: context.update(b"x")),
        ("update_into", lambda: context.update_into(b"", bytearray())),
        ("finalize", context.finalize),
    ):
        text = f"{stream.__name__}.{name}() called on an object that __init__ did not build"
        with pytest.raises(TypeError, match=exact(text)):
            call()
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (stream,), {})


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda c: c.update(), "update() missing required argument 'data' (pos 1)"),
        (lambda c: c.update(b"", b""), "update() takes exactly 1 positional argument (2 given)"),
        (
            lambda c: c.update_into(b"", buf=bytearray()),
            "update_into() got an unexpected keyword argument 'buf'",
        ),
        (lambda c: c.finalize(b""), ".finalize() takes no arguments (1 given)"),
        (lambda c: type(c)(key=KEY, backend=None), "got an unexpected keyword argument 'backend'"),
    ],
)
@pytest.mark.parametrize("stream", [zaq_bytes.Encryptor, zaq_bytes.Decryptor])
def test_arguments_that_do_not_bind(stream, call, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        call(stream(KEY))


@pytest.mark.parametrize("stream", [zaq_bytes.Encryptor, zaq_bytes.Decryptor])
def test_after_finalize_a_refused_argument_is_reported_first(stream):
    # Arguments are bound and their buffers exported before the context is looked at.
    context = stream(KEY)
    context.update(zaq_bytes.encrypt(b"", KEY))
    context.finalize()
    with pytest.raises(TypeError, match="must be a bytes-like object"):
        context.update("text")
    with pytest.raises(TypeError, match="must be a writable bytes-like object"):
        context.update_into(b"", b"read-only")
    with pytest.raises(ValueError, match="already finalized"):
        context.update(b"")
