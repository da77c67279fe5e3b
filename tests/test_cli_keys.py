"""The zaq command's keys: every source gives the same key, read whole; warnings of a key file
that looks like text; refused keys name their source, never their value; keygen."""

import os
import re
import stat
import subprocess
import time

import pytest
import zaq_bytes
from cli_support import (
    KEY,
    LARGE,
    ZAQ,
    data,
    message,
    posix_only,
    unchanged,
    zaq,
)

pytestmark = pytest.mark.thread_unsafe(reason="runs the command in child processes on shared files")


def test_key_sources_agree(key):
    expected = zaq_bytes.encrypt(b"message", KEY)
    env = os.environ | {"ZAQ_TEST_KEY": KEY.hex()}
    for source in (["-k", key], ["--key-env", "ZAQ_TEST_KEY"], ["--key-hex", KEY.hex()]):
        run = zaq("encrypt", *source, input=b"message", stdin=None, env=env)
        assert (run.returncode, run.stdout, run.stderr) == (0, expected, b""), source


TEXT_KEY = "; its raw bytes are the key, as they are (a key in hex goes in --key-env NAME or --key-hex)"


@pytest.mark.parametrize(
    ("contents", "mode", "warning"),
    [
        pytest.param(
            KEY, 0o644, "key file is readable by group or others (chmod 600 it)", marks=posix_only("modes")
        ),
        (b"secret\n", 0o600, "key file ends in a newline" + TEXT_KEY),  # echo secret > k
        (KEY.hex().encode() + b"\n", 0o600, "key file holds only hex digits and a newline" + TEXT_KEY),
        (KEY.hex().encode(), 0o600, "key file holds only hex digits" + TEXT_KEY),
    ],
    ids=["readable", "newline", "hex-line", "hex"],
)
def test_key_file_gets_a_warning_and_is_used_as_it_is(key, contents, mode, warning):
    key.write_bytes(contents)
    key.chmod(mode)
    run = zaq("encrypt", "-k", key, input=b"message", stdin=None)
    assert (run.returncode, run.stdout) == (0, zaq_bytes.encrypt(b"message", contents))
    assert message(run) == f"zaq: warning: {key}: {warning}"


@pytest.mark.parametrize(
    "contents",
    [bytes(range(0x80, 0x8F)) + b"\n", b"\x00\n", b"\xff\xfe\r\n", b"secret\x00\n"],
    ids=["binary-newline", "nul-newline", "binary-crlf", "text-and-nul"],
)
def test_raw_key_that_ends_in_a_newline_byte_gets_no_warning(key, contents):
    """A raw key may end in the byte 0x0a (one made by a random source in 256 does): only a key
    that is text by every sign is warned of."""
    key.write_bytes(contents)
    run = zaq("encrypt", "-k", key, input=b"message", stdin=None)
    assert (run.returncode, run.stdout, run.stderr) == (0, zaq_bytes.encrypt(b"message", contents), b"")


def wait_until_read(fd: int) -> None:
    """Waits until the pipe or FIFO whose read end is fd holds nothing: the command read it."""
    import array
    import fcntl
    import termios

    held = array.array("i", [0])
    deadline = time.monotonic() + 60
    while fcntl.ioctl(fd, termios.FIONREAD, held) == 0 and held[0]:
        assert time.monotonic() < deadline, "the command never read the pipe"
        time.sleep(0.01)


@posix_only("pipes and FIFOs")
@pytest.mark.parametrize("source", ["pipe", "non-blocking pipe", "fifo"])
def test_key_that_arrives_in_pieces_is_read_whole(files, source):
    """A key from a pipe or a FIFO is read to its end: here its writer gives it in two pieces, the
    second once the command has read the first."""
    plain, _, _ = files
    if source == "fifo":
        fifo = plain.with_name("fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the test's own, to see what is left
        writer = os.open(fifo, os.O_WRONLY)
        args, stdin = ["-k", fifo], subprocess.DEVNULL
    else:
        reader, writer = os.pipe()
        os.set_blocking(reader, source == "pipe")
        args, stdin = ["-k", "-"], reader
    try:
        child = subprocess.Popen(
            [*ZAQ, "encrypt", *map(str, args), str(plain)],
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        os.write(writer, KEY[:5])
        wait_until_read(reader)
        os.write(writer, KEY[5:])
    finally:
        os.close(writer)
        os.close(reader)
    out, err = child.communicate(timeout=60)
    assert (child.returncode, err) == (0, b"")
    assert out == zaq_bytes.encrypt(data(LARGE), KEY)


@pytest.mark.parametrize("source", [pytest.param("/dev/stdin", marks=posix_only("/dev/stdin")), "-"])
def test_key_from_the_standard_input_that_holds_the_data_is_refused(source):
    run = zaq("encrypt", "-k", source, input=b"message", stdin=None)
    assert (run.returncode, run.stdout) == (1, b"")
    assert message(run) == (
        f"zaq: {source}: is standard input, which holds the data (give the key another way)"
    )


def test_key_from_standard_input_with_the_data_in_a_file(files):
    plain, _, _ = files
    run = zaq("encrypt", "-k", "-", plain, input=KEY, stdin=None)
    assert (run.returncode, run.stdout, run.stderr) == (0, zaq_bytes.encrypt(data(LARGE), KEY), b"")


@pytest.mark.parametrize(
    "args",
    [["--in-place", "{key}"], ["{key}", "-o", "{new}"], ["{plain}", "-o", "{key}", "--force"]],
    ids=["in-place", "input", "output"],
)
def test_key_file_as_input_or_output_is_refused(files, key, args):
    plain, _, target = files
    names = {"key": key, "new": target.with_name("new"), "plain": plain}
    run = zaq("encrypt", "-k", key, *(a.format(**names) for a in args))
    assert run.returncode == 1
    assert message(run) == f"zaq: {key}: is the key file"
    assert key.read_bytes() == KEY
    assert unchanged(plain.parent, target)


@pytest.mark.parametrize(
    ("args", "env", "text"),
    [
        (["--key-hex", "00"], {}, "zaq: --key-hex: Key length out of bounds (1 byte; a key has 2 to 128)"),
        (["--key-hex", "0g"], {}, "zaq: --key-hex: the key is not hexadecimal"),
        (["--key-env", "ZAQ_UNSET"], {}, "zaq: --key-env ZAQ_UNSET: the environment variable is not set"),
        (["--key-env", "ZAQ_TEST_KEY"], {"ZAQ_TEST_KEY": "ab" * 129}, "more than 128 bytes"),
    ],
)
def test_refused_key_names_its_source_and_never_its_value(files, args, env, text):
    plain, _, target = files
    run = zaq("encrypt", *args, plain, "-o", target, "--force", env=os.environ | env)
    assert run.returncode == 1
    assert text in message(run)
    assert not any(value in message(run) for value in env.values())
    assert unchanged(plain.parent, target)


def test_keygen_writes_a_private_key_once(tmp_path):
    path = tmp_path / "new.key"
    assert zaq("keygen", "-o", path).returncode == 0
    assert len(path.read_bytes()) == 16
    if os.name == "posix":
        assert path.stat().st_mode & 0o777 == 0o600
    first = path.read_bytes()
    run = zaq("keygen", "-o", path, "--length", "32")
    assert run.returncode == 1
    assert message(run) == f"zaq: {path}: exists; a key file is never replaced"
    assert path.read_bytes() == first
    longer = zaq("keygen", "--length", "128")
    assert (longer.returncode, len(longer.stdout)) == (0, 128)
    assert zaq("keygen", "--length", "1").returncode == 1


@pytest.mark.parametrize("length", [2, 16, 128])
def test_keygen_hex_is_a_line_that_key_env_takes(length):
    run = zaq("keygen", "--hex", "--length", length)
    assert run.returncode == 0
    assert re.fullmatch(rb"[0-9a-f]{%d}\n" % (2 * length), run.stdout), run.stdout
    env = os.environ | {"ZAQ_TEST_KEY": run.stdout.decode().strip()}
    encrypted = zaq("encrypt", "--key-env", "ZAQ_TEST_KEY", input=b"message", stdin=None, env=env)
    assert (encrypted.returncode, encrypted.stderr) == (0, b"")
    assert encrypted.stdout == zaq_bytes.encrypt(b"message", bytes.fromhex(run.stdout.decode()))


@pytest.mark.parametrize(
    "flagged",
    [b"a1", b"7\n", b"\r\n"],
    ids=["hex-digits", "text-line", "crlf"],
)
def test_keygen_never_writes_a_key_that_draws_a_warning(tmp_path, monkeypatch, flagged):
    """A key that would draw a warning, read back from its file, is drawn again. The random source
    is replaced here, in this process, to give such a key first."""
    import secrets

    from zaq_cli.command import main

    draws = iter([flagged, KEY[:2]])
    monkeypatch.setattr(secrets, "token_bytes", lambda n: next(draws))
    path = tmp_path / "new.key"
    assert main(["keygen", "--length", "2", "-o", str(path)]) == 0
    assert path.read_bytes() == KEY[:2]
    run = zaq("encrypt", "-k", path, input=b"message", stdin=None)
    assert (run.returncode, run.stderr) == (0, b"")


@posix_only("folders opened to be synced")
def test_keygen_makes_the_key_and_its_name_durable(tmp_path, monkeypatch):
    """The key file is synced, then its folder, which holds the new name; in this process, with
    os.fsync watched."""
    from zaq_cli.command import main

    synced, fsync = [], os.fsync

    def watched(fd: int) -> None:
        synced.append("folder" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file")
        fsync(fd)

    monkeypatch.setattr(os, "fsync", watched)
    assert main(["keygen", "-o", str(tmp_path / "new.key")]) == 0
    assert synced == ["file", "folder"]
