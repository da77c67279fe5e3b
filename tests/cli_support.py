"""What the zaq command's tests (tests/test_cli_*.py) share: the command to run, from the source
tree where there is one, so that an edit shows without a reinstall; the installed command; the
fixtures of a key file and of files to encrypt, decrypt and replace; a run and its one line."""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
import zaq_bytes

# The command's package in the source tree; absent where the tests were copied beside an
# installed wheel alone.
SOURCE = Path(__file__).resolve().parent.parent / "src" / "cli"
FROM_SOURCE = (SOURCE / "zaq_cli" / "__main__.py").is_file()
if FROM_SOURCE and str(SOURCE) not in sys.path:
    sys.path.insert(0, str(SOURCE))  # the test process imports the package the children run

from zaq_cli.descriptors import CHUNK  # noqa: E402 (from the folder just put on the path)

KEY = bytes(range(16))
WRONG_KEY = bytes(range(1, 17))
LARGE = CHUNK + 7  # more than one buffer of the command, and not a whole number of Blocks
OLD = b"the old contents of the target"
BLOCK = zaq_bytes.block_size


def posix_only(what: str) -> pytest.MarkDecorator:
    return pytest.mark.skipif(os.name != "posix", reason=f"POSIX only: {what}")


def from_folder(folder: Path | str, setup: str = "") -> list[str]:
    """`python -m zaq_cli` with folder first on the path, after the code of setup."""
    lines = ["import runpy, sys", f"sys.path.insert(0, {str(folder)!r})", setup]
    return [sys.executable, "-c", "\n".join([*lines, "runpy.run_module('zaq_cli', run_name='__main__')"])]


def installed_command() -> list[str] | None:
    """The command as installed beside zaq_bytes: the script, or the package where the install has
    no script (the sanitized build and the Windows build are installed by CMake, without scripts);
    None where zaq_bytes comes from a build tree."""
    site = Path(zaq_bytes.__file__).parent
    if not (site / "zaq_cli" / "__main__.py").is_file():
        return None
    script = shutil.which("zaq", path=sysconfig.get_path("scripts"))
    return [script] if script else from_folder(site)


ZAQ = from_folder(SOURCE) if FROM_SOURCE else installed_command()


def zaq_after(setup: str) -> list[str]:
    """The command under test run after the code of setup, which changes what it calls."""
    return from_folder(SOURCE if FROM_SOURCE else Path(zaq_bytes.__file__).parent, setup)


def zaq(*args, **kwargs) -> subprocess.CompletedProcess:
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    return subprocess.run([*ZAQ, *map(str, args)], stderr=subprocess.PIPE, **kwargs)


def message(run: subprocess.CompletedProcess) -> str:
    """The command's one line on standard error."""
    lines = run.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("zaq: ")
    return lines[0]


def data(size: int) -> bytes:
    return bytes((i * 7 + size) % 251 for i in range(size))


@pytest.fixture
def key(tmp_path):
    path = tmp_path / "key"
    path.write_bytes(KEY)
    path.chmod(0o600)
    return path


@pytest.fixture
def files(tmp_path, key):
    """A plaintext of LARGE bytes, its ciphertext, and a target holding OLD."""
    plain, cipher, target = tmp_path / "plain", tmp_path / "cipher", tmp_path / "target"
    plain.write_bytes(data(LARGE))
    cipher.write_bytes(zaq_bytes.encrypt(plain.read_bytes(), KEY))
    target.write_bytes(OLD)
    return plain, cipher, target


def unchanged(folder, target) -> bool:
    """The target holds OLD and no temporary file is left beside it."""
    return target.read_bytes() == OLD and sorted(p.name for p in folder.iterdir()) == [
        "cipher",
        "key",
        "plain",
        "target",
    ]


def hidden(folder) -> list[str]:
    """The names in folder that begin with a dot: the command's temporary files."""
    return [p.name for p in folder.iterdir() if p.name.startswith(".")]
