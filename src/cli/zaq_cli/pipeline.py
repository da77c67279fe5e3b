"""The copy: read, cipher and write at once, with a progress bar where a person watches."""

import os
import stat
import sys

from zaq_cli.descriptors import CHUNK, fill, write_all
from zaq_cli.failures import Failure, os_failure
from zaq_cli.signals import hold_signals, release_signals

TYPE_CHECKING = False
if TYPE_CHECKING:  # for annotations: argparse itself is imported once a command line is parsed
    import argparse


BUFFERS = 3  # output buffers in flight: being ciphered into, being written, and a spare


def pump(context, source, source_name: str, target, bar) -> None:
    """Reads, ciphers and writes at once. A reader thread reads each piece into its own buffer and
    runs the cipher from there into an output buffer, both without the interpreter lock; this
    thread writes the output buffers, from memory the cipher has just written, and hands them
    back. Writing costs the most (on tmpfs it is most of what a copy costs), so it gets a thread
    of its own. The cipher runs from one buffer into another, where a Decryptor, which always
    holds a Block back, would take a slower path in place. BUFFERS output buffers go round, so
    memory stays the same whatever the size."""
    import queue
    import threading

    import zaq_bytes

    # A stream writes at most the partial Block it carries more than it is given.
    free, ready = queue.SimpleQueue(), queue.SimpleQueue()
    for _ in range(BUFFERS):
        free.put(bytearray(CHUNK + zaq_bytes.block_size))
    stop = threading.Event()

    def read() -> None:
        piece = memoryview(bytearray(CHUNK))
        try:
            while (buffer := free.get()) is not None:
                n = fill(source, piece)  # a whole buffer from a pipe too: fewer writes
                ready.put((buffer, context.update_into(piece[:n], buffer), n))
                if n < CHUNK:
                    ready.put((None, context.finalize(), 0))
                    return
        except Exception as error:
            if not stop.is_set():  # else this thread failed only as the input was closed after a failure
                ready.put((None, error, 0))

    reader = threading.Thread(target=read, name="zaq-read", daemon=True)
    total = 0
    try:
        held = hold_signals()  # the reader takes this thread's mask: signals come to this thread alone
        try:
            reader.start()
        except RuntimeError as error:  # no thread to be had: a limit on processes or memory
            raise Failure(f"{source_name}: {error}") from None
        finally:
            release_signals(held)
        while True:
            buffer, result, n = ready.get()
            if buffer is None:
                break
            write_all(target.file, memoryview(buffer)[:result], target.name)
            free.put(buffer)
            total += n
            if bar is not None:
                bar.update(n)
    except BaseException:
        stop.set()
        free.put(None)
        raise
    if isinstance(result, OSError):
        raise os_failure(source_name, result)
    if isinstance(result, zaq_bytes.DecryptionError):
        raise failed_check(source_name, result, total)
    if isinstance(result, Exception):
        raise result
    write_all(target.file, result, target.name)


def failed_check(name: str, error: Exception, size: int) -> Failure:
    """The line for a failed check at the end of a decryption, by its cause: a length that is no
    whole number of Blocks is damage, not a key; a failed padding check may be either."""
    import zaq_bytes

    if size == 0:
        return Failure(f"{name}: empty: damaged or truncated input")
    if size % zaq_bytes.block_size:
        return Failure(f"{name}: {error}: damaged or truncated input")
    return Failure(f"{name}: {error}: wrong key or damaged input")


def progress(args: "argparse.Namespace", source_stat: os.stat_result):
    """A bar on standard error when a person is watching it."""
    if args.quiet or sys.stderr is None or not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    tqdm.monitor_interval = 0  # no thread of its own: the bar moves with every buffer
    total = source_stat.st_size if stat.S_ISREG(source_stat.st_mode) else None
    return tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, desc=args.command, file=sys.stderr)
