"""atheris on the zaq_bytes module: arbitrary, often hostile buffers and other objects as the
arguments of encrypt, decrypt and the streams. Only TypeError, ValueError, RuntimeError,
BufferError or the argument's own exception may come out; every result equals zaq's, and a
stream cut into arbitrary pieces gives the one-shot result or fails as it does.

    python fuzz/fuzz_bytes.py -max_total_time=60
"""

import array
import contextlib
import gc
import sys

import atheris
import zaq
import zaq_bytes

ALLOWED = (TypeError, ValueError, RuntimeError, BufferError)


class Boom(Exception):
    """The arguments' own exception, raised from __buffer__."""


class Exporter:
    """An object whose __buffer__ returns a view of its bytes, or raises, or returns something else."""

    def __init__(self, raw: bytes, how: int):
        self.raw, self.how = bytearray(raw), how

    def __buffer__(self, flags):
        if self.how == 0:
            raise Boom("__buffer__")
        if self.how == 1:
            return b"not a memoryview"
        return memoryview(self.raw)

    def __release_buffer__(self, view):
        view.release()


class Maker:
    """Builds one argument from the fuzzer's bytes; raw is its contents when it is a C-contiguous
    buffer (and None when the call must refuse it)."""

    def __init__(self, fdp: atheris.FuzzedDataProvider):
        self.fdp = fdp

    def choice(self, n: int) -> int:
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def argument(self, limit: int) -> tuple[object, bytes | None]:
        fdp = self.fdp
        raw = fdp.ConsumeBytes(self.choice(limit))
        kind = self.choice(12)
        if kind == 0:
            return raw, raw
        if kind == 1:
            return bytearray(raw), raw
        if kind == 2:
            return memoryview(raw), raw
        if kind == 3:  # strided: refused, unless it is a single item
            step = fdp.ConsumeIntInRange(2, 4)
            view = memoryview(raw)[::step]
            return view, (view.tobytes() if len(view) <= 1 else None)
        if kind == 4:
            typecode = "BbHhIiLlQqfd"[self.choice(12)]
            words = array.array(typecode)
            words.frombytes(raw[: len(raw) - len(raw) % words.itemsize])
            return words, words.tobytes()
        if kind == 5 and raw:  # two-dimensional, C order
            rows = fdp.ConsumeIntInRange(1, min(4, len(raw)))
            cut = raw[: len(raw) - len(raw) % rows]
            return memoryview(cut).cast("B", (rows, len(cut) // rows)), cut
        if kind == 6:
            exporter = Exporter(raw, self.choice(3))
            return exporter, (raw if exporter.how == 2 else None)
        if kind == 7:
            return raw.decode("latin-1"), None
        if kind == 8:
            return fdp.ConsumeInt(4), None
        if kind == 9:
            return None, None
        if kind == 10:
            return list(raw), None
        return memoryview(bytearray(raw)).toreadonly(), raw


def zaq_result(function, data: bytes, key: bytes) -> bytes | Exception:
    try:
        return bytes(function(list(data), list(key)))
    except (ValueError, RuntimeError) as e:
        return e


def same_outcome(got: bytes | Exception, expected: bytes | Exception) -> bool:
    if isinstance(expected, Exception):
        return type(got) is type(expected) and str(got) == str(expected)
    return got == expected


def one_shot(fdp: atheris.FuzzedDataProvider, maker: Maker) -> None:
    encrypting = fdp.ConsumeBool()
    data, data_raw = maker.argument(200)
    key, key_raw = maker.argument(140)
    function = zaq_bytes.encrypt if encrypting else zaq_bytes.decrypt
    try:
        got: bytes | Exception = function(data, key)
    except Boom:
        return
    except ALLOWED as e:
        got = e
    if data_raw is None or key_raw is None:
        if not isinstance(got, TypeError | BufferError):
            raise AssertionError(f"{function.__name__} accepted {type(data)} / {type(key)}: {got!r}")
        return
    expected = zaq_result(zaq.encrypt if encrypting else zaq.decrypt, data_raw, key_raw)
    if not same_outcome(got, expected):
        raise AssertionError(f"{function.__name__}: {got!r}, zaq gives {expected!r}")


def stream(fdp: atheris.FuzzedDataProvider) -> None:
    encrypting = fdp.ConsumeBool()
    key = fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 20))
    message = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 300))
    if not encrypting and fdp.ConsumeBool():
        # half the time a real ciphertext, else arbitrary bytes
        with contextlib.suppress(ValueError):
            message = zaq_bytes.encrypt(message, key)
    expected = zaq_result(zaq.encrypt if encrypting else zaq.decrypt, message, key)
    try:
        context = (zaq_bytes.Encryptor if encrypting else zaq_bytes.Decryptor)(key)
    except ValueError as e:
        # A stream refuses a key at once, before a length it has not seen yet.
        refusal = zaq_result(zaq.encrypt, b"", key)
        if not same_outcome(e, refusal):
            raise AssertionError(f"constructor: {e!r}, zaq gives {refusal!r}") from e
        return
    out, start = bytearray(), 0
    got: bytes | Exception
    try:
        while start < len(message):
            # empty pieces too; once the fuzzer's bytes run out, the rest in one piece
            length = fdp.ConsumeIntInRange(0, 40) if fdp.remaining_bytes() else len(message)
            piece = message[start : start + length]
            start += len(piece)
            if fdp.ConsumeBool():
                out += context.update(piece)
            else:
                room = bytearray(len(piece) + fdp.ConsumeIntInRange(0, 32))
                try:
                    out += room[: context.update_into(piece, room)]
                except ValueError:  # out too small: nothing written, the piece goes in again
                    out += context.update(piece)
        got = bytes(out + context.finalize())
    except RuntimeError as e:
        got = e
    if not same_outcome(got, expected):
        raise AssertionError(f"stream: {got!r}, zaq gives {expected!r}")


calls = 0


def test_one_input(data: bytes) -> None:
    global calls
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        one_shot(fdp, Maker(fdp))
    else:
        stream(fdp)
    calls += 1
    if calls % 1000 == 0:
        gc.collect()  # a reference count gone wrong shows up here, if not before


if __name__ == "__main__":
    atheris.instrument_all()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
