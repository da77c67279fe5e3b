"""Encrypts a message with zaq and with zaq_bytes, decrypts it again and prints each step."""

import zaq
import zaq_bytes

key = b"sixteen byte key"
message = b"Attack at dawn, not at dusk."

# zaq: sequences of ints in, lists of ints out.
ciphertext = zaq.encrypt(list(message), list(key))
print(f"message:    {message!r} ({len(message)} bytes)")
print(f"ciphertext: {bytes(ciphertext).hex()} ({len(ciphertext)} bytes)")

recovered = bytes(zaq.decrypt(ciphertext, list(key)))
print(f"decrypted:  {recovered!r}")
assert recovered == message

# zaq_bytes: any buffer in, bytes out, the same ciphertext byte for byte.
assert zaq_bytes.encrypt(message, key) == bytes(ciphertext)
assert zaq_bytes.decrypt(bytes(ciphertext), key) == message
print("zaq_bytes:  the same ciphertext from bytes, and the same message back")
