"""A str key: type checkers must refuse this file."""

import zaq

zaq.encrypt([1, 2, 3], "secret")
