"""The zaq command's surface: usage errors, help and its examples, the version, the installed
command, terminals refused ciphertext and keys, the progress bar, closed standard streams."""

import contextlib
import importlib.metadata
import os
import random
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest
import zaq_bytes
from cli_support import (
    FROM_SOURCE,
    KEY,
    LARGE,
    SOURCE,
    ZAQ,
    data,
    installed_command,
    message,
    posix_only,
    unchanged,
    zaq,
)

pytestmark = pytest.mark.thread_unsafe(reason="runs the command in child processes on shared files")


def test_decrypt_help_promises_no_more_than_a_padding_check():
    text = " ".join(zaq("decrypt", "--help").stdout.decode().split())
    assert (
        "a wrong key is caught only by the padding check at the end, which it passes about 1 time in 256"
        in text
    )
    assert "with a 2-byte key 1 time in 32 for a message of 13 to 15 bytes past a multiple of 16" in text
    assert "no authentication" in text
    assert "A wrong key that passes gives garbage, with exit status 0" in text
    assert "(a wrong key," not in text  # the old promise: the target untouched on any wrong key


# How often a wrong key passes the padding check, as the help and the docs say: about 1 time in
# 256 with a key of 3 to 128 bytes (a random last Block ends in valid padding that often); with a
# 2-byte key 1 time in 32 where the message leaves 13 to 15 bytes in its last Block, and more
# rarely than with a longer key otherwise. Seeded, so that a run gives the same figures.
@pytest.mark.parametrize(
    ("length", "sizes", "odds"),
    [
        (3, (0, 14, 31), (100, 700)),
        (16, (0, 14, 31), (100, 700)),
        (128, (0, 14, 31), (100, 700)),
        (2, (13, 14, 15, 29), (20, 50)),
        (2, (0, 12, 16, 28), (700, None)),
    ],
    ids=["3-bytes", "16-bytes", "128-bytes", "2-bytes-13-to-15", "2-bytes-other"],
)
def test_wrong_key_passes_the_padding_check_as_often_as_the_help_says(length, sizes, odds):
    tries = 4000
    for size in sizes:
        draw = random.Random(f"{length}/{size}").randbytes
        passed = 0
        for _ in range(tries):
            key, wrong = draw(length), draw(length)
            if key == wrong:
                continue
            with contextlib.suppress(zaq_bytes.DecryptionError):
                zaq_bytes.decrypt(zaq_bytes.encrypt(draw(size), key), wrong)
                passed += 1
        low, high = odds
        assert passed * low <= tries, (size, passed)
        assert high is None or passed * high >= tries, (size, passed)


@posix_only("closing a child's standard descriptors")
@pytest.mark.parametrize(
    ("closed", "args", "line"),
    [
        (2, ["{plain}", "-o", "{target}", "--force"], None),  # no bar, and no word
        (2, ["-q", "-"], None),  # a warning, and no standard error to take it
        (0, ["-"], "zaq: standard input: is closed"),
        (1, ["{plain}"], "zaq: standard output: is closed"),
    ],
    ids=["stderr-file", "stderr-warning", "stdin", "stdout"],
)
def test_closed_standard_stream_never_takes_the_output(files, key, closed, args, line):
    plain, _, target = files
    key.chmod(0o644)  # for a warning
    args = [a.format(plain=plain, target=target) for a in args]
    run = subprocess.run(
        [*ZAQ, "encrypt", "-k", str(key), *args],
        input=None if closed == 0 else b"message",
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE if closed != 2 else None,
        preexec_fn=lambda: os.close(closed),
        timeout=60,
    )
    if line is None:
        assert run.returncode == 0
        if "-o" in args:
            assert target.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
        else:
            assert run.stdout == zaq_bytes.encrypt(b"message", KEY)  # the ciphertext alone
    else:
        assert (run.returncode, run.stdout) == (1, b"")
        assert run.stderr.decode().splitlines()[-1] == line
        assert unchanged(plain.parent, target)
    assert [p.name for p in plain.parent.iterdir() if p.name.startswith(".")] == []


@posix_only("pseudo-terminals")
@pytest.mark.parametrize(
    ("args", "terminal", "text"),
    [
        (["encrypt", "--key-hex", KEY.hex()], "stdout", "refusing to write ciphertext to a terminal"),
        (["encrypt", "--key-hex", KEY.hex(), "-o"], "named", "refusing to write ciphertext to a terminal"),
        (["decrypt", "--key-hex", KEY.hex()], "stdin", "refusing to read ciphertext from a terminal"),
        (["keygen"], "stdout", "refusing to write a key to a terminal"),
    ],
)
def test_terminals_are_refused_ciphertext_and_keys(args, terminal, text):
    import pty

    controller, terminal_end = pty.openpty()
    streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE}
    if terminal == "named":  # -o names the terminal: a device, written as it comes but for this
        args = [*args, os.ttyname(terminal_end)]
    else:
        streams[terminal] = terminal_end
    try:
        run = subprocess.run([*ZAQ, *args], stderr=subprocess.PIPE, timeout=60, **streams)
    finally:
        os.close(terminal_end)
        os.close(controller)
    assert run.returncode == 1
    assert text in message(run)


@posix_only("pseudo-terminals")
@pytest.mark.parametrize(
    ("quiet", "terminal", "columns"), [([], True, 80), ([], True, 0), (["-q"], True, 80), ([], False, 80)]
)
def test_progress_bar_only_on_a_terminal(files, key, quiet, terminal, columns):
    """A terminal that does not know its width (0 columns) still gets the figures."""
    import pty
    import termios

    plain, _, target = files
    controller, terminal_end = pty.openpty()
    termios.tcsetwinsize(terminal_end, (24, columns))
    args = [*ZAQ, "encrypt", "-k", str(key), str(plain), "-o", str(target), "--force", *quiet]
    stderr = terminal_end if terminal else subprocess.PIPE
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=stderr)
    os.close(terminal_end)
    shown = b""
    if terminal:
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # EIO: the child closed its end
                break
            if not chunk:
                break
            shown += chunk
    else:
        shown = child.communicate(timeout=60)[1]
    os.close(controller)
    assert child.wait(timeout=60) == 0
    bar = terminal and not quiet
    assert (b"100%" in shown and b"B/s" in shown) == bar, shown
    if not bar:
        assert shown == b""


@pytest.mark.parametrize(
    "args",
    [
        ["encrypt"],  # no key
        ["encrypt", "-k", "k", "--key-hex", "0011"],
        ["encrypt", "-k", "k", "-o", "out", "--in-place", "in"],
        ["keygen", "--length", "x"],
        ["frobnicate"],
        [],
    ],
)
def test_usage_errors_exit_2(args):
    assert zaq(*args).returncode == 2


@pytest.mark.skipif(os.name != "posix" or shutil.which("tar") is None, reason="sh and tar")
def test_help_examples_run_in_order(tmp_path):
    """The examples of `zaq --help`, each line as written, one after the other in one shell, with
    `zaq` on the path as a script that runs the command under test."""
    text = zaq("--help").stdout.decode()
    examples = text.split("examples:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    scripts, work = tmp_path / "bin", tmp_path / "work"
    scripts.mkdir()
    (scripts / "zaq").write_text(f'#!/bin/sh\nexec {shlex.join(ZAQ)} "$@"\n')
    (scripts / "zaq").chmod(0o755)
    (work / "photos").mkdir(parents=True)
    (work / "report.pdf").write_bytes(data(5000))
    (work / "notes.txt").write_text("notes\n")
    (work / "photos" / "cat.jpg").write_bytes(data(300))
    env = os.environ | {"PATH": str(scripts) + os.pathsep + os.environ["PATH"]}
    run = subprocess.run(
        ["sh", "-e", "-c", "\n".join(line.strip() for line in examples)],
        cwd=work,
        env=env,
        capture_output=True,
        timeout=60,
    )
    assert (run.returncode, run.stderr) == (0, b""), examples
    assert (work / "report-copy.pdf").read_bytes() == data(5000)
    assert (work / "notes.txt").read_text() == "notes\n"
    assert run.stdout.decode().split() == ["photos/", "photos/cat.jpg"]


def test_version_is_the_distribution_version():
    try:
        expected = importlib.metadata.version("zaq")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("installed without metadata (by CMake)")
    run = zaq("--version")
    assert (run.returncode, run.stdout.decode().strip()) == (0, f"zaq {expected}")


def test_installed_command_runs_with_every_module_of_the_source():
    """The command as installed beside zaq_bytes (the wheel's script, or the package that CMake
    installs) encrypts and tells the distribution's version; the install holds each module of
    the source package, which the other tests run."""
    installed = installed_command()
    if installed is None:
        pytest.skip("zaq_bytes comes from a build tree: nothing installed")
    run = subprocess.run(
        [*installed, "encrypt", "--key-hex", KEY.hex()], input=b"message", capture_output=True
    )
    assert (run.returncode, run.stdout, run.stderr) == (0, zaq_bytes.encrypt(b"message", KEY), b"")
    with contextlib.suppress(importlib.metadata.PackageNotFoundError):  # CMake installs no metadata
        expected = f"zaq {importlib.metadata.version('zaq')}\n".encode()
        assert subprocess.run([*installed, "--version"], capture_output=True).stdout == expected
    if FROM_SOURCE:
        package = Path(zaq_bytes.__file__).parent / "zaq_cli"
        assert {p.name for p in package.glob("*.py")} == {p.name for p in (SOURCE / "zaq_cli").glob("*.py")}
