"""The all-or-nothing output: a temporary file beside the target that takes its place only once
every check has passed, without replacing a file that -o was not told to replace."""

import os
import stat

from zaq_cli.descriptors import BINARY, same_file, sync_folder
from zaq_cli.failures import Failure, os_failure, warn
from zaq_cli.signals import hold_signals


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
        sync_folder(self.folder)  # the new name itself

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
    there. A file system without hard links gets Linux's rename that does not replace; one
    without either, a name taken first by an empty file of its own, which the rename replaces."""
    if os.name == "nt":
        os.rename(temp, path)
        return
    import errno

    try:
        os.link(temp, path)
        return
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS):
            raise
    try:
        rename_no_replace(temp, path)
        return
    except OSError as error:  # EINVAL: this file system knows no RENAME_NOREPLACE
        if error.errno not in (errno.EINVAL, errno.EOPNOTSUPP, errno.ENOSYS):
            raise
    taken = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)  # only where no file is
    try:
        placeholder = os.fstat(taken)
    finally:
        os.close(taken)
    try:
        os.replace(temp, path)
    except OSError:
        from contextlib import suppress

        with suppress(OSError):
            if same_file(os.stat(path), placeholder):
                os.unlink(path)
        raise


def rename_no_replace(temp: str, path: str) -> None:
    """Linux's rename that fails with FileExistsError where path exists; OSError ENOSYS where the
    C library has no renameat2."""
    import ctypes
    import errno

    renameat2 = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    if renameat2 is None:
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS), path)
    at_cwd, no_replace = -100, 1  # AT_FDCWD, RENAME_NOREPLACE
    if renameat2(at_cwd, os.fsencode(temp), at_cwd, os.fsencode(path), no_replace):
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), path)
