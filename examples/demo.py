"""Encrypts a message with zaq, decrypts it again and prints each step."""

import zaq

key = list(b"sixteen byte key")
message = b"Attack at dawn, not at dusk."

ciphertext = zaq.encrypt(list(message), key)
print(f"message:    {message!r} ({len(message)} bytes)")
print(f"ciphertext: {bytes(ciphertext).hex()} ({len(ciphertext)} bytes)")

recovered = bytes(zaq.decrypt(ciphertext, key))
print(f"decrypted:  {recovered!r}")
assert recovered == message
