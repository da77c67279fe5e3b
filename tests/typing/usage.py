"""Typed use of zaq as a caller writes it; mypy --strict and pyright must accept it as it is."""

import zaq

key: list[int] = list(b"sixteen byte key")
ciphertext: list[int] = zaq.encrypt(bytearray(b"hello"), key)
plain: list[int] = zaq.decrypt(encrypted_data=tuple(ciphertext), key=range(2, 18))
message: bytes = bytes(zaq.decrypt(ciphertext, key))
