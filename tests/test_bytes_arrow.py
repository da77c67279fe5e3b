"""Cipher.encrypt_array and decrypt_array: Arrow arrays and streams in through the PyCapsule
Interface, each record exactly what the one-record call gives, nulls and slices kept, a failing
record named by its index, every structure received released once, the result exported to any
consumer. A small producer and consumer written on ctypes stand in for pyarrow where it is missing
(and count releases); pyarrow and Polars cases skip without them."""

import ctypes
import struct
from pathlib import Path

import pytest
import zaq_bytes
from conftest import run_child, run_threads

KEY = bytes(range(16))
CIPHER = zaq_bytes.Cipher(KEY)
Records = list[bytes | None]

# ---- the C Data Interface on ctypes: a producer that counts releases, and a consumer


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


RELEASE = {s: ctypes.CFUNCTYPE(None, ctypes.POINTER(s)) for s in (ArrowSchema, ArrowArray, ArrowArrayStream)}
# The same release called from Python with the interpreter lock held. Through RELEASE the call
# lets the lock go and the callback takes it back: at exit, a daemon thread would ask for it
# from an interpreter already finalized (a debug build crashes there).
HELD_RELEASE = {s: ctypes.PYFUNCTYPE(None, ctypes.POINTER(s)) for s in RELEASE}
ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.c_void_p),
    ("dictionary", ctypes.c_void_p),
    ("release", RELEASE[ArrowSchema]),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.c_void_p),
    ("dictionary", ctypes.c_void_p),
    ("release", RELEASE[ArrowArray]),
    ("private_data", ctypes.c_void_p),
]
GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA),
    ("get_next", GET_NEXT),
    ("get_last_error", ctypes.c_void_p),
    ("release", RELEASE[ArrowArrayStream]),
    ("private_data", ctypes.c_void_p),
]

new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
NAMES = {ArrowSchema: b"arrow_schema", ArrowArray: b"arrow_array", ArrowArrayStream: b"arrow_array_stream"}


def buffer_of(data: bytes):
    return ctypes.create_string_buffer(data, len(data) or 1)


class Producer:
    """Records as an Arrow array of one format ("z", "Z", "vz", "u"), `skip` records of filler
    before them (a slice), through __arrow_c_array__ or, with `chunks`, __arrow_c_stream__. Every
    structure handed out is counted, and so is every release of one."""

    def __init__(self, records: Records, fmt: bytes = b"z", skip: int = 0, chunks: int = 0):
        self.format, self.skip, self.chunks = fmt, skip, chunks
        self.records = records
        self.kept: list = []  # what the structures point into, alive while they may be read
        self.given = self.released = 0

    def counted(self, kind):
        def release(p):
            self.released += 1
            p.contents.release = RELEASE[kind]()

        callback = RELEASE[kind](release)
        self.kept.append(callback)
        self.given += 1
        return callback

    def fill_schema(self, s: ArrowSchema) -> None:
        s.format, s.name, s.flags = self.format, b"", 2
        s.release = self.counted(ArrowSchema)

    def fill_array(self, a: ArrowArray, records: Records) -> None:
        values = [b"\xee" * 5] * self.skip + [r or b"" for r in records]
        valid = [True] * self.skip + [r is not None for r in records]
        bits = sum(v << i for i, v in enumerate(valid)).to_bytes(len(valid) // 8 + 1, "little")
        if self.format.startswith(b"v"):
            data = b"".join(v for v in values if len(v) > 12)
            views, at = [], 0
            for v in values:
                if len(v) <= 12:
                    views.append(struct.pack("<i12s", len(v), v))
                else:
                    views.append(struct.pack("<i4sii", len(v), v[:4], 0, at))
                    at += len(v)
            buffers = [bits, b"".join(views), data, struct.pack("<q", len(data))]
        else:
            code = "<q" if self.format in (b"Z", b"U") else "<i"
            ends = [0]
            for v in values:
                ends.append(ends[-1] + len(v))
            buffers = [bits, b"".join(struct.pack(code, e) for e in ends), b"".join(values)]
        held = [buffer_of(b) for b in buffers]
        pointers = (ctypes.c_void_p * len(held))(*(ctypes.addressof(h) for h in held))
        self.kept += [held, pointers]
        a.length, a.null_count, a.offset = len(records), -1, self.skip
        a.n_buffers, a.n_children, a.buffers = len(held), 0, pointers
        a.release = self.counted(ArrowArray)

    def capsule(self, kind, fill):
        s = kind()
        fill(s)
        self.kept.append(s)

        def destroy(_capsule):
            if s.release:
                HELD_RELEASE[kind](ctypes.cast(s.release, ctypes.c_void_p).value)(ctypes.pointer(s))

        destructor = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(destroy)
        self.kept.append(destructor)
        return new_capsule(ctypes.addressof(s), NAMES[kind], ctypes.cast(destructor, ctypes.c_void_p))

    def __getattr__(self, name):
        # only the method of its kind: an object with both is taken as an array
        if name == "__arrow_c_array__" and not self.chunks:
            return self.export_array
        if name == "__arrow_c_stream__" and self.chunks:
            return self.export_stream
        raise AttributeError(name)

    def export_array(self, requested_schema=None):
        return (self.capsule(ArrowSchema, self.fill_schema), self.capsule(ArrowArray, self.fill_array_all))

    def fill_array_all(self, a):
        self.fill_array(a, self.records)

    def export_stream(self, requested_schema=None):
        size = -(-len(self.records) // self.chunks) if self.records else 0
        pieces = [self.records[i * size : (i + 1) * size] for i in range(self.chunks)]

        def get_schema(_stream, out):
            self.fill_schema(out.contents)
            return 0

        def get_next(_stream, out):
            if pieces:
                self.fill_array(out.contents, pieces.pop(0))
            else:
                out.contents.release = RELEASE[ArrowArray]()
            return 0

        callbacks = [GET_SCHEMA(get_schema), GET_NEXT(get_next)]
        self.kept.append(callbacks)

        def fill(s):
            s.get_schema, s.get_next = callbacks
            s.release = self.counted(ArrowArrayStream)

        return self.capsule(ArrowArrayStream, fill)


def consume(result) -> tuple[bytes, Records]:
    """The format and records of a result, read through its own capsules with ctypes."""
    if isinstance(result, zaq_bytes.ColumnStream):
        capsule = result.__arrow_c_stream__()  # holds the stream while it is read
        stream = ArrowArrayStream.from_address(capsule_pointer(capsule, NAMES[ArrowArrayStream]))
        schema, records = ArrowSchema(), []
        assert stream.get_schema(ctypes.pointer(stream), ctypes.pointer(schema)) == 0
        fmt = schema.format
        schema.release(ctypes.pointer(schema))
        while True:
            array = ArrowArray()
            assert stream.get_next(ctypes.pointer(stream), ctypes.pointer(array)) == 0
            if not array.release:
                return fmt, records
            records += read_array(array, fmt)
            array.release(ctypes.pointer(array))
    schema_capsule, array_capsule = result.__arrow_c_array__()
    fmt = ArrowSchema.from_address(capsule_pointer(schema_capsule, NAMES[ArrowSchema])).format
    return fmt, read_array(ArrowArray.from_address(capsule_pointer(array_capsule, NAMES[ArrowArray])), fmt)


def read_array(a: ArrowArray, fmt: bytes) -> Records:
    assert (a.offset, a.n_buffers, fmt) in ((0, 3, b"z"), (0, 3, b"Z"))
    width = 8 if fmt == b"Z" else 4
    ends = struct.unpack(
        f"<{a.length + 1}{'q' if width == 8 else 'i'}", ctypes.string_at(a.buffers[1], (a.length + 1) * width)
    )
    bits = int.from_bytes(ctypes.string_at(a.buffers[0], (a.length + 7) // 8), "little")
    data = ctypes.string_at(a.buffers[2], ends[-1])
    return [data[ends[i] : ends[i + 1]] if bits >> i & 1 else None for i in range(a.length)]


def encrypted(records: Records) -> Records:
    return [None if r is None else CIPHER.encrypt(r) for r in records]


SAMPLE: Records = [
    b"",
    None,
    b"a",
    b"b" * 12,
    b"c" * 13,
    None,
    b"d" * 15,
    b"e" * 16,
    b"f" * 17,
    b"g" * 200,
    None,
]

# ---- without pyarrow: every layout, slices, streams, releases


@pytest.mark.parametrize("fmt", [b"z", b"Z", b"vz", b"u", b"U", b"vu"])
@pytest.mark.parametrize("skip", [0, 3, 9])
@pytest.mark.parametrize("chunks", [0, 1, 4])
def test_each_record_is_the_one_record_call_and_every_struct_is_released_once(fmt, skip, chunks):
    producer = Producer(SAMPLE, fmt, skip, chunks)
    result = CIPHER.encrypt_array(producer)
    assert type(result) is (zaq_bytes.ColumnStream if chunks else zaq_bytes.Column)
    assert len(result) == len(SAMPLE)
    assert producer.released == producer.given
    assert consume(result) == (b"z", encrypted(SAMPLE))
    if fmt in (b"z", b"Z", b"vz"):
        back = Producer(encrypted(SAMPLE), fmt, skip, chunks)
        assert consume(CIPHER.decrypt_array(back)) == (b"z", SAMPLE)
        assert back.released == back.given


@pytest.mark.parametrize(
    "records", [[], [b"x"], [b""] * 5, [None] * 3], ids=["empty", "one", "all-empty", "all-null"]
)
def test_small_columns(records):
    assert consume(CIPHER.encrypt_array(Producer(records))) == (b"z", encrypted(records))
    assert consume(CIPHER.decrypt_array(Producer(encrypted(records)))) == (b"z", records)


def test_a_result_outlives_its_object_and_exports_again():
    result = CIPHER.encrypt_array(Producer(SAMPLE))
    capsules = [result.__arrow_c_array__(), result.__arrow_c_stream__(), result.__arrow_c_schema__()]
    del result  # the capsules hold the buffers
    _, array_capsule = capsules[0]
    array = ArrowArray.from_address(capsule_pointer(array_capsule, NAMES[ArrowArray]))
    assert read_array(array, b"z") == encrypted(SAMPLE)


@pytest.mark.parametrize("position", [0, 5, 10])
@pytest.mark.parametrize(
    ("bad", "text"),
    [(b"\0" * 32, "Invalid padding"), (b"\0" * 17, "Encrypted data not a multiple of block size")],
)
@pytest.mark.parametrize("chunks", [0, 3])
def test_a_failing_record_is_named_by_index_or_made_null(position, bad, text, chunks):
    records = encrypted([bytes([i]) * i for i in range(11)])
    records[position] = bad
    producer = Producer(records, b"z", 2, chunks)
    with pytest.raises(zaq_bytes.DecryptionError, match=rf"^{text} at record {position}$"):
        CIPHER.decrypt_array(producer)
    assert producer.released == producer.given
    expected = [bytes([i]) * i for i in range(11)]
    expected[position] = None
    assert consume(CIPHER.decrypt_array(Producer(records, b"z", 2, chunks), errors="null"))[1] == expected


class Exporting:
    def __init__(self, result):
        self.result = result

    def __arrow_c_array__(self, requested_schema=None):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def test_refusals():
    p = Producer([b"x"])
    schema, array = p.export_array()
    cases = [
        (
            5,
            TypeError,
            r"^encrypt_array\(\) argument 'array' must export __arrow_c_array__ or __arrow_c_stream__, "
            "not 'int'$",
        ),
        (Exporting(OSError("no")), OSError, "^no$"),
        (Exporting([schema, array]), TypeError, "pair of 'arrow_schema' and 'arrow_array' capsules"),
        (Exporting((array, schema)), TypeError, "pair of 'arrow_schema' and 'arrow_array' capsules"),
        (Exporting((schema,)), TypeError, "pair of 'arrow_schema' and 'arrow_array' capsules"),
        (
            Producer([b"x"], b"l"),
            TypeError,
            r"binary view, utf8, large utf8 or string view, not of format 'l'$",
        ),
        (Producer([b"x"], b"+s"), TypeError, r"not of format '\+s'$"),
    ]
    for given, error, text in cases:
        with pytest.raises(error, match=text):
            CIPHER.encrypt_array(given)
    with pytest.raises(
        TypeError,
        match=r"^decrypt_array\(\) takes an Arrow array of binary, large binary or binary view, "
        "not of format 'u'$",
    ):
        CIPHER.decrypt_array(Producer([b"x"], b"u"))
    del schema, array, cases, given  # the capsules release what they hold
    assert p.released == p.given


@pytest.mark.parametrize(
    ("keywords", "error", "text"),
    [
        ({"threads": -1}, ValueError, r"^decrypt_array\(\) argument 'threads' must be non-negative$"),
        ({"threads": 1.5}, TypeError, "integer"),
        (
            {"errors": "ignore"},
            ValueError,
            r"^decrypt_array\(\) argument 'errors' must be 'strict' or 'null', not 'ignore'$",
        ),
        ({"errors": None}, TypeError, r"^decrypt_array\(\) argument 'errors' must be str, not NoneType$"),
    ],
)
def test_keywords_are_checked_before_the_array_is_taken(keywords, error, text):
    producer = Producer([b"x"])
    with pytest.raises(error, match=text):
        CIPHER.decrypt_array(producer, **keywords)
    assert producer.given == 0


@pytest.mark.thread_unsafe(reason="starts threads of its own, one per processor with threads=0")
@pytest.mark.parametrize("threads", [0, 3])
def test_threads_give_what_one_thread_gives(threads):
    # past the size from which the walk is split, with failing records in several ranges
    records = [bytes([i % 256]) * (i % 97) for i in range(30000)]
    assert consume(CIPHER.encrypt_array(Producer(records), threads=threads))[1] == encrypted(records)
    ciphertexts = encrypted(records)
    for at in (29999, 20000, 12345):
        ciphertexts[at] = b"\0" * 16
    given = Producer(ciphertexts, b"vz", 1)
    with pytest.raises(zaq_bytes.DecryptionError, match=r"^Invalid padding at record 12345$"):
        CIPHER.decrypt_array(given, threads=threads)
    expected = [None if i in (29999, 20000, 12345) else r for i, r in enumerate(records)]
    assert consume(CIPHER.decrypt_array(given, errors="null", threads=threads))[1] == expected


def test_records_outside_their_buffers_are_refused():
    producer = Producer([b"y" * 20], b"vz")
    schema, array = producer.export_array()
    a = ArrowArray.from_address(capsule_pointer(array, NAMES[ArrowArray]))
    ctypes.memmove(a.buffers[1] + 8, struct.pack("<i", 7), 4)  # the view's buffer index: one buffer only
    with pytest.raises(ValueError, match=r"^Offsets or view outside the array's buffers at record 0$"):
        CIPHER.encrypt_array(Exporting((schema, array)))


# ---- with pyarrow and Polars


@pytest.fixture
def pa():
    return pytest.importorskip("pyarrow", reason="pyarrow has no wheel for this platform or build")


def arrays(pa):
    """Arrays of every kind that encrypt_array takes, each with its records."""
    binary = pa.array(SAMPLE, pa.binary())
    return {
        "binary": binary,
        "large-binary": pa.array(SAMPLE, pa.large_binary()),
        "binary-view": pa.array(SAMPLE, pa.binary_view()),
        "slice": binary.slice(2, 7),
        "nulls-at-ends": pa.array([None, b"a", None, b"b", None]),
        "utf8": pa.array(["", None, "é" * 7, "x" * 13]),
        "large-utf8": pa.array(["", None, "é" * 7], pa.large_string()),
        "string-view": pa.array(["", None, "é" * 6, "é" * 7], pa.string_view()),
        "chunked": pa.chunked_array([SAMPLE[:4], [], SAMPLE[4:]], pa.binary()),
        "empty": pa.array([], pa.binary()),
    }


def test_pyarrow_arrays_round_trip(pa):
    for name, array in arrays(pa).items():
        records = [None if v is None else v.encode() if isinstance(v, str) else v for v in array.to_pylist()]
        result = CIPHER.encrypt_array(array)
        out = pa.chunked_array(result) if isinstance(array, pa.ChunkedArray) else pa.array(result)
        assert out.type == pa.binary(), name
        assert out.to_pylist() == encrypted(records), name
        assert (
            pa.array(CIPHER.decrypt_array(out.combine_chunks() if name == "chunked" else out)).to_pylist()
            == records
        )


def test_other_types_are_refused(pa):
    for array in (
        pa.array([1, 2]),
        pa.array([[b"a"]]),
        pa.array([{"a": b"x"}]),
        pa.array(["a"]).dictionary_encode(),
    ):
        with pytest.raises(TypeError, match=r"^encrypt_array\(\) takes an Arrow array of binary"):
            CIPHER.encrypt_array(array)


def test_a_polars_column_round_trips():
    pl = pytest.importorskip("polars", reason="Polars has no wheel for this platform or build")
    column = pl.Series("id", ["a", None, "b" * 40])
    encrypted_column = pl.Series("id", CIPHER.encrypt_array(column))
    assert encrypted_column.to_list() == encrypted([b"a", None, b"b" * 40])
    assert pl.Series(CIPHER.decrypt_array(encrypted_column)).to_list() == [b"a", None, b"b" * 40]


@pytest.mark.thread_unsafe(reason="starts threads of its own")
def test_threads_share_one_cipher_and_one_array(pa):
    records = [bytes([i % 251]) * (i % 199) for i in range(20000)]
    array = pa.array(records, pa.binary())
    expected = pa.array(encrypted(records), pa.binary())
    failures = []

    def work(_t):
        for _ in range(3):
            result = pa.array(CIPHER.encrypt_array(array))
            if not result.equals(expected) or pa.array(CIPHER.decrypt_array(result)).to_pylist() != records:
                failures.append(_t)

    run_threads(work, 4)
    assert failures == []


@pytest.mark.thread_unsafe(reason="runs in a child interpreter")
def test_daemon_threads_inside_array_calls_at_exit_do_not_abort():
    # Threads still enciphering a column, on threads of the call's own too, when the interpreter
    # shuts down are ended as they ask for the interpreter lock back (see the frame's exit rule).
    code = f"""
        import sys, threading, time
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from test_bytes_arrow import CIPHER, Producer, encrypted

        records = [bytes([i % 256]) * 65536 for i in range(200)]
        given = {{"encrypt": records, "decrypt": encrypted(records)}}

        def work(op, threads):
            while True:
                getattr(CIPHER, op + "_array")(Producer(given[op], b"vz"), threads=threads)

        for op in given:
            for threads in (1, 2):
                threading.Thread(target=work, args=(op, threads), daemon=True).start()
        time.sleep(0.5)
    """
    run_child(code)
