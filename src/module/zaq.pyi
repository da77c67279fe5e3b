"""ZAQ v1.0-beta: Quorlith (novel symmetric cipher)"""

import collections.abc
import typing

def encrypt(
    data: collections.abc.Sequence[typing.SupportsInt],
    key: collections.abc.Sequence[typing.SupportsInt],
) -> list[int]:
    """Encrypt data with ZAQ (returns bytes)"""

def decrypt(
    encrypted_data: collections.abc.Sequence[typing.SupportsInt],
    key: collections.abc.Sequence[typing.SupportsInt],
) -> list[int]:
    """Decrypt data with ZAQ (returns bytes)"""
