"""The `zaq` command: encrypts and decrypts files and streams with zaq_bytes, and makes keys.

Output to a file goes to a temporary file beside it, which replaces the file only once every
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
SLACK = 32  # room for the partial Block a stream carries into its next output
BINARY = getattr(os, "O_BINARY", 0)  # no newline translation on Windows
STDIN, STDOUT = "standard input", "standard output"

EPILOG = """\
examples:
  zaq keygen -o secret.key
  zaq encrypt -k secret.key report.pdf -o report.pdf.zaq
  zaq decrypt -k secret.key report.pdf.zaq -o report.pdf
  zaq encrypt -k secret.key --in-place notes.txt
  tar c photos | zaq encrypt --key-env ZAQ_KEY > photos.tar.zaq

exit status: 0 done, 1 failed (one line on standard error), 2 usage, 130 interrupted,
128 + N ended by signal N (SIGTERM, SIGHUP)
"""

CIPHER_EPILOG = """\
With -o or --in-place the output is all or nothing: it is written to a temporary file in the
target's folder, which replaces the target only after the last check passed; on any failure
(a wrong key, damaged input, Ctrl-C, a full disk) the target is left as it was. On standard
output a failed check at the end comes after the rest was written: the exit status is then 1,
so use -o where the output must be all or nothing.
"""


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

    for name in ("encrypt", "decrypt"):
        add_cipher_arguments(
            commands.add_parser(
                name,
                help=f"{name} IN to OUT",
                description=f"{name.capitalize()} IN to OUT.",
                epilog=CIPHER_EPILOG,
                formatter_class=formatter,
            )
        )

    keygen = commands.add_parser(
        "keygen", help="write a new random key", description="Write a new random key to a file of mode 0600."
    )
    keygen.add_argument("-o", "--output", metavar="PATH", help="key file to create; none: standard output")
    keygen.add_argument(
        "--length", type=int, default=16, metavar="N", help="key bytes, 2 to 128 (default 16)"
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
    keys.add_argument("-k", "--key-file", metavar="PATH", help="file holding the raw key bytes")
    keys.add_argument("--key-env", metavar="NAME", help="environment variable holding the key in hex")
    keys.add_argument(
        "--key-hex",
        metavar="HEX",
        help="the key in hex; the command line is visible to other users of the machine",
    )


# ---- keys -------------------------------------------------------------------------------------


def load_key(args: "argparse.Namespace") -> tuple[bytes, str]:
    """The key and where it came from, for messages (never the key itself)."""
    if args.key_file is not None:
        try:
            with open(args.key_file, "rb") as file:
                mode = os.fstat(file.fileno()).st_mode
                key = file.read(129)  # one byte more than a key can have, to tell it is too long
        except OSError as error:
            raise os_failure(args.key_file, error) from None
        if os.name != "nt" and mode & 0o044:
            warn(f"{args.key_file}: key file is readable by group or others (chmod 600 it)")
        return key, args.key_file
    if args.key_env is not None:
        name, text = f"--key-env {args.key_env}", os.environ.get(args.key_env)
        if text is None:
            raise Failure(f"{name}: the environment variable is not set")
    else:
        name, text = "--key-hex", args.key_hex
    try:
        return bytes.fromhex(text), name
    except ValueError:
        raise Failure(f"{name}: the key is not hexadecimal") from None


def warn(message: str) -> None:
    print(f"{PROG}: warning: {message}", file=sys.stderr)


def keygen(args: "argparse.Namespace") -> None:
    if not 2 <= args.length <= 128:
        raise Failure(f"--length {args.length}: a key has 2 to 128 bytes")
    import secrets

    key = secrets.token_bytes(args.length)
    if args.output is None:
        if sys.stdout.isatty():
            raise Failure(f"{STDOUT}: refusing to write a key to a terminal (use -o PATH)")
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


def write_all(file, data, name: str) -> None:
    """Writes data whole: a write may stop short at a size limit or a full disk."""
    view = memoryview(data)
    try:
        while view:
            view = view[file.write(view) :]
    except OSError as error:
        raise os_failure(name, error) from None


class Stream:
    """Standard output, or a device or FIFO named by -o: written as it comes."""

    def __init__(self, file, name: str) -> None:
        self.file, self.name = file, name

    def commit(self) -> None:
        self.file.close()  # standard output's stays open: its file was opened with closefd=False

    def discard(self) -> None:
        self.file.close()


class Replacement:
    """A temporary file in the folder of path; commit() makes it path, discard() removes it."""

    def __init__(self, path: str, name: str, mode: int, owner: tuple[int, int] | None) -> None:
        self.path, self.name, self.mode, self.owner = path, name, mode, owner
        folder, base = os.path.split(path)
        self.folder = folder or "."
        while True:
            # Hidden, and short enough for any name the folder can hold.
            self.temp = os.path.join(folder, f".{base[:200]}.{os.urandom(4).hex()}.zaq-tmp")
            try:
                # 0600 until the output is complete, so a plaintext is never readable by others.
                fd = os.open(self.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | BINARY, 0o600)
                break
            except FileExistsError:
                continue
            except OSError as error:
                raise Failure(
                    f"{name}: {error.strerror} (creating a temporary file in {self.folder})"
                ) from None
        self.file = open(fd, "wb", buffering=0)  # noqa: SIM115 (closed by commit or discard)

    def commit(self) -> None:
        from contextlib import suppress

        try:
            os.fsync(self.file.fileno())
            if self.owner and hasattr(os, "fchown"):
                # Only root gives a file away; the mode below applies whatever the owner.
                with suppress(PermissionError):
                    os.fchown(self.file.fileno(), *self.owner)
            self.file.close()
            os.chmod(self.temp, self.mode)
            os.replace(self.temp, self.path)
        except OSError as error:
            self.discard()
            raise os_failure(self.name, error) from None
        if os.name != "nt":  # make the new name itself durable
            with suppress(OSError):
                fd = os.open(self.folder, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)

    def discard(self) -> None:
        from contextlib import suppress

        with suppress(OSError):
            self.file.close()
        with suppress(FileNotFoundError):
            os.unlink(self.temp)


def open_target(args: "argparse.Namespace", source_stat: os.stat_result, encrypting: bool):
    """Where the output goes, after every refusal that protects data."""
    if args.output is None and not args.in_place:
        if encrypting and sys.stdout.isatty():
            raise Failure(f"{STDOUT}: refusing to write ciphertext to a terminal (use -o OUT or redirect)")
        try:
            out = os.fstat(sys.stdout.fileno())
        except OSError as error:
            raise os_failure(STDOUT, error) from None
        if stat.S_ISREG(out.st_mode) and (out.st_dev, out.st_ino) == (source_stat.st_dev, source_stat.st_ino):
            raise Failure(f"{STDOUT}: is the input file")
        # CPython sets standard input and output to binary mode on Windows: no translation.
        return Stream(open(sys.stdout.fileno(), "wb", buffering=0, closefd=False), STDOUT)

    if args.in_place:
        if args.input == "-":
            raise Failure(f"--in-place: needs a file, not {STDIN}")
        if not stat.S_ISREG(source_stat.st_mode):
            raise Failure(f"{args.input}: --in-place needs a regular file")
        path = os.path.realpath(args.input)  # a link keeps pointing at the file it names
        return Replacement(path, args.input, stat.S_IMODE(source_stat.st_mode), owner(source_stat))

    name = args.output
    try:
        existing = os.stat(name)
    except FileNotFoundError:
        existing = None
    except OSError as error:
        raise os_failure(name, error) from None
    if existing is None or stat.S_ISREG(existing.st_mode):
        if existing and (existing.st_dev, existing.st_ino) == (source_stat.st_dev, source_stat.st_ino):
            raise Failure(f"{name}: is the input file (use --in-place to replace it)")
        if existing and not args.force:
            raise Failure(f"{name}: exists (use --force to replace it)")
        if existing:
            mode, who = stat.S_IMODE(existing.st_mode), owner(existing)
        else:
            mode, who = 0o666 & ~umask(), None
        return Replacement(os.path.realpath(name), name, mode, who)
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


def open_source(args: "argparse.Namespace", encrypting: bool):
    if args.input == "-":
        if not encrypting and sys.stdin.isatty():
            raise Failure(f"{STDIN}: refusing to read ciphertext from a terminal")
        return open(sys.stdin.fileno(), "rb", buffering=0, closefd=False)
    try:
        return open(args.input, "rb", buffering=0)
    except OSError as error:
        raise os_failure(args.input, error) from None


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

    free, ready = queue.SimpleQueue(), queue.SimpleQueue()
    for _ in range(BUFFERS):
        free.put(bytearray(CHUNK + SLACK))
    stop = threading.Event()

    def read() -> None:
        piece = memoryview(bytearray(CHUNK))
        try:
            while (buffer := free.get()) is not None:
                n = 0
                # A pipe gives at most what it holds: fill the buffer, to write less often.
                while n < CHUNK and (got := source.readinto(piece[n:])):
                    n += got
                ready.put((buffer, context.update_into(piece[:n], buffer), n))
                if n < CHUNK:
                    ready.put((None, context.finalize(), 0))
                    return
        except Exception as error:
            if not stop.is_set():  # else this thread failed only as the input was closed after a failure
                ready.put((None, error, 0))

    threading.Thread(target=read, name="zaq-read", daemon=True).start()
    try:
        while True:
            buffer, result, n = ready.get()
            if buffer is None:
                break
            write_all(target.file, memoryview(buffer)[:result], target.name)
            free.put(buffer)
            if bar is not None:
                bar.update(n)
    except BaseException:
        stop.set()
        free.put(None)
        raise
    if isinstance(result, OSError):
        raise os_failure(source_name, result)
    if isinstance(result, Exception):
        raise result  # the checks at the end of a decryption, above all
    write_all(target.file, result, target.name)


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
    key, key_name = load_key(args)
    try:
        context = (zaq_bytes.Encryptor if encrypting else zaq_bytes.Decryptor)(key)
    except ValueError as error:
        size = "more than 128 bytes" if len(key) > 128 else f"{len(key)} byte{'s' * (len(key) != 1)}"
        raise Failure(f"{key_name}: {error} ({size}; a key has 2 to 128)") from None
    source = open_source(args, encrypting)
    source_name = STDIN if args.input == "-" else args.input
    try:
        source_stat = os.fstat(source.fileno())
        target = open_target(args, source_stat, encrypting)
        for file in (source, target.file):
            widen_pipe(file.fileno())
        bar = progress(args, source_stat)
        try:
            pump(context, source, source_name, target, bar)
            source.close()  # Windows replaces no file that is open, the input in place included
            target.commit()
        except BaseException:
            target.discard()
            raise
        finally:
            if bar is not None:
                bar.close()
    except RuntimeError as error:  # the checks at the end of a decryption
        raise Failure(f"{source_name}: {error}: wrong key or damaged input") from None
    finally:
        source.close()


def progress(args: "argparse.Namespace", source_stat: os.stat_result):
    """A bar on standard error when a person is watching it."""
    if args.quiet or not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    tqdm.monitor_interval = 0  # no thread of its own: the bar moves with every buffer
    total = source_stat.st_size if stat.S_ISREG(source_stat.st_mode) else None
    return tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, desc=args.command, file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        # Answered before argparse is imported, which takes as long as the interpreter's start.
        if argv == ["--version"]:
            print(f"{PROG} {version()}")
            return 0
        args = parser().parse_args(argv)
        if args.version:
            print(f"{PROG} {version()}")
        else:
            (keygen if args.command == "keygen" else cipher)(args)
    except Failure as error:
        if str(error):
            print(f"{PROG}: {error}", file=sys.stderr)
        return error.status
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
