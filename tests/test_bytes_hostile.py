"""zaq_bytes used as a hostile caller would: pickling, sub-interpreters, __init__ again or at
once, two mappings of one file, buffers of Python objects or private copies, arguments that do
not bind, a second import, a failed allocation and __class__ assignment. Each must raise or work,
never abort; what could abort runs in a child interpreter."""

import copy
import ctypes
import inspect
import mmap
import pickle
import re
import subprocess
import sys
import textwrap
import threading

import pytest
import zaq_bytes
from conftest import bytes_callables, bytes_stub_annotations, run_child

try:
    import numpy as np
except ImportError:  # no NumPy wheel for the platform under test: its cases are left out
    np = None

KEY = bytes(range(16))
MESSAGE = bytes(range(256)) * 3 + b"tail"
STREAMS = [zaq_bytes.Encryptor, zaq_bytes.Decryptor]


def stream_input(stream) -> bytes:
    return MESSAGE if stream is zaq_bytes.Encryptor else zaq_bytes.encrypt(MESSAGE, KEY)


def one_shot(stream, given: bytes) -> bytes:
    return (zaq_bytes.encrypt if stream is zaq_bytes.Encryptor else zaq_bytes.decrypt)(given, KEY)


# ---- 1: pickling and copying -------------------------------------------------------------------


@pytest.mark.parametrize("stream", STREAMS)
def test_pickling_and_copying_are_refused_at_every_protocol(stream):
    context = stream(KEY)
    text = f"^cannot pickle 'zaq_bytes.{stream.__name__}' object$"
    calls = [lambda p=p: pickle.dumps(context, p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    calls += [context.__reduce__, lambda: context.__reduce_ex__(0), lambda: copy.copy(context)]
    for call in calls:
        with pytest.raises(TypeError, match=text):
            call()


# ---- 2 and 7: sub-interpreters and a second import ---------------------------------------------

SUBINTERPRETER = """
    import _interpreters
    import zaq_bytes
    for config in ("isolated", "legacy"):
        interpreter = _interpreters.create(config)
        failure = _interpreters.run_string(interpreter, '''if True:
            import zaq_bytes
            try:
                zaq_bytes.encrypt("s", b"kk")
            except TypeError as error:
                print(error)
            e = zaq_bytes.Encryptor(bytes(16))
            print((e.update(b"x" * 20) + e.finalize()).hex() == zaq_bytes.encrypt(b"x" * 20, bytes(16)).hex())
            try:
                zaq_bytes.Decryptor(bytes(16)).finalize()
            except RuntimeError as error:
                print(error)
        ''')
        print(config, failure)
        _interpreters.destroy(interpreter)
    import sys
    del sys.modules["zaq_bytes"]
    import zaq_bytes as again
    print(again is not zaq_bytes, again.Encryptor is not zaq_bytes.Encryptor)
    print(again.decrypt(zaq_bytes.encrypt(b"hi", b"kk"), b"kk"))
"""


@pytest.mark.thread_unsafe(reason="runs in a child interpreter")
def test_isolated_and_legacy_sub_interpreters_and_a_second_import():
    pytest.importorskip("_interpreters")
    in_each = ["encrypt() argument 'data' must be a bytes-like object, not 'str'", "True", "Invalid padding"]
    assert run_child(SUBINTERPRETER) == [
        *in_each,
        "isolated None",
        *in_each,
        "legacy None",
        "True True",
        "b'hi'",
    ]


@pytest.mark.thread_unsafe(reason="runs in a child interpreter")
def test_zaq_bytes_imports_in_a_sub_interpreter_after_the_main_one():
    # The other order: the main interpreter's types do not stand in a sub-interpreter's way.
    pytest.importorskip("_interpreters")
    code = """
        import _interpreters, zaq_bytes
        interpreter = _interpreters.create("legacy")
        print(_interpreters.run_string(interpreter, "import zaq_bytes; zaq_bytes.Encryptor(b'kk')"))
        _interpreters.destroy(interpreter)
        print(len(zaq_bytes.Encryptor(b"kk").finalize()))
    """
    assert run_child(code) == ["None", "16"]


# ---- 3: __init__ again, and twice at once ------------------------------------------------------


@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize("key", [KEY[::-1], b"k", "str"])
def test_a_second_init_is_refused_whatever_the_key(stream, key):
    context = stream(KEY)
    given = stream_input(stream)
    with pytest.raises(
        TypeError, match=f"^{stream.__name__}.__init__\\(\\) called on an object already built$"
    ):
        context.__init__(key)
    assert context.update(given) + context.finalize() == one_shot(stream, given)  # still under KEY


class SlowKey:
    """A key whose export waits, once entered, until the test lets it go: other threads run meanwhile,
    however slow the machine (a fixed sleep lost that race on a loaded one under wine)."""

    def __init__(self, key: bytes):
        self.key = key
        self.entered = threading.Event()
        self.go = threading.Event()

    def __buffer__(self, flags: int) -> memoryview:
        self.entered.set()
        self.go.wait(timeout=30)
        return memoryview(self.key)


@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize("first_key", [KEY, b"k"], ids=["accepted", "refused"])
def test_an_init_during_another_is_told_so_and_the_object_ends_as_the_first_left_it(stream, first_key):
    context = stream.__new__(stream)
    outcomes = {}

    def build(name, key):
        try:
            context.__init__(key)
            outcomes[name] = "built"
        except (TypeError, ValueError) as error:
            outcomes[name] = str(error)

    slow = SlowKey(first_key)
    first = threading.Thread(target=build, args=("first", slow))
    first.start()
    assert slow.entered.wait(timeout=30)  # the first __init__ is inside its export
    build("second", KEY[::-1])
    slow.go.set()
    first.join()
    assert (
        outcomes["second"]
        == f"{stream.__name__}.__init__() called on an object that another __init__ is building"
    )
    given = stream_input(stream)
    if first_key == KEY:
        assert outcomes["first"] == "built"
    else:
        assert outcomes["first"] == "Key length out of bounds"
        with pytest.raises(TypeError, match=r"that __init__ did not build$"):
            context.update(given)
        context.__init__(KEY)  # unbuilt, as both callers were told: a later __init__ builds it
    assert context.update(given) + context.finalize() == one_shot(stream, given)


# ---- 4: two mappings of one file ---------------------------------------------------------------


@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize("held", [0, 5, 16, 21])
@pytest.mark.parametrize("in_place", [True, False], ids=["output-where-read", "output-at-data"])
def test_update_into_through_two_mappings_of_one_file(stream, held, in_place, tmp_path):
    """The file holds the input; a read-only and a writable mapping of it are data and out. The
    output goes where its input was read (encrypting a file in place), or starts where data
    starts, ahead of its input by the held bytes."""
    given = stream_input(stream)
    path = tmp_path / "file"
    path.write_bytes(given + bytes(32))
    context = stream(KEY)
    head = context.update(given[:held])
    with path.open("rb") as reader, path.open("r+b") as writer:
        source = mmap.mmap(reader.fileno(), 0, access=mmap.ACCESS_READ)
        target = mmap.mmap(writer.fileno(), 0, access=mmap.ACCESS_WRITE)
        data = memoryview(source)[held : len(given)]
        start = len(head) if in_place else held
        out = memoryview(target)[start:]
        n = context.update_into(data, out)
        result = head + bytes(target[start : start + n]) + context.finalize()
        del data, out
        source.close()
        target.close()
    assert result == one_shot(stream, given)


# ---- 5: what out and data may be ---------------------------------------------------------------


class PrivateCopyUnlessWritable:
    """An exporter that hands a copy to a reader and its own memory to a writer."""

    def __init__(self, size: int):
        self.memory = bytearray(size)

    def __buffer__(self, flags: int) -> memoryview:
        if flags & inspect.BufferFlags.WRITABLE:
            return memoryview(self.memory)
        return memoryview(bytes(self.memory))


@pytest.mark.parametrize("stream", STREAMS)
def test_out_is_requested_writable(stream):
    given = stream_input(stream)
    context, out = stream(KEY), PrivateCopyUnlessWritable(len(given) + 16)
    n = context.update_into(given, out)
    assert bytes(out.memory[:n]) + context.finalize() == one_shot(stream, given)


def object_buffers() -> list:
    """Buffers whose items are pointers to Python objects (format O): from ctypes, and NumPy."""
    objects = (None, "x", 3, b"y")
    buffers = [(ctypes.py_object * 4)(*objects)]
    if np is not None:
        buffers.append(np.array(objects, dtype=object))
    return buffers


@pytest.mark.parametrize("objects", object_buffers(), ids=lambda b: type(b).__module__)
@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda o: zaq_bytes.encrypt(o, KEY), "encrypt() argument 'data'"),
        (lambda o: zaq_bytes.decrypt(o, KEY), "decrypt() argument 'encrypted_data'"),
        (lambda o: zaq_bytes.encrypt(b"", o), "encrypt() argument 'key'"),
        (lambda o: zaq_bytes.Encryptor(o), "Encryptor() argument 'key'"),
        (lambda o: zaq_bytes.Encryptor(KEY).update(o), "update() argument 'data'"),
        (lambda o: zaq_bytes.Encryptor(KEY).update_into(b"A" * 32, o), "update_into() argument 'out'"),
    ],
)
def test_buffers_of_python_objects_are_refused(call, text, objects):
    before = list(objects)
    # The type's name as CPython gives it: with its module for NumPy's, alone for a ctypes class.
    kind = "numpy.ndarray" if np is not None and isinstance(objects, np.ndarray) else type(objects).__name__
    with pytest.raises(
        TypeError, match=f"^{re.escape(text)} .* not a '{re.escape(kind)}' of Python objects$"
    ):
        call(objects)
    assert list(objects) == before


class Record(ctypes.Structure):
    _fields_ = (("Offset", ctypes.c_uint32), ("Other", ctypes.c_uint32))


def test_struct_fields_named_with_o_are_plain_data_and_ctypes_objects_are_refused():
    record = Record(1, 2)
    # ctypes writes a 32-bit field as L where a C long has 32 bits (Windows), else as I.
    assert memoryview(record).format in ("T{<I:Offset:<I:Other:}", "T{<L:Offset:<L:Other:}")
    assert zaq_bytes.encrypt(record, KEY) == zaq_bytes.encrypt(bytes(record), KEY)
    objects = (ctypes.py_object * 2)(1, 2)
    with pytest.raises(TypeError, match=r"of Python objects$"):
        zaq_bytes.encrypt(objects, KEY)


@pytest.mark.parametrize("name", ["a:", "p:q", "x:4x<O:y"])
def test_field_names_with_colons_cannot_hide_python_objects(name):
    # ctypes does not escape field names, so colons in one shift where the names seem to end.
    class Tricky(ctypes.Structure):
        _fields_ = ((name, ctypes.c_int32), ("b", ctypes.py_object), ("s", ctypes.c_int32))

    records = (Tricky * 4)()
    for record in records:
        record.b = object()
    with pytest.raises(TypeError, match=r"of Python objects$"):
        zaq_bytes.Encryptor(KEY).update_into(bytes(len(bytes(records))), records)
    with pytest.raises(TypeError, match=r"of Python objects$"):
        zaq_bytes.encrypt(records, KEY)


def plain_and_object_records() -> list:
    """(record buffer, whether it holds Python objects): the format is read by its grammar, so
    an O in a field name is plain data, and only an object item refuses (names with colons, which
    NumPy refuses to export, are ctypes' case below)."""

    class Sizes(ctypes.Structure):
        _fields_ = (("Offset", ctypes.c_uint32), ("größe", ctypes.c_uint32))

    class Pointers(ctypes.Structure):  # 'z' and 'Z', char and wchar_t pointers: no objects
        _fields_ = (("Ozone", ctypes.c_char_p), ("Orbit", ctypes.c_wchar_p))

    cases = [(Sizes(1, 2), False), (Pointers(b"a", "b"), False)]
    if np is not None:
        cases += [
            (np.zeros(2, dtype=[(name, "f8") for name in names]), False)
            for names in (("Open", "Adj Close"), ("open", "Adj Close"), ("Adj Close",), ("O", "O O"), ("Ö",))
        ]
        cases += [
            (np.zeros(2, dtype=[("Open", "f8"), ("Close", "O")]), True),
            (np.zeros(2, dtype=[("x", [("Open", "f8"), ("y", "O")])]), True),  # nested
        ]
    return cases


@pytest.mark.parametrize(
    ("records", "objects"),
    plain_and_object_records(),
    ids=lambda r: memoryview(r).format if not isinstance(r, bool) else str(r),
)
def test_record_formats_are_read_by_their_grammar(records, objects):
    view = memoryview(records)
    if not objects:
        assert zaq_bytes.encrypt(records, KEY) == zaq_bytes.encrypt(view.tobytes(), KEY)
        return
    with pytest.raises(TypeError, match=r"of Python objects$"):
        zaq_bytes.encrypt(records, KEY)


@pytest.mark.thread_unsafe(reason="runs in a child interpreter")
@pytest.mark.parametrize(
    ("call", "function"),
    [
        ('zaq_bytes.Encryptor(key).update_into(b"A" * 32, shared.obj)', "update_into"),
        ('zaq_bytes.Decryptor(key).update_into(b"A" * 48, shared.obj)', "update_into"),
        ('zaq_bytes.Cipher(key).encrypt_into(b"A" * 8, shared.obj)', "encrypt_into"),
        ('zaq_bytes.Cipher(key).decrypt_into(zaq_bytes.encrypt(b"A" * 8, key), shared.obj)', "decrypt_into"),
    ],
)
@pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount"),
    reason="a debug CPython 3.13 crashes once an isolated sub-interpreter has exported a view shared "
    "with it (memoryview(shared.obj) alone does)",
)
def test_read_only_memory_is_never_written_whatever_the_export_says(call, function):
    # A view shared with an isolated sub-interpreter exports its bytes read-only even when asked
    # for write access; the bytes object behind it must stay as it is. One call per interpreter:
    # the free-threaded 3.13 build hangs as such an interpreter ends after three exports of a
    # shared view, whoever makes them (memoryview(shared.obj) alone does).
    pytest.importorskip("_interpreters")
    inside = f"""if True:
        import zaq_bytes
        key = bytes(16)
        try:
            {call}
            print("written")
        except TypeError as error:
            print(error)
    """
    output = run_child(f"""
        import _interpreters
        constant = b"B" * 32
        interpreter = _interpreters.create("isolated")
        _interpreters.run_string(interpreter, "import _interpreters")
        _interpreters.set___main___attrs(interpreter, {{"shared": memoryview(constant)}})
        _interpreters.run_string(interpreter, {inside!r})
        print(constant == b"B" * 32)
    """)
    kind = "'_interpreters.CrossInterpreterBufferView'"
    assert output == [
        f"{function}() argument 'out' must be a writable bytes-like object, not a read-only {kind}",
        "True",
    ]


# ---- daemon threads at exit ---------------------------------------------------------------------


def argument_kinds(annotations: dict[str, str]) -> dict[str, str]:
    """What each parameter takes, from its annotation in the stub (a buffer written, a buffer read
    or an iterable of them) and, among the buffers read, the key by its name: an out buffer, the
    key, data to encipher, or records to encipher."""
    kinds = {}
    for parameter, annotation in annotations.items():
        if annotation == "WriteableBuffer":
            kinds[parameter] = "out"
        elif parameter == "key":
            kinds[parameter] = parameter
        elif annotation == "collections.abc.Buffer":
            kinds[parameter] = "data"
        elif annotation == "collections.abc.Iterable[collections.abc.Buffer]":
            kinds[parameter] = "records"
        else:
            kinds[parameter] = "no argument for " + annotation
    return kinds


def buffer_parameters() -> list[tuple[str, str]]:
    """(callable, parameter) for every buffer a function or method takes but a constructor's key."""
    annotations = bytes_stub_annotations()
    return [
        (name, parameter)
        for name in bytes_callables()
        if not name.endswith(("__init__", "__new__"))
        for parameter, kind in argument_kinds(annotations[name]).items()
        if kind in ("key", "out", "data")
    ]


@pytest.mark.parametrize(("name", "parameter"), buffer_parameters())
def test_each_buffer_is_exported_writable_exactly_where_the_stub_says_it_is_written(name, parameter):
    # The binding declares which buffers a call writes; the stub says so too, and here they meet:
    # a read-only bytes object there is refused as read-only exactly where the stub says out.
    kinds = argument_kinds(bytes_stub_annotations()[name])
    taken = {"key": KEY, "out": bytearray(64), "data": bytes(32), "records": [bytes(32)]}
    arguments = [b"\0" * 64 if p == parameter else taken[kind] for p, kind in kinds.items()]
    owner, _, method = name.rpartition(".")
    function = getattr(getattr(zaq_bytes, owner)(KEY), method) if owner else getattr(zaq_bytes, name)
    refused = f"{method}() argument '{parameter}' must be a writable bytes-like object, "
    refused += "not a read-only 'bytes'"
    try:
        function(*arguments)
        message = ""
    except (TypeError, ValueError) as error:  # a DecryptionError is a ValueError
        message = str(error)
    assert (message == refused) == (kinds[parameter] == "out"), message


@pytest.mark.thread_unsafe(reason="runs in a child interpreter")
def test_daemon_threads_inside_calls_at_exit_do_not_abort():
    # Threads still enciphering without the interpreter lock when the interpreter shuts down are
    # ended by CPython as they ask for the lock back. Every function and method that takes data
    # runs in a thread of its own, each method on a new object each time; the list comes from the
    # module, and each call's arguments from the stub, so a new one cannot be left out.
    annotations = bytes_stub_annotations()
    calls = {
        name: kinds
        for name in bytes_callables()
        if not name.endswith(("__init__", "__new__"))
        and {"data", "records"} & set((kinds := argument_kinds(annotations[name])).values())
    }
    assert len(calls) >= 8, calls
    assert not [kind for kinds in calls.values() for kind in kinds.values() if kind.startswith("no argument")]
    run_child(f"""
        import threading, time, zaq_bytes
        data, key = bytes(1 << 24), bytes(16)
        ciphertext = zaq_bytes.encrypt(data, key)

        def call_of(name, kinds):
            # data to decrypt for decrypt* and for a Decryptor
            owner, _, method = name.rpartition(".")
            given = ciphertext if "decrypt" in method or owner == "Decryptor" else data
            out = bytearray(len(data) + 16)
            taken = {{"key": key, "out": out, "data": given, "records": [given]}}
            arguments = [taken[kind] for kind in kinds.values()]
            if owner:
                return lambda: getattr(getattr(zaq_bytes, owner)(key), method)(*arguments)
            return lambda: getattr(zaq_bytes, name)(*arguments)

        def work(call):
            while True:
                call()

        for name, kinds in {calls!r}.items():
            threading.Thread(target=work, args=(call_of(name, kinds),), daemon=True).start()
        time.sleep(0.3)
    """)


@pytest.mark.thread_unsafe(reason="runs in a child interpreter")
@pytest.mark.parametrize("run", range(3))
def test_a_stream_left_in_use_by_an_ended_daemon_thread_raises_at_exit_instead_of_hanging(run):
    # The daemon thread is ended at shutdown as it asks for the interpreter lock back, still
    # holding the stream; a finalizer that then uses the stream must not wait for it. The thread's
    # function is made by exec, so that no frame of __main__ keeps the module's globals alive.
    code = """
        import threading, time, zaq_bytes
        enc = zaq_bytes.Encryptor(bytes(16))
        namespace = {"enc": enc}
        exec("def work():\\n    while True:\\n        enc.update(bytes(1 << 26))\\n", namespace)
        threading.Thread(target=namespace["work"], daemon=True).start()

        class Late:
            def __init__(self, stream):
                self.stream = stream

            def __del__(self):
                self.stream.update(b"x")

        late = Late(enc)
        time.sleep(0.2)
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60, check=False
    )
    assert result.returncode == 0, result.stderr
    # The finalizer ran either before the thread held the stream or after, and raised then.
    expected = "called at interpreter shutdown on a stream left in use by a thread that the shutdown ended"
    assert result.stderr == "" or expected in result.stderr, result.stderr


# ---- 6: arguments that do not bind -------------------------------------------------------------

BIG = bytes(2**20)


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (
            lambda: zaq_bytes.encrypt(BIG, KEY, mode="ecb"),
            "encrypt() got an unexpected keyword argument 'mode'",
        ),
        (
            lambda: zaq_bytes.decrypt(BIG, KEY, BIG),
            "decrypt() takes exactly 2 positional arguments (3 given)",
        ),
        (
            lambda: zaq_bytes.Encryptor(key=KEY, backend=None),
            "Encryptor() got an unexpected keyword argument 'backend'",
        ),
        (
            lambda: zaq_bytes.Decryptor(KEY, key=KEY),
            "argument for Decryptor() given by name ('key') and position (1)",
        ),
        (
            lambda: zaq_bytes.Encryptor(KEY).update_into(BIG, buf=bytearray()),
            "update_into() got an unexpected keyword argument 'buf'",
        ),
        (
            lambda: zaq_bytes.Encryptor(KEY).update(data=BIG, out=BIG),
            "update() got an unexpected keyword argument",
        ),
    ],
)
def test_arguments_that_do_not_bind_get_a_short_text(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text or str(info.value).startswith(text)
    assert len(str(info.value)) < 100  # no argument's content


# ---- 8: a failed allocation --------------------------------------------------------------------


@pytest.mark.thread_unsafe(reason="runs in a child interpreter")
def test_decryptor_finalize_raises_memory_error_when_its_result_cannot_be_allocated():
    pytest.importorskip("_testcapi")
    code = """
        import _testcapi, zaq_bytes
        decryptor = zaq_bytes.Decryptor(bytes(16))
        decryptor.update(zaq_bytes.encrypt(b"twelve bytes", bytes(16)))
        finalize, outcome = decryptor.finalize, "returned"
        _testcapi.set_nomemory(0)
        try:
            finalize()
        except MemoryError:
            outcome = "MemoryError"
        except BaseException:
            outcome = "another exception"
        finally:
            _testcapi.remove_mem_hooks()
        print(outcome)
    """
    assert run_child(code) == ["MemoryError"]


# ---- 9: __class__ assignment -------------------------------------------------------------------


@pytest.mark.parametrize(("stream", "other"), [STREAMS, STREAMS[::-1]])
def test_class_assignment_is_refused(stream, other):
    context = stream(KEY)
    with pytest.raises(TypeError, match="__class__ assignment"):
        context.__class__ = other
    assert type(context) is stream
