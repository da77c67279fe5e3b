"""A str key: type checkers must refuse this file."""

import zaq_bytes

zaq_bytes.encrypt(b"data", "secret")
