"""The Python surface of zaq: doc strings, calling conventions, argument conversion,
exception types and their exact texts, and the order in which the checks happen."""

import array
import decimal
import fractions
import types

import pytest
import zaq

KEY = list(range(16))
ENCRYPT_SIGNATURE = (
    "(data: collections.abc.Sequence[typing.SupportsInt], "
    "key: collections.abc.Sequence[typing.SupportsInt]) -> list[int]"
)
DECRYPT_SIGNATURE = (
    "(encrypted_data: collections.abc.Sequence[typing.SupportsInt], "
    "key: collections.abc.Sequence[typing.SupportsInt]) -> list[int]"
)


def incompatible(name: str, signature: str, invoked_with: str) -> str:
    return (
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {signature}\n\nInvoked with: {invoked_with}"
    )


def test_module_doc_and_public_names():
    assert zaq.__doc__ == "ZAQ v1.0-beta: Quorlith (novel symmetric cipher)"
    assert [n for n in dir(zaq) if not n.startswith("__")] == ["decrypt", "encrypt"]


@pytest.mark.parametrize(
    ("func", "doc"),
    [
        (zaq.encrypt, f"encrypt{ENCRYPT_SIGNATURE}\n\nEncrypt data with ZAQ (returns bytes)\n"),
        (zaq.decrypt, f"decrypt{DECRYPT_SIGNATURE}\n\nDecrypt data with ZAQ (returns bytes)\n"),
    ],
)
def test_function_identity_and_doc(func, doc):
    assert isinstance(func, types.BuiltinFunctionType)
    assert func.__doc__ == doc
    assert func.__module__ == "zaq"
    assert func.__name__ == doc.split("(")[0]


def test_encrypt_of_two_bytes_is_one_block_list_of_int():
    result = zaq.encrypt([104, 105], KEY)
    assert type(result) is list
    assert len(result) == 16
    assert all(type(b) is int and 0 <= b <= 255 for b in result)
    assert zaq.encrypt([104, 105], KEY) is not result  # a fresh list every call


def test_keywords_and_positions_are_interchangeable():
    expected = zaq.encrypt([1, 2, 3], KEY)
    assert zaq.encrypt(data=[1, 2, 3], key=KEY) == expected
    assert zaq.encrypt(key=KEY, data=[1, 2, 3]) == expected
    assert zaq.encrypt([1, 2, 3], key=KEY) == expected
    assert zaq.decrypt(encrypted_data=expected, key=KEY) == [1, 2, 3]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: zaq.encrypt(b"abc", [1, 2]), incompatible("encrypt", ENCRYPT_SIGNATURE, "b'abc', [1, 2]")),
        (
            lambda: zaq.decrypt([1, 2], key="k"),
            incompatible("decrypt", DECRYPT_SIGNATURE, "[1, 2]; kwargs: key='k'"),
        ),
        (lambda: zaq.encrypt([1]), incompatible("encrypt", ENCRYPT_SIGNATURE, "[1]")),
        (
            lambda: zaq.encrypt([1], [2, 3], [4]),
            incompatible("encrypt", ENCRYPT_SIGNATURE, "[1], [2, 3], [4]"),
        ),
        (
            lambda: zaq.encrypt([1], [2, 3], data=[4]),
            incompatible("encrypt", ENCRYPT_SIGNATURE, "[1], [2, 3]; kwargs: data=[4]"),
        ),
        (
            lambda: zaq.decrypt(encrypted_data=[1], keys=[2]),
            incompatible("decrypt", DECRYPT_SIGNATURE, "kwargs: encrypted_data=[1], keys=[2]"),
        ),
        (lambda: zaq.decrypt(), incompatible("decrypt", DECRYPT_SIGNATURE, "")),
        (lambda: zaq.encrypt(None, None), incompatible("encrypt", ENCRYPT_SIGNATURE, "None, None")),
    ],
    ids=["bytes", "str-key-kwarg", "one-arg", "three-args", "data-twice", "unknown-kw", "no-args", "none"],
)
def test_type_error_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_type_error_shows_failing_repr():
    class BadRepr:
        def __repr__(self):
            raise ValueError("no repr")

    with pytest.raises(TypeError) as info:
        zaq.encrypt(BadRepr(), [1, 2])
    assert str(info.value) == incompatible("encrypt", ENCRYPT_SIGNATURE, "<repr raised Error>, [1, 2]")


@pytest.mark.parametrize(("data", "length"), [([0] * 2**20, 3_145_962), (list(range(256)) * 4096, 4_792_554)])
def test_type_error_text_grows_with_the_arguments_repr(data, length):
    # The text holds the repr of every argument, so a bad key gives a text as long as the
    # message's repr: over three million characters for 1 MiB, more the larger the values.
    with pytest.raises(TypeError) as info:
        zaq.encrypt(data, [256])
    assert len(str(info.value)) == length


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenInt:
    """A number-like object whose integer conversion fails."""

    def __float__(self):
        return 1.0

    def __int__(self):
        raise ArithmeticError("no int")


class Bytes(bytes):
    pass


class Str(str):
    pass


class Float(float):
    pass


class Int(int):
    pass


def gen(values):
    yield from values


# Each entry builds a fresh argument, since generators and iterators are spent by one call.
ACCEPTED_ARGUMENTS = {
    "list": lambda: [1, 2, 3],
    "tuple": lambda: (1, 2, 3),
    "bytearray": lambda: bytearray([1, 2, 3]),
    "range": lambda: range(1, 4),
    "array": lambda: array.array("B", [1, 2, 3]),
    "generator": lambda: gen([1, 2, 3]),
    "set": lambda: {1, 2, 3},
    "frozenset": lambda: frozenset({1, 2, 3}),
    "dict_keys": lambda: {1: "a", 2: "b", 3: "c"}.keys(),
    "dict_values": lambda: {"a": 1, "b": 2, "c": 3}.values(),
    "map": lambda: map(int, "123"),
    "bools": lambda: [True, 2, 3],
    "int-subclass": lambda: [Int(1), 2, 3],
    "index": lambda: [Index(1), 2, 3],
    "decimal-truncates": lambda: [decimal.Decimal("1.7"), 2, 3],
    "fraction-truncates": lambda: [fractions.Fraction(7, 4), 2, 3],
}


@pytest.mark.parametrize("make", ACCEPTED_ARGUMENTS.values(), ids=ACCEPTED_ARGUMENTS.keys())
def test_accepted_arguments_convert_to_bytes(make):
    # Every form above stands for the bytes 01 02 03, as data and as key alike.
    assert zaq.encrypt(make(), KEY) == zaq.encrypt([1, 2, 3], KEY)
    assert zaq.encrypt([9], make()) == zaq.encrypt([9], [1, 2, 3])


REFUSED_ARGUMENTS = {
    "bytes": lambda: b"\x01\x02",
    "bytes-subclass": lambda: Bytes(b"\x01\x02"),
    "str": lambda: "\x01\x02",
    "str-subclass": lambda: Str("\x01\x02"),
    "dict": lambda: {1: 1, 2: 2},
    "list-iterator": lambda: iter([1, 2]),
    "dict-items": lambda: {1: 1, 2: 2}.items(),
    "zip": lambda: zip([1, 2], [3, 4], strict=True),
    "none": lambda: None,
    "int": lambda: 12,
    "class": lambda: int,
    "element-256": lambda: [1, 256],
    "element-negative": lambda: [1, -1],
    "element-float": lambda: [1, 1.0],
    "element-float-subclass": lambda: [1, Float(2.0)],
    "element-str": lambda: [1, "2"],
    "element-bytes": lambda: [1, b"2"],
    "element-none": lambda: [1, None],
    "element-tuple": lambda: [1, (2,)],
    "element-index-too-big": lambda: [1, Index(300)],
    "element-int-raises": lambda: [1, BrokenInt()],
}


@pytest.mark.parametrize("position", [0, 1])
@pytest.mark.parametrize("make", REFUSED_ARGUMENTS.values(), ids=REFUSED_ARGUMENTS.keys())
def test_refused_arguments_raise_type_error(make, position):
    for func in (zaq.encrypt, zaq.decrypt):
        args = [[1, 2], [1, 2]]
        args[position] = make()
        with pytest.raises(TypeError, match=rf"^{func.__name__}\(\): incompatible function arguments"):
            func(*args)


@pytest.mark.parametrize("make", [lambda: {}.items(), zip], ids=["dict-items", "zip"])
def test_empty_tuple_iterables_are_empty_arguments(make):
    # A dict's items view and a zip object pass the type check; only their tuple items are refused.
    assert zaq.encrypt(make(), KEY) == zaq.encrypt([], KEY)


def test_same_bytes_as_bytearray_or_list_give_same_result():
    data = b"sixteen byte msg and more"
    assert zaq.encrypt(bytearray(data), bytearray(b"key!")) == zaq.encrypt(list(data), list(b"key!"))
    with pytest.raises(TypeError):
        zaq.encrypt(data, list(b"key!"))


def test_error_raised_while_draining_reaches_caller_unchanged():
    def failing():
        yield 1
        raise ValueError("generator broke")

    with pytest.raises(ValueError, match=r"^generator broke$"):
        zaq.encrypt(failing(), KEY)

    class BadLen(list):
        def __len__(self):
            raise LookupError("no length")

    with pytest.raises(LookupError, match=r"^no length$"):
        zaq.encrypt(BadLen([1, 2]), KEY)


def test_data_generator_is_drained_even_when_key_is_refused():
    data = gen([1, 2, 3])
    with pytest.raises(TypeError):
        zaq.encrypt(data, "not a key")
    assert list(data) == []


def test_key_generator_untouched_when_data_is_refused():
    key = gen([1, 2, 3])
    with pytest.raises(TypeError):
        zaq.encrypt(b"refused", key)
    assert list(key) == [1, 2, 3]


@pytest.mark.parametrize(
    ("call", "exc", "message"),
    [
        (lambda: zaq.encrypt([], [1]), ValueError, "Key length out of bounds"),
        (lambda: zaq.encrypt([1, 2, 3], []), ValueError, "Key length out of bounds"),
        (lambda: zaq.encrypt([1], [0] * 129), ValueError, "Key length out of bounds"),
        (lambda: zaq.decrypt([0] * 15, KEY), RuntimeError, "Encrypted data not a multiple of block size"),
        # the length of the ciphertext is checked before the key
        (lambda: zaq.decrypt([0] * 17, [1]), RuntimeError, "Encrypted data not a multiple of block size"),
        (lambda: zaq.decrypt([], [1]), ValueError, "Key length out of bounds"),
        (lambda: zaq.decrypt([0] * 16, [0] * 129), ValueError, "Key length out of bounds"),
        (lambda: zaq.decrypt([], KEY), RuntimeError, "Invalid padding"),
    ],
    ids=[
        "enc-key-1",
        "enc-key-0",
        "enc-key-129",
        "dec-len-15",
        "dec-len-before-key",
        "dec-empty-bad-key",
        "dec-key-129",
        "dec-empty",
    ],
)
def test_failures_have_fixed_types_and_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_decrypt_under_wrong_key_reports_only_bad_padding():
    ciphertext = zaq.encrypt(list(b"attack at dawn"), KEY)
    messages = []
    for k in range(2, 40):
        try:
            zaq.decrypt(ciphertext, list(range(k, k + 16)))
        except RuntimeError as e:
            messages.append(str(e))
    assert messages
    assert set(messages) == {"Invalid padding"}


def test_arguments_are_left_unchanged():
    data, key = [1, 2, 3], list(KEY)
    zaq.encrypt(data, key)
    ciphertext = zaq.encrypt(data, key)
    snapshot = list(ciphertext)
    zaq.decrypt(ciphertext, key)
    assert (data, key, ciphertext) == ([1, 2, 3], KEY, snapshot)
