"""The input: standard input or a file, after the refusals that concern it."""

import os
import stat
import sys

from zaq_cli.descriptors import BINARY, NONBLOCK, same_file
from zaq_cli.failures import STDIN, Failure, os_failure
from zaq_cli.keys import Key

TYPE_CHECKING = False
if TYPE_CHECKING:  # for annotations: argparse itself is imported once a command line is parsed
    import argparse


def open_source(args: "argparse.Namespace", key: Key, encrypting: bool):
    """The input and its status, after the refusals that concern it."""
    if args.input == "-":
        if args.in_place:
            raise Failure(f"--in-place: needs a file, not {STDIN}")
        if sys.stdin is None:
            raise Failure(f"{STDIN}: is closed")
        if not encrypting and sys.stdin.isatty():
            raise Failure(f"{STDIN}: refusing to read ciphertext from a terminal")
        source = open(sys.stdin.fileno(), "rb", buffering=0, closefd=False)  # noqa: SIM115
        return source, os.fstat(source.fileno())
    try:
        # In place, a FIFO, a device or a folder is refused before anything waits on it: looked
        # at first, then opened without waiting for a writer and looked at again, in case the
        # name changed hands meanwhile.
        if args.in_place and not stat.S_ISREG(os.stat(args.input).st_mode):
            raise Failure(f"{args.input}: --in-place needs a regular file")
        fd = os.open(args.input, os.O_RDONLY | BINARY | (NONBLOCK if args.in_place else 0))
        source_stat = os.fstat(fd)
    except OSError as error:
        raise os_failure(args.input, error) from None
    if args.in_place and not stat.S_ISREG(source_stat.st_mode):
        os.close(fd)
        raise Failure(f"{args.input}: --in-place needs a regular file")
    if key.source and same_file(source_stat, key.source):
        os.close(fd)
        raise Failure(f"{args.input}: is the key file")
    if args.in_place and NONBLOCK:
        os.set_blocking(fd, True)
    return open(fd, "rb", buffering=0), source_stat
