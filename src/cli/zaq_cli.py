"""The `zaq` command: encrypts and decrypts files and streams with zaq_bytes, and makes keys.

Output to a file goes to a temporary file beside it, which takes the file's place only once every
check has passed, so a failure never leaves a partial or a clobbered file. Run `zaq --help`.
"""

import os
import stat
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # for annotations: argparse itself is imported once a command line is parsed
    import argparse

PROG = "zaq"
CHUNK = 1 << 20  # bytes read, ciphered and written at a time
BUFFERS = 3  # output buffers in flight: being ciphered into, being written, and a spare
BINARY = getattr(os, "O_BINARY", 0)  # no newline translation on Windows
NONBLOCK = getattr(os, "O_NONBLOCK", 0)  # opens a FIFO without waiting for a writer
STDIN, STDOUT = "standard input", "standard output"
SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")  # the signals that end the command through its clean-up

EPILOG = """\
examples:
  zaq keygen -o secret.key
  zaq encrypt -k secret.key report.pdf -o report.pdf.zaq
  zaq decrypt -k secret.key report.pdf.zaq -o report-copy.pdf
  zaq encrypt -k secret.key --in-place notes.txt
  zaq decrypt -k secret.key --in-place notes.txt
  export ZAQ_KEY=$(zaq keygen --hex)
  tar c photos | zaq encrypt --key-env ZAQ_KEY > photos.tar.zaq
  zaq decrypt --key-env ZAQ_KEY photos.tar.zaq | tar tf -

exit status: 0 done, 1 failed (one line on standard error; none when the reader of standard
output went away), 2 usage, 130 interrupted, 128 + N ended by signal N (SIGTERM, SIGHUP)
"""

EPILOGS = {
    "encrypt": """\
With -o or --in-place the output is all or nothing: it is written to a temporary file in the
target's folder, which takes the target's place only after the last step passed; on a failure
(Ctrl-C, a full disk) the target is left as it was. -o never replaces a file without --force,
also one that appears while the command runs.
""",
    "decrypt": """\
ZAQ has no authentication: a wrong key is caught by the padding check at the end only about
199 times in 200. A wrong key that passes gives garbage, with exit status 0.

With -o or --in-place the output is all or nothing: it is written to a temporary file in the
target's folder, which takes the target's place only after the last check passed; on a failure
the command sees (damaged input, a wrong key that the padding check catches, Ctrl-C, a full
disk) the target is left as it was. -o never replaces a file without --force, also one that
appears while the command runs. On standard output a failed check at the end comes after the
rest was written: the exit status is then 1, so use -o where the output must be all or nothing.
""",
}


class Failure(Exception):
    """An expected failure: the line for standard error (none if empty) and the exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def os_failure(name: str, error: Exception) -> Failure:
    if isinstance(error, BrokenPipeError):
        return Failure("")  # the reader went away: end quietly
    return Failure(f"{name}: {getattr(error, 'strerror', None) or error}")


def version() -> str:
    """The distribution's version, read from the METADATA of the wheel's install beside this
    module (one directory listing, where importing importlib.metadata takes longer than the
    interpreter's whole start), and from importlib.metadata otherwise."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        folders = [f for f in os.listdir(here) if f.startswith("zaq-") and f.endswith(".dist-info")]
        if len(folders) == 1:
            with open(os.path.join(here, folders[0], "METADATA"), encoding="utf-8") as metadata:
                for line in metadata:
                    if line.startswith("Version:"):
                        return line.split(":", 1)[1].strip()
                    if not line.strip():
                        break
    except OSError:
        pass
    import importlib.metadata

    try:
        return importlib.metadata.version("zaq")
    except importlib.metadata.PackageNotFoundError:
        return "(version unknown)"


def parser() -> "argparse.ArgumentParser":
    import argparse

    formatter = argparse.RawDescriptionHelpFormatter
    top = argparse.ArgumentParser(
        prog=PROG,
        description="Encrypt and decrypt files and streams with the ZAQ toy cipher (not for secrets).",
        epilog=EPILOG,
        formatter_class=formatter,
    )
    top.add_argument("--version", action="store_true", help="show the version and exit")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    for name, epilog in EPILOGS.items():
        add_cipher_arguments(
            commands.add_parser(
                name,
                help=f"{name} IN to OUT",
                description=f"{name.capitalize()} IN to OUT.",
                epilog=epilog,
                formatter_class=formatter,
            )
        )

    import zaq_bytes

    keys = zaq_bytes.key_size
    keygen = commands.add_parser(
        "keygen",
        help="write a new random key",
        description="Write a new random key: with -o to a new file of mode 0600 (never replaced), "
        "else to standard output; raw bytes for -k, or with --hex as hex text for --key-env and --key-hex.",
    )
    keygen.add_argument("-o", "--output", metavar="PATH", help="key file to create; none: standard output")
    keygen.add_argument(
        "--length", type=int, default=16, metavar="N", help=f"key bytes, {keys[0]} to {keys[-1]} (default 16)"
    )
    keygen.add_argument(
        "--hex",
        action="store_true",
        help="the key as hex text and a newline, as in: export ZAQ_KEY=$(zaq keygen --hex)",
    )
    return top


def add_cipher_arguments(command: "argparse.ArgumentParser") -> None:
    command.add_argument(
        "input", nargs="?", default="-", metavar="IN", help="input file; - or none: standard input"
    )
    target = command.add_mutually_exclusive_group()
    target.add_argument(
        "-o", "--output", metavar="OUT", help="output file (all or nothing); none: standard output"
    )
    target.add_argument(
        "--in-place", action="store_true", help="replace IN with the output, keeping its permission bits"
    )
    command.add_argument("--force", action="store_true", help="replace an existing OUT")
    command.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    keys = command.add_argument_group("key, one of").add_mutually_exclusive_group(required=True)
    keys.add_argument(
        "-k",
        "--key-file",
        metavar="PATH",
        help="file holding the raw key bytes (as keygen writes them); -: standard input",
    )
    keys.add_argument("--key-env", metavar="NAME", help="environment variable holding the key in hex")
    keys.add_argument(
        "--key-hex",
        metavar="HEX",
        help="the key in hex; the command line is visible to other users of the machine",
    )


# ---- keys -------------------------------------------------------------------------------------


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
                key = file.read(zaq_bytes.key_size[-1] + 1)  # a byte more than a key has: tells a longer one
        except OSError as error:
            raise os_failure(name, error) from None
        regular = stat.S_ISREG(source.st_mode)
        if os.name != "nt" and regular and source.st_mode & 0o044:
            warn(f"{name}: key file is readable by group or others (chmod 600 it)")
        looks_like_text(key, name)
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


def looks_like_text(key: bytes, name: str) -> None:
    """Warns of a key file that was likely meant as text: `echo secret > k`, or a hex key saved
    with its newline. Such a key still works as it is, bytes and newline, so it is not refused."""
    digits = key.rstrip(b"\r\n")
    if digits and digits.isascii() and all(c in b"0123456789abcdefABCDEF" for c in digits):
        what = "holds only hex digits" + (" and a newline" if digits != key else "")
    elif key.endswith(b"\n"):
        what = "ends in a newline"
    else:
        return
    warn(
        f"{name}: key file {what}; its raw bytes are the key, as they are "
        "(a key in hex goes in --key-env NAME or --key-hex)"
    )


def say(line: str) -> None:
    """A line on standard error; none if standard error is closed, and never on standard output."""
    if sys.stderr is not None:
        from contextlib import suppress

        with suppress(OSError, ValueError):  # standard error went away: the exit status still tells
            print(line, file=sys.stderr, flush=True)


def warn(message: str) -> None:
    say(f"{PROG}: warning: {message}")


def keygen(args: "argparse.Namespace") -> None:
    import zaq_bytes

    keys = zaq_bytes.key_size
    if args.length not in keys:
        raise Failure(f"--length {args.length}: a key has {keys[0]} to {keys[-1]} bytes")
    import secrets

    key = secrets.token_bytes(args.length)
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


# ---- output -----------------------------------------------------------------------------------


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


class Replacement:
    """A temporary file in the folder of path: create() makes it, commit() puts it in path's place
    (over an existing file only if replace allows), discard() removes it. The temporary name is
    known before the file exists, so that a signal at any moment finds what to remove."""

    def __init__(self, path: str, name: str, mode: int, owner: tuple[int, int] | None, replace: bool) -> None:
        self.path, self.name, self.mode, self.owner, self.replace = path, name, mode, owner, replace
        self.folder = os.path.dirname(path) or "."
        self.temp: str | None = None
        self.file = None
        self.made: os.stat_result | None = None  # the temporary file, once made

    def create(self) -> None:
        while True:
            self.temp = temporary_name(self.path)
            try:
                # 0600 until the output is complete, so a plaintext is never readable by others.
                fd = os.open(self.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | BINARY, 0o600)
                break
            except FileExistsError:
                self.temp = None  # another run's: not ours to remove
            except OSError as error:
                self.temp = None
                raise Failure(
                    f"{self.name}: {error.strerror} (creating a temporary file in {self.folder})"
                ) from None
        self.file = open(fd, "wb", buffering=0)  # noqa: SIM115 (closed by commit or discard)
        self.made = os.fstat(fd)

    def commit(self) -> None:
        try:
            fd = self.file.fileno()
            os.fsync(fd)
            mode = self.keep_owner(fd)
            self.file.close()
            os.chmod(self.temp, mode)
            # From here a signal waits: the step that puts the output in place is the last one
            # that a signal can stop, and after it the command ends in the success it is.
            hold_signals()
            if self.replace:
                os.replace(self.temp, self.path)
            else:
                place_without_replacing(self.temp, self.path)
        except FileExistsError:
            self.discard()
            raise Failure(f"{self.name}: exists (use --force to replace it)") from None
        except OSError as error:
            self.discard()
            raise os_failure(self.name, error) from None
        self.finish()

    def keep_owner(self, fd: int) -> int:
        """Gives the file the old one's owner and group where it may (only root gives a file
        away), and the mode to apply: where the group could not be kept, the group and others
        bits go, as they would open the file to another group."""
        mode = self.mode
        if not self.owner or not hasattr(os, "fchown"):
            return mode
        uid, gid = self.owner
        from contextlib import suppress

        try:
            os.fchown(fd, uid, gid)
        except PermissionError:
            with suppress(PermissionError):
                os.fchown(fd, -1, gid)  # a group of the user's own
        now = os.fstat(fd)
        if now.st_uid != uid:
            mode &= ~stat.S_ISUID
        if now.st_gid != gid and mode & (0o077 | stat.S_ISGID):
            mode &= ~(0o077 | stat.S_ISGID)
            warn(
                f"{self.name}: the file's group (id {gid}) could not be kept: "
                f"group and others lose access (mode {mode:04o})"
            )
        return mode

    def in_place(self) -> bool:
        """Whether the output now stands at path: the rename or link was done."""
        if self.made is None:
            return False
        try:
            return same_file(os.stat(self.path), self.made)
        except OSError:
            return False

    def finish(self) -> None:
        """The output stands at path: the temporary name goes, the folder is made durable."""
        from contextlib import suppress

        if not self.replace:
            with suppress(OSError):
                os.unlink(self.temp)  # the output's second name, after the link
        if os.name != "nt":  # make the new name itself durable
            with suppress(OSError):
                fd = os.open(self.folder, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)

    def discard(self) -> None:
        from contextlib import suppress

        if self.file is not None:
            with suppress(OSError):
                self.file.close()
        if self.temp is not None:
            with suppress(FileNotFoundError):
                os.unlink(self.temp)


def temporary_name(path: str) -> str:
    """A hidden name beside path, cut by bytes to fit the folder's longest name."""
    folder, base = os.path.split(path)
    suffix = f".{os.urandom(4).hex()}.zaq-tmp"
    try:
        longest = os.pathconf(folder or ".", "PC_NAME_MAX")
    except (AttributeError, OSError, ValueError):
        longest = 255
    room = longest - 1 - len(suffix)
    while len(os.fsencode(base)) > room:
        base = base[:-1]  # a character at a time: a cut never splits one
    return os.path.join(folder, f".{base}{suffix}")


def place_without_replacing(temp: str, path: str) -> None:
    """Gives temp the name path unless path exists (FileExistsError), whatever appeared there
    since the checks at the start: a hard link, or on Windows a rename, which replaces nothing
    there. A file system without hard links gets Linux's rename that does not replace."""
    if os.name == "nt":
        os.rename(temp, path)
        return
    import errno

    try:
        os.link(temp, path)
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS):
            raise
        rename_no_replace(temp, path, error)


def rename_no_replace(temp: str, path: str, refused: OSError) -> None:
    import ctypes

    renameat2 = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    if renameat2 is None:
        raise refused
    at_cwd, no_replace = -100, 1  # AT_FDCWD, RENAME_NOREPLACE
    if renameat2(at_cwd, os.fsencode(temp), at_cwd, os.fsencode(path), no_replace):
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), path)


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
    try:
        existing = os.stat(name)
    except FileNotFoundError:
        existing = None
    except OSError as error:
        raise os_failure(name, error) from None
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


def widen_pipe(fd: int) -> None:
    """A pipe holds 64 KiB on Linux unless asked for more; at CHUNK, the processes on its two ends
    wake each other a sixteenth as often (a pipeline of two zaq commands took about 0.9 of the time)."""
    try:
        import fcntl

        if stat.S_ISFIFO(os.fstat(fd).st_mode):
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, CHUNK)
    except (ImportError, AttributeError, OSError):
        pass  # not Linux, or a pipe that may not grow: it works as it is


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


# ---- the pipeline -----------------------------------------------------------------------------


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
                n = 0
                # A pipe gives at most what it holds: fill the buffer, to write less often.
                while n < CHUNK and (got := read_into(source, piece[n:])):
                    n += got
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


def handled_signals() -> set:
    import signal

    return {getattr(signal, name) for name in SIGNALS if hasattr(signal, name)}


def hold_signals() -> set | None:
    """Blocks the handled signals in this thread until release_signals(); returns the old mask
    (None where there are no signal masks)."""
    import signal

    if not hasattr(signal, "pthread_sigmask"):
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, handled_signals())


def release_signals(held: set | None) -> None:
    import signal

    if held is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def end_on_signals() -> None:
    """A kill (SIGTERM) or a closed terminal (SIGHUP) ends the command as Ctrl-C does: through
    the same clean-up, which leaves no temporary file."""
    import signal

    def end(number: int, frame: object) -> None:
        raise Failure("terminated", 128 + number)

    for name in ("SIGTERM", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), end)


def cipher(args: "argparse.Namespace") -> None:
    import zaq_bytes

    end_on_signals()
    encrypting = args.command == "encrypt"
    key = load_key(args)
    try:
        context = (zaq_bytes.Encryptor if encrypting else zaq_bytes.Decryptor)(key.key)
    except ValueError as error:
        keys, n = zaq_bytes.key_size, len(key.key)
        size = f"more than {keys[-1]} bytes" if n > keys[-1] else f"{n} byte{'s' * (n != 1)}"
        raise Failure(f"{key.name}: {error} ({size}; a key has {keys[0]} to {keys[-1]})") from None
    source, source_stat = open_source(args, key, encrypting)
    source_name = STDIN if args.input == "-" else args.input
    bar = None
    try:
        target = plan_target(args, source_stat, key, encrypting)
        try:
            # Everything from here to the end goes through the clean-up: a signal at any moment
            # leaves no temporary file, and one after the output is in place changes nothing.
            target.create()
            for file in (source, target.file):
                widen_pipe(file.fileno())
            bar = progress(args, source_stat)
            pump(context, source, source_name, target, bar)
            source.close()  # Windows replaces no file that is open, the input in place included
            target.commit()
        except BaseException:
            hold_signals()  # a second signal does not cut the clean-up short
            if not target.in_place():
                target.discard()
                raise
            target.finish()  # a signal came after the output took its place: that is success
    finally:
        if bar is not None:
            bar.close()
        source.close()


def progress(args: "argparse.Namespace", source_stat: os.stat_result):
    """A bar on standard error when a person is watching it."""
    if args.quiet or sys.stderr is None or not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    tqdm.monitor_interval = 0  # no thread of its own: the bar moves with every buffer
    total = source_stat.st_size if stat.S_ISREG(source_stat.st_mode) else None
    return tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, desc=args.command, file=sys.stderr)


def open_standard_descriptors() -> None:
    """A closed standard descriptor gets the null device, so that no file the command opens takes
    its number (where a stray write to standard output or error would land in it); the stream
    itself stays None, and is refused where it is needed."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free number: this one


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        # Answered before argparse is imported, which takes as long as the interpreter's start.
        if argv == ["--version"]:
            print(f"{PROG} {version()}")
            return 0
        open_standard_descriptors()
        args = parser().parse_args(argv)
        if args.version:
            print(f"{PROG} {version()}")
        else:
            (keygen if args.command == "keygen" else cipher)(args)
    except Failure as error:
        if str(error):
            say(f"{PROG}: {error}")
        return error.status
    except KeyboardInterrupt:
        say(f"{PROG}: interrupted")
        return 130
    except MemoryError:
        say(f"{PROG}: out of memory")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
