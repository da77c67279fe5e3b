"""Where the output goes: standard output, a device or FIFO written as it comes, or a file
replaced all or nothing."""

import os
import stat
import sys

from zaq_cli.descriptors import BINARY, same_file
from zaq_cli.failures import STDOUT, Failure, os_failure
from zaq_cli.keys import Key
from zaq_cli.replacement import Replacement

TYPE_CHECKING = False
if TYPE_CHECKING:  # for annotations: argparse itself is imported once a command line is parsed
    import argparse


class Stream:
    """Standard output, or a device or FIFO named by -o: written as it comes."""

    def __init__(self, file, name: str) -> None:
        self.file, self.name = file, name

    def create(self) -> None:
        pass  # opened already: a device or a FIFO has no contents to lose

    def commit(self) -> None:
        self.file.close()  # standard output's stays open: its file was opened with closefd=False

    def in_place(self) -> bool:
        return False

    def discard(self) -> None:
        self.file.close()


def plan_target(args: "argparse.Namespace", source_stat: os.stat_result, key: Key, encrypting: bool):
    """Where the output goes, after every refusal that protects data; nothing is made yet."""
    if args.output is None and not args.in_place:
        if sys.stdout is None:
            raise Failure(f"{STDOUT}: is closed")
        if encrypting and sys.stdout.isatty():
            raise Failure(f"{STDOUT}: refusing to write ciphertext to a terminal (use -o OUT or redirect)")
        try:
            out = os.fstat(sys.stdout.fileno())
        except OSError as error:
            raise os_failure(STDOUT, error) from None
        if stat.S_ISREG(out.st_mode) and same_file(out, source_stat):
            raise Failure(f"{STDOUT}: is the input file")
        if key.source and same_file(out, key.source):
            raise Failure(f"{STDOUT}: is the key file")
        # CPython sets standard input and output to binary mode on Windows: no translation.
        return Stream(open(sys.stdout.fileno(), "wb", buffering=0, closefd=False), STDOUT)

    if args.in_place:
        path = os.path.realpath(args.input)  # a link keeps pointing at the file it names
        mode = stat.S_IMODE(source_stat.st_mode)
        return Replacement(path, args.input, mode, owner(source_stat), replace=True)

    name = args.output
    # As cp says: a name ending in / is a folder's, and one that is no folder is refused so on
    # every system (Windows calls a file's name with a slash after it an invalid name).
    folder = name.endswith(tuple(filter(None, (os.sep, os.altsep))))
    try:
        existing = os.stat(name)
    except FileNotFoundError:
        existing = None
    except OSError as error:
        if folder and not os.path.isdir(name):
            raise Failure(f"{name}: Not a directory") from None
        raise os_failure(name, error) from None
    if existing is None and folder:
        raise Failure(f"{name}: Not a directory")
    if existing is None or stat.S_ISREG(existing.st_mode):
        if existing and same_file(existing, source_stat):
            raise Failure(f"{name}: is the input file (use --in-place to replace it)")
        if existing and key.source and same_file(existing, key.source):
            raise Failure(f"{name}: is the key file")
        if existing and not args.force:
            raise Failure(f"{name}: exists (use --force to replace it)")
        if existing:
            mode, who = stat.S_IMODE(existing.st_mode), owner(existing)
        else:
            mode, who = 0o666 & ~umask(), None
        return Replacement(os.path.realpath(name), name, mode, who, replace=args.force)
    if stat.S_ISDIR(existing.st_mode):
        raise Failure(f"{name}: Is a directory")
    # A device or a FIFO has no contents to lose: it is written as it comes, as standard output is.
    try:
        file = open(os.open(name, os.O_WRONLY | BINARY), "wb", buffering=0)  # noqa: SIM115
    except OSError as error:
        raise os_failure(name, error) from None
    if encrypting and file.isatty():
        file.close()
        raise Failure(f"{name}: refusing to write ciphertext to a terminal")
    return Stream(file, name)


def owner(st: os.stat_result) -> tuple[int, int] | None:
    return (st.st_uid, st.st_gid) if os.name != "nt" else None


def umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
