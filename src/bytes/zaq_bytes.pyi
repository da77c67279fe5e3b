"""ZAQ on bytes: C-contiguous buffers in, bytes out, in one call, as a stream or under a Cipher"""

import collections.abc
import types
import typing

from _typeshed import WriteableBuffer

block_size: typing.Final[int]
"""Bytes in a Block: every ciphertext is a whole number of them"""
key_size: typing.Final[range]
"""The key lengths accepted, in bytes: 2 to 128"""

def encrypt(data: collections.abc.Buffer, key: collections.abc.Buffer) -> bytes:
    """Encrypt data with ZAQ; returns bytes"""

def decrypt(encrypted_data: collections.abc.Buffer, key: collections.abc.Buffer) -> bytes:
    """Decrypt data with ZAQ; returns bytes"""

def ciphertext_length(n: typing.SupportsIndex, /) -> int:
    """Bytes of the ciphertext of an n-byte message"""

def max_plaintext_length(n: typing.SupportsIndex, /) -> int:
    """The most message bytes that n bytes of ciphertext can hold"""

@typing.type_check_only
class ArrowArrayExportable(typing.Protocol):
    """An Arrow array through the PyCapsule Interface: a pyarrow Array, a nanoarrow array, a Column"""

    def __arrow_c_array__(
        self, requested_schema: types.CapsuleType | None = None, /
    ) -> tuple[types.CapsuleType, types.CapsuleType]: ...

@typing.type_check_only
class ArrowStreamExportable(typing.Protocol):
    """A stream of Arrow arrays: a pyarrow ChunkedArray, a Polars Series, a ColumnStream"""

    def __arrow_c_stream__(
        self, requested_schema: types.CapsuleType | None = None, /
    ) -> types.CapsuleType: ...

class DecryptionError(ValueError, RuntimeError):
    """Failed length or padding check: wrong key or damaged input; a ValueError and a RuntimeError"""

@typing.final
class Encryptor:
    """Encrypts a message given in pieces; the key schedule runs once"""

    def __init__(self, key: collections.abc.Buffer) -> None: ...
    def update(self, data: collections.abc.Buffer) -> bytes:
        """Encrypt more data; returns the bytes of the whole Blocks"""

    def update_into(self, data: collections.abc.Buffer, out: WriteableBuffer) -> int:
        """Encrypt more data into out; returns the number of bytes written"""

    def finalize(self) -> bytes:
        """Pad and encrypt the rest; returns the last 16 bytes"""

@typing.final
class Decryptor:
    """Decrypts a message given in pieces; the key schedule runs once"""

    def __init__(self, key: collections.abc.Buffer) -> None: ...
    def update(self, data: collections.abc.Buffer) -> bytes:
        """Decrypt more data; returns bytes, holding back the last Block for finalize"""

    def update_into(self, data: collections.abc.Buffer, out: WriteableBuffer) -> int:
        """Decrypt more data into out; returns the number of bytes written"""

    def finalize(self) -> bytes:
        """Check the padding of the last Block; returns its message bytes"""

@typing.final
class Cipher:
    """A key made ready once for any number of messages; immutable, and safe to share between threads"""

    def __new__(cls, key: collections.abc.Buffer) -> typing.Self: ...
    def encrypt(self, data: collections.abc.Buffer, *, threads: int = 1) -> bytes:
        """Encrypt data with this key; returns bytes"""

    def decrypt(self, data: collections.abc.Buffer, *, threads: int = 1) -> bytes:
        """Decrypt data with this key; returns bytes"""

    def encrypt_into(self, data: collections.abc.Buffer, out: WriteableBuffer, *, threads: int = 1) -> int:
        """Encrypt data into out; returns the number of bytes written"""

    def decrypt_into(self, data: collections.abc.Buffer, out: WriteableBuffer, *, threads: int = 1) -> int:
        """Decrypt data into out; returns the number of bytes written"""

    def encrypt_many(
        self, records: collections.abc.Iterable[collections.abc.Buffer], *, threads: int = 1
    ) -> list[bytes]:
        """Encrypt each of records with this key; returns a list of bytes"""

    def decrypt_many(
        self, records: collections.abc.Iterable[collections.abc.Buffer], *, threads: int = 1
    ) -> list[bytes]:
        """Decrypt each of records with this key; returns a list of bytes"""

    @typing.overload
    def encrypt_array(self, array: ArrowArrayExportable, *, threads: int = 1) -> Column: ...
    @typing.overload
    def encrypt_array(self, array: ArrowStreamExportable, *, threads: int = 1) -> ColumnStream:
        """Encrypt each record of an Arrow array or stream; returns a Column or ColumnStream"""

    @typing.overload
    def decrypt_array(
        self,
        array: ArrowArrayExportable,
        *,
        errors: typing.Literal["strict", "null"] = "strict",
        threads: int = 1,
    ) -> Column: ...
    @typing.overload
    def decrypt_array(
        self,
        array: ArrowStreamExportable,
        *,
        errors: typing.Literal["strict", "null"] = "strict",
        threads: int = 1,
    ) -> ColumnStream:
        """Decrypt each record of an Arrow array or stream; returns a Column or ColumnStream"""

    def encryptor(self) -> Encryptor:
        """A new Encryptor under this key"""

    def decryptor(self) -> Decryptor:
        """A new Decryptor under this key"""

@typing.final
class Column:
    """Enciphered records as a binary Arrow array that owns its buffers"""

    def __len__(self) -> int: ...
    def __arrow_c_schema__(self) -> types.CapsuleType:
        """The type as an Arrow schema capsule"""

    def __arrow_c_array__(
        self, requested_schema: types.CapsuleType | None = None
    ) -> tuple[types.CapsuleType, types.CapsuleType]:
        """The records as Arrow schema and array capsules"""

    def __arrow_c_stream__(self, requested_schema: types.CapsuleType | None = None) -> types.CapsuleType:
        """The records as an Arrow stream capsule"""

@typing.final
class ColumnStream:
    """Enciphered records as a stream of binary Arrow arrays that owns its buffers"""

    def __len__(self) -> int: ...
    def __arrow_c_schema__(self) -> types.CapsuleType:
        """The type as an Arrow schema capsule"""

    def __arrow_c_stream__(self, requested_schema: types.CapsuleType | None = None) -> types.CapsuleType:
        """The records as an Arrow stream capsule"""
