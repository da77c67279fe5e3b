"""atheris on the zaq_bytes module: arbitrary, often hostile buffers and other objects as the
arguments of encrypt, decrypt and the streams. Only TypeError, ValueError, RuntimeError,
BufferError or the argument's own exception may come out; every result equals zaq's, and a
stream cut into arbitrary pieces gives the one-shot result or fails as it does. A Cipher's calls
give the same, also into an out of any size placed anywhere against data, and write nothing
else; a failed check is a DecryptionError with zaq's text.

    python fuzz/fuzz_bytes.py -max_total_time=60
"""

import array
import contextlib
import gc
import mmap
import os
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
        # a failed check, zaq's RuntimeError, is zaq_bytes' DecryptionError with the same text
        wanted = zaq_bytes.DecryptionError if type(expected) is RuntimeError else type(expected)
        return type(got) is wanted and str(got) == str(expected)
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
        if fdp.ConsumeBool():
            context = (zaq_bytes.Encryptor if encrypting else zaq_bytes.Decryptor)(key)
        else:  # the stream of a Cipher
            made = zaq_bytes.Cipher(key)
            context = made.encryptor() if encrypting else made.decryptor()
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


# What fills the memory around data and out: no Block-aligned repetition, so a stray byte shows.
FILLER = bytes(i * 131 % 251 for i in range(64 * 1024))


class TwoMappings:
    """One memory file mapped twice, made once: the same bytes at two addresses."""

    size = 64 * 1024
    base = 16 * 1024  # where data starts: room for out before it

    def __init__(self):
        fd = os.memfd_create("zaq-fuzz-bytes")
        os.ftruncate(fd, self.size)
        self.first, self.second = mmap.mmap(fd, self.size), mmap.mmap(fd, self.size)
        os.close(fd)


mappings: TwoMappings | None = None


def place(fdp: atheris.FuzzedDataProvider, given: bytes, out_size: int):
    """given as data and an out of out_size bytes, placed by the fuzzer: apart, in one bytearray
    anywhere around data, or through a second mapping of the memory at or before data. Returns
    data, out, the memory that holds out and where out starts in it."""
    global mappings
    n = len(given)
    how = fdp.ConsumeIntInRange(0, 2)
    if how == 2 and n + out_size + 64 <= TwoMappings.size - TwoMappings.base:
        mappings = mappings or TwoMappings()
        back = fdp.ConsumeIntInRange(0, n + 16)
        base = TwoMappings.base
        first, second = mappings.first, mappings.second
        first[:] = FILLER[: TwoMappings.size]
        first[base : base + n] = given
        reader, writer = (second, first) if fdp.ConsumeBool() else (first, second)
        out_at = base - back
        data, out = memoryview(reader)[base : base + n], memoryview(writer)[out_at : out_at + out_size]
        return data, out, first, out_at
    if how == 1:  # one bytearray: out from 16 bytes past its own size before data to 16 past data
        data_at = out_size + 32
        memory = bytearray(FILLER[: data_at + n + out_size + 48])
        memory[data_at : data_at + n] = given
        out_at = data_at + fdp.ConsumeIntInRange(-out_size - 16, n + 16)
        view = memoryview(memory)
        return view[data_at : data_at + n], view[out_at : out_at + out_size], memory, out_at
    memory = bytearray(b"\xee" * (out_size + 32))
    return given, memoryview(memory)[16 : 16 + out_size], memory, 16


def into(fdp: atheris.FuzzedDataProvider, made, encrypting: bool, given: bytes, expected) -> None:
    """encrypt_into or decrypt_into, with out of a size around the result's, placed anywhere:
    the result in out and nothing else written, or an error that writes nothing."""
    n = len(given)
    needed = len(expected) if isinstance(expected, bytes) else n
    out_size = max(0, needed + fdp.ConsumeIntInRange(-20, 20))
    data, out, memory, out_at = place(fdp, given, out_size)
    before = bytes(memory)
    try:
        got: int | Exception = (made.encrypt_into if encrypting else made.decrypt_into)(data, out)
    except (ValueError, RuntimeError) as e:
        got = e
    finally:
        if isinstance(data, memoryview):
            data.release()
        out.release()
    after = bytes(memory)
    if isinstance(expected, Exception):
        if not same_outcome(got, expected) or after != before:
            raise AssertionError(f"into: {got!r}, zaq gives {expected!r}, out changed: {after != before}")
        return
    if out_size < len(expected):
        needs = f"ciphertext_length({n}) = {len(expected)}" if encrypting else f"{len(expected)}"
        text = f"{'en' if encrypting else 'de'}crypt_into() needs {needs} bytes in 'out', it holds {out_size}"
        if not encrypting:
            text += f" (max_plaintext_length({n}) = {zaq_bytes.max_plaintext_length(n)} bytes always suffice)"
        if type(got) is not ValueError or str(got) != text or after != before:
            raise AssertionError(f"into a short out: {got!r}, not {text!r}, out changed: {after != before}")
        return
    wanted = before[:out_at] + expected + before[out_at + len(expected) :]
    if got != len(expected) or after != wanted:
        raise AssertionError(f"into: {got!r} for {len(expected)} bytes, memory right: {after == wanted}")


def cipher(fdp: atheris.FuzzedDataProvider) -> None:
    key = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 20))
    try:
        made = zaq_bytes.Cipher(key)
    except ValueError as e:
        refusal = zaq_result(zaq.encrypt, b"", key)
        if not same_outcome(e, refusal):
            raise AssertionError(f"Cipher: {e!r}, zaq gives {refusal!r}") from e
        return
    encrypting = fdp.ConsumeBool()
    given = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 600))
    if given and fdp.ConsumeIntInRange(0, 15) == 0:  # past the 4 KiB stretches of the transforms
        given *= 9000 // len(given) + 1
    if not encrypting and fdp.ConsumeBool():  # a real ciphertext, else arbitrary bytes
        given = zaq_bytes.encrypt(given, key)
    expected = zaq_result(zaq.encrypt if encrypting else zaq.decrypt, given, key)
    if fdp.ConsumeBool():
        into(fdp, made, encrypting, given, expected)
        return
    try:
        got: bytes | Exception = (made.encrypt if encrypting else made.decrypt)(given)
    except (ValueError, RuntimeError) as e:
        got = e
    if not same_outcome(got, expected):
        raise AssertionError(f"Cipher: {got!r}, zaq gives {expected!r}")


calls = 0


def test_one_input(data: bytes) -> None:
    global calls
    fdp = atheris.FuzzedDataProvider(data)
    which = fdp.ConsumeIntInRange(0, 2)
    if which == 0:
        one_shot(fdp, Maker(fdp))
    elif which == 1:
        stream(fdp)
    else:
        cipher(fdp)
    calls += 1
    if calls % 1000 == 0:
        gc.collect()  # a reference count gone wrong shows up here, if not before


if __name__ == "__main__":
    atheris.instrument_all()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
