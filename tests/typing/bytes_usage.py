"""Typed use of zaq_bytes as a caller writes it; mypy --strict and pyright must accept it as it is."""

import array
import types

import zaq_bytes

key = b"sixteen byte key"
ciphertext: bytes = zaq_bytes.encrypt(bytearray(b"hello"), key)
plain: bytes = zaq_bytes.decrypt(encrypted_data=memoryview(ciphertext), key=array.array("B", key))

encryptor = zaq_bytes.Encryptor(key)
out = bytearray(64)
written: int = encryptor.update_into(b"a longer message", out)
stream: bytes = encryptor.update(b"more") + encryptor.finalize()
decryptor = zaq_bytes.Decryptor(key=key)
message: bytes = decryptor.update(data=ciphertext) + decryptor.finalize()

cipher = zaq_bytes.Cipher(key)
whole: bytes = cipher.encrypt(b"a message", threads=2)
records: list[bytes] = cipher.encrypt_many((line.encode() for line in ("a", "bb")), threads=0)
back: list[bytes] = cipher.decrypt_many([bytearray(r) for r in records])
count: int = cipher.decrypt_into(whole, out, threads=1)


class Batch:
    """Arrow exporters as a library would write them: an array, and a stream."""

    def __arrow_c_array__(
        self, requested_schema: object = None
    ) -> tuple[types.CapsuleType, types.CapsuleType]:
        raise NotImplementedError


class Chunks:
    def __arrow_c_stream__(self, requested_schema: object = None) -> types.CapsuleType:
        raise NotImplementedError


column: zaq_bytes.Column = cipher.encrypt_array(Batch(), threads=2)
schema_capsule, array_capsule = column.__arrow_c_array__()
chunks: zaq_bytes.ColumnStream = cipher.decrypt_array(cipher.encrypt_array(Chunks()), errors="null")
rows: int = len(column) + len(chunks)
