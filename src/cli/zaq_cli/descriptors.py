"""Reads and writes on descriptors: pipes that give less than asked, non-blocking ones, and the
standard descriptors that may be closed."""

import os
import stat

from zaq_cli.failures import os_failure

CHUNK = 1 << 20  # bytes read, ciphered and written at a time
BINARY = getattr(os, "O_BINARY", 0)  # no newline translation on Windows
NONBLOCK = getattr(os, "O_NONBLOCK", 0)  # opens a FIFO without waiting for a writer


def same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def wait_until_ready(fd: int, writing: bool) -> None:
    """Waits for a non-blocking descriptor (a pipe left so by an asyncio or node.js parent), whose
    read or write gave None: nothing to read yet, or no room yet."""
    import select

    select.select([] if writing else [fd], [fd] if writing else [], [])


def read_into(source, view: memoryview) -> int:
    while (got := source.readinto(view)) is None:
        wait_until_ready(source.fileno(), writing=False)
    return got


def fill(source, view: memoryview) -> int:
    """Reads into view until it is full or the input ends; returns the bytes read. A pipe gives at
    most what it holds at a time, so one read may give a part of what is coming."""
    n = 0
    while n < len(view) and (got := read_into(source, view[n:])):
        n += got
    return n


def write_all(file, data, name: str) -> None:
    """Writes data whole: a write may stop short at a size limit or a full disk."""
    view = memoryview(data)
    try:
        while view:
            written = file.write(view)
            if written is None:
                wait_until_ready(file.fileno(), writing=True)
            else:
                view = view[written:]
    except OSError as error:
        raise os_failure(name, error) from None


def widen_pipe(fd: int) -> None:
    """A pipe holds 64 KiB on Linux unless asked for more; at CHUNK, the processes on its two ends
    wake each other a sixteenth as often (a pipeline of two zaq commands took about 0.9 of the time)."""
    try:
        import fcntl

        if stat.S_ISFIFO(os.fstat(fd).st_mode):
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, CHUNK)
    except (ImportError, AttributeError, OSError):
        pass  # not Linux, or a pipe that may not grow: it works as it is


def open_standard_descriptors() -> None:
    """A closed standard descriptor gets the null device, so that no file the command opens takes
    its number (where a stray write to standard output or error would land in it); the stream
    itself stays None, and is refused where it is needed."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free number: this one


def sync_folder(folder: str) -> None:
    """Makes the names in folder durable: a new name is written in the folder, which an fsync of
    the file does not write. Windows opens no folder: there the file system keeps names itself."""
    if os.name == "nt":
        return
    from contextlib import suppress

    with suppress(OSError):
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
