"""Keys: read from a file, a pipe, the environment or the command line, and made by keygen."""

import os
import stat
import sys

from zaq_cli.descriptors import BINARY, fill, same_file, sync_folder, write_all
from zaq_cli.failures import STDIN, STDOUT, Failure, os_failure, warn

TYPE_CHECKING = False
if TYPE_CHECKING:  # for annotations: argparse itself is imported once a command line is parsed
    import argparse


class Key:
    """The key, where it came from for messages (never the key itself), and the regular file it
    was read from, which may be neither input nor output."""

    def __init__(self, key: bytes, name: str, source: os.stat_result | None = None) -> None:
        self.key, self.name, self.source = key, name, source


def load_key(args: "argparse.Namespace") -> Key:
    import zaq_bytes

    if args.key_file is not None:
        name = args.key_file
        data_on_stdin = args.input == "-"
        try:
            if name == "-":
                if sys.stdin is None:
                    raise Failure(f"{name}: {STDIN} is closed")
                file = open(sys.stdin.fileno(), "rb", buffering=0, closefd=False)  # noqa: SIM115
            else:
                file = open(name, "rb", buffering=0)  # noqa: SIM115
            with file:
                source = os.fstat(file.fileno())
                # Checked before a byte is read: reading the key would eat the data.
                if data_on_stdin and (name == "-" or same_file(source, os.fstat(0))):
                    raise Failure(f"{name}: is {STDIN}, which holds the data (give the key another way)")
                # Up to a byte more than a key has, which tells a longer one; to the end of a
                # pipe, whose writer may give the key in pieces.
                buffer = bytearray(zaq_bytes.key_size[-1] + 1)
                key = bytes(buffer[: fill(file, memoryview(buffer))])
        except OSError as error:
            raise os_failure(name, error) from None
        regular = stat.S_ISREG(source.st_mode)
        if os.name != "nt" and regular and source.st_mode & 0o044:
            warn(f"{name}: key file is readable by group or others (chmod 600 it)")
        if what := text_sign(key):
            warn(
                f"{name}: key file {what}; its raw bytes are the key, as they are "
                "(a key in hex goes in --key-env NAME or --key-hex)"
            )
        return Key(key, name, source if regular else None)
    if args.key_env is not None:
        name, text = f"--key-env {args.key_env}", os.environ.get(args.key_env)
        if text is None:
            raise Failure(f"{name}: the environment variable is not set")
    else:
        name, text = "--key-hex", args.key_hex
    try:
        return Key(bytes.fromhex(text), name)
    except ValueError:
        raise Failure(f"{name}: the key is not hexadecimal") from None


def text_sign(key: bytes) -> str | None:
    """What shows a key file was likely meant as text, `echo secret > k` or a hex key saved with
    its newline, or None. Only a key that is text by every sign is flagged: all hex digits, or
    printable text with a newline at its end; a raw key that merely ends in the byte 0x0a is not.
    Such a key still works as it is, bytes and newline, so it is only warned of."""
    digits = key.rstrip(b"\r\n")
    if digits and digits.isascii() and all(c in b"0123456789abcdefABCDEF" for c in digits):
        return "holds only hex digits" + (" and a newline" if digits != key else "")
    try:
        text = key.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if text.endswith("\n") and text.rstrip("\r\n").replace("\t", " ").isprintable():
        return "ends in a newline"
    return None


def keygen(args: "argparse.Namespace") -> None:
    import zaq_bytes

    keys = zaq_bytes.key_size
    if args.length not in keys:
        raise Failure(f"--length {args.length}: a key has {keys[0]} to {keys[-1]} bytes")
    import secrets

    # Never a key that a warning would flag when read back from a file: short keys are all hex
    # digits now and then (1 in 135 of 2 bytes), and any may end in the byte 0x0a.
    while text_sign(key := secrets.token_bytes(args.length)):
        pass
    if args.hex:
        key = key.hex().encode() + b"\n"
    if args.output is None:
        if sys.stdout is None:
            raise Failure(f"{STDOUT}: is closed")
        if not args.hex and sys.stdout.isatty():
            raise Failure(f"{STDOUT}: refusing to write a key to a terminal (use -o PATH or --hex)")
        write_all(open(sys.stdout.fileno(), "wb", buffering=0, closefd=False), key, STDOUT)  # noqa: SIM115
        return
    # O_EXCL: never replace a key, whatever has been encrypted with it.
    try:
        fd = os.open(args.output, os.O_WRONLY | os.O_CREAT | os.O_EXCL | BINARY, 0o600)
    except FileExistsError:
        raise Failure(f"{args.output}: exists; a key file is never replaced") from None
    except OSError as error:
        raise os_failure(args.output, error) from None
    try:
        with open(fd, "wb", buffering=0) as file:
            write_all(file, key, args.output)
            os.fsync(fd)
    except BaseException:
        os.unlink(args.output)
        raise
    sync_folder(os.path.dirname(args.output) or ".")  # the key's name, as the key itself
