"""ZAQ on bytes: C-contiguous buffers in, bytes out, in one call or as a stream"""

import collections.abc
import typing

def encrypt(data: collections.abc.Buffer, key: collections.abc.Buffer) -> bytes:
    """Encrypt data with ZAQ; returns bytes"""

def decrypt(encrypted_data: collections.abc.Buffer, key: collections.abc.Buffer) -> bytes:
    """Decrypt data with ZAQ; returns bytes"""

@typing.final
class Encryptor:
    """Encrypts a message given in pieces; the key schedule runs once"""

    def __init__(self, key: collections.abc.Buffer) -> None: ...
    def update(self, data: collections.abc.Buffer) -> bytes:
        """Encrypt more data; returns the bytes of the whole Blocks"""

    def update_into(self, data: collections.abc.Buffer, out: collections.abc.Buffer) -> int:
        """Encrypt more data into out; returns the number of bytes written"""

    def finalize(self) -> bytes:
        """Pad and encrypt the rest; returns the last 16 bytes"""

@typing.final
class Decryptor:
    """Decrypts a message given in pieces; the key schedule runs once"""

    def __init__(self, key: collections.abc.Buffer) -> None: ...
    def update(self, data: collections.abc.Buffer) -> bytes:
        """Decrypt more data; returns bytes, holding back the last Block for finalize"""

    def update_into(self, data: collections.abc.Buffer, out: collections.abc.Buffer) -> int:
        """Decrypt more data into out; returns the number of bytes written"""

    def finalize(self) -> bytes:
        """Check the padding of the last Block; returns its message bytes"""
