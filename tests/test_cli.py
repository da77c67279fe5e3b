"""The zaq command, run as installed in a child process: round trips at the edges of its read
buffer, through files and pipes, give zaq_bytes' bytes; a failure (wrong key, a signal at any
moment, size limit, full device) leaves no partial file and the old target as it was; the
refusals that protect data; races with other writers; closed and non-blocking standard streams;
exit statuses and messages; the progress bar on a terminal only."""

import contextlib
import importlib.metadata
import os
import re
import select
import shutil
import subprocess
import sys
import sysconfig
import threading
import time

import pytest
import zaq_bytes
from zaq_cli import CHUNK

pytestmark = pytest.mark.thread_unsafe(reason="runs the command in child processes on shared files")

KEY = bytes(range(16))
WRONG_KEY = bytes(range(1, 17))
LARGE = CHUNK + 7  # more than one buffer of the command, and not a whole number of Blocks
OLD = b"the old contents of the target"
BLOCK = zaq_bytes.block_size


def posix_only(what: str) -> pytest.MarkDecorator:
    return pytest.mark.skipif(os.name != "posix", reason=f"POSIX only: {what}")


def installed_command() -> list[str]:
    """The installed script, or `python -m zaq_cli` where the install has none (the sanitized
    build and the Windows build are installed by CMake, without scripts)."""
    script = shutil.which("zaq", path=sysconfig.get_path("scripts"))
    return [script] if script else [sys.executable, "-m", "zaq_cli"]


ZAQ = installed_command()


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


# The command's own edges: the stream below is tested on its own. Sizes of the plaintext; the
# ciphertext of CHUNK - 1 bytes fills one read buffer exactly, that of CHUNK - BLOCK - 1 falls a
# Block short of it.
EDGES = pytest.mark.parametrize(
    "size",
    [0, BLOCK - 1, BLOCK, CHUNK - BLOCK - 1, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 7],
    ids=["empty", "block-1", "block", "chunk-block-1", "chunk-1", "chunk", "chunk+1", "chunks"],
)


@EDGES
def test_round_trip_through_files_gives_zaq_bytes_ciphertext(tmp_path, key, size):
    plain, cipher, back = tmp_path / "plain", tmp_path / "cipher", tmp_path / "back"
    plain.write_bytes(data(size))
    assert zaq("encrypt", "-k", key, plain, "-o", cipher).returncode == 0
    assert cipher.read_bytes() == zaq_bytes.encrypt(data(size), KEY)
    assert zaq("decrypt", "-k", key, cipher, "-o", back).returncode == 0
    assert back.read_bytes() == data(size)


@EDGES
def test_round_trip_through_pipes_gives_zaq_bytes_ciphertext(key, size):
    encrypted = zaq("encrypt", "-k", key, input=data(size), stdin=None)
    assert (encrypted.returncode, encrypted.stderr) == (0, b"")
    assert encrypted.stdout == zaq_bytes.encrypt(data(size), KEY)
    decrypted = zaq("decrypt", "-k", key, "-", input=encrypted.stdout, stdin=None)
    assert (decrypted.returncode, decrypted.stdout) == (0, data(size))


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


@pytest.mark.parametrize(
    ("change", "used", "cause"),
    [
        (lambda c: c, WRONG_KEY, "Invalid padding: wrong key or damaged input"),
        (lambda c: c[:-1000], KEY, "Encrypted data not a multiple of block size: damaged or truncated input"),
        (lambda c: b"", KEY, "empty: damaged or truncated input"),
    ],
    ids=["wrong-key", "truncated", "empty"],
)
def test_failed_decryption_names_its_cause_and_leaves_the_old_target(files, change, used, cause):
    _, cipher, target = files
    cipher.write_bytes(change(cipher.read_bytes()))
    for args in (["-o", target, "--force"], ["-o", target.with_name("new")]):
        run = zaq("decrypt", "--key-hex", used.hex(), cipher, *args)
        assert run.returncode == 1
        assert message(run) == f"zaq: {cipher}: {cause}"
        assert unchanged(cipher.parent, target)


def test_decrypt_help_promises_no_more_than_a_padding_check():
    text = " ".join(zaq("decrypt", "--help").stdout.decode().split())
    assert "a wrong key is caught by the padding check at the end only about 199 times in 200" in text
    assert "no authentication" in text
    assert "A wrong key that passes gives garbage, with exit status 0" in text
    assert "(a wrong key," not in text  # the old promise: the target untouched on any wrong key


def test_failed_decryption_to_standard_output_writes_the_rest_and_fails(files):
    _, cipher, _ = files
    run = zaq("decrypt", "--key-hex", WRONG_KEY.hex(), cipher)
    assert run.returncode == 1
    assert "Invalid padding: wrong key or damaged input" in message(run)
    assert len(run.stdout) == LARGE + 9 - 16  # all but the last Block came out before the check


@posix_only("signals")
@pytest.mark.parametrize(
    ("name", "status", "line"),
    [("SIGINT", 130, b"zaq: interrupted\n"), ("SIGTERM", 143, b"zaq: terminated\n")],
)
def test_signal_leaves_no_partial_file_and_the_old_target(files, key, name, status, line):
    import signal

    plain, _, target = files
    # The input comes through a pipe that stays open, so the command is surely mid-way.
    child = subprocess.Popen(
        [*ZAQ, "encrypt", "-k", str(key), "-o", str(target), "--force"],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    child.stdin.write(plain.read_bytes())
    child.stdin.flush()
    deadline = time.monotonic() + 60
    while not [p for p in target.parent.iterdir() if p.name.startswith(".target.") and p.stat().st_size]:
        assert time.monotonic() < deadline, "no temporary file was written"
        time.sleep(0.01)
    child.send_signal(getattr(signal, name))
    _, stderr = child.communicate(timeout=60)
    assert (child.returncode, stderr) == (status, line)
    assert unchanged(plain.parent, target)


SWEEP = 32  # signalled runs for each kind of standard error; far more of them find no new fault


@posix_only("signals and pseudo-terminals")
@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
def test_signal_at_any_moment_leaves_the_new_target_or_the_old_one(files, key, terminal):
    """The moment of the signal sweeps a whole run, from the interpreter's start (no temporary file
    yet) past the rename: each run ends in success with the new target, or ends by the signal
    with the old one, and never leaves a temporary file. On a terminal the progress bar's import
    widens the span before the copy."""
    import pty
    import signal

    plain, _, target = files
    expected = zaq_bytes.encrypt(plain.read_bytes(), KEY)
    command = [*ZAQ, "encrypt", "-k", str(key), str(plain), "-o", str(target), "--force"]

    def run(delay: float | None, number: int = 0) -> tuple[int, bytes]:
        controller, terminal_end = pty.openpty() if terminal else (None, None)
        stderr = terminal_end if terminal else subprocess.PIPE
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stderr=stderr)
        if terminal:
            os.close(terminal_end)
        if delay is not None:
            time.sleep(delay)
            child.send_signal(number)
        _, err = child.communicate(timeout=60)
        if terminal:
            err = b""
            with contextlib.suppress(OSError):  # EIO once the terminal's other end is closed
                while select.select([controller], [], [], 0)[0] and (more := os.read(controller, 65536)):
                    err += more
            os.close(controller)
        return child.returncode, err

    start = time.monotonic()
    assert run(None)[0] == 0
    span = time.monotonic() - start
    ended = {signal.SIGINT: (130, b"zaq: interrupted\n"), signal.SIGTERM: (143, b"zaq: terminated\n")}
    for i in range(SWEEP):
        target.write_bytes(OLD)
        number = (signal.SIGINT, signal.SIGTERM)[i % 2]
        status, err = run(span * 1.3 * i / SWEEP, number)
        assert [p.name for p in target.parent.iterdir() if p.name.startswith(".")] == []
        if status == 0:  # the signal came after the rename, or after the end
            assert target.read_bytes() == expected
        else:
            assert target.read_bytes() == OLD, (i, status, err)
            # Before the interpreter's handlers, the signal's own action ends the process; Ctrl-C
            # while the interpreter sets itself up (site, the standard streams) fails its start
            # with status 1 and a traceback, or a fatal error naming the KeyboardInterrupt. Status
            # 1 after a SIGTERM was seen once, under ASan with a terminal, the old target kept:
            # what the run promises is the old target and no temporary file, checked above.
            assert status in (ended[number][0], -number, 1), (i, status, err)
            if status == ended[number][0] and not terminal:
                assert err == ended[number][1]


@posix_only("RLIMIT_FSIZE")
def test_file_size_limit_leaves_no_partial_file(files, key):
    import resource

    plain, _, target = files

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (LARGE // 3, LARGE // 3))

    run = zaq("encrypt", "-k", key, plain, "-o", target, "--force", preexec_fn=limit)
    assert run.returncode == 1
    assert message(run) == f"zaq: {target}: File too large"
    assert unchanged(plain.parent, target)


@posix_only("/dev/full")
@pytest.mark.parametrize("through", ["-o", "standard output"])
def test_full_device_gives_a_clear_line(files, key, through):
    plain, _, target = files
    with open("/dev/full", "wb") as full:
        if through == "-o":
            run = zaq("encrypt", "-k", key, plain, "-o", "/dev/full")
        else:
            run = zaq("encrypt", "-k", key, plain, stdout=full)
    assert run.returncode == 1
    name = "/dev/full" if through == "-o" else "standard output"
    assert message(run) == f"zaq: {name}: No space left on device"
    assert unchanged(plain.parent, target)


def test_closed_pipe_ends_quietly(tmp_path, key):
    # More than the command's pipe holds (it asks for 1 MiB), so it is still writing at the close.
    plain = data(8 * LARGE)
    cipher = tmp_path / "cipher"
    cipher.write_bytes(zaq_bytes.encrypt(plain, KEY))
    command = [*ZAQ, "decrypt", "-k", str(key), str(cipher)]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        assert child.stdout.read(10) == plain[:10]
        child.stdout.close()
        stderr = child.stderr.read()
    assert (child.returncode, stderr) == (1, b"")


@posix_only("non-blocking pipes")
@pytest.mark.parametrize("end", ["stdin", "stdout"])
def test_non_blocking_pipe_is_waited_on_not_taken_for_the_end(tmp_path, key, end):
    """asyncio and node.js parents leave their pipes non-blocking: a read or write then gives
    None while the other end is slow, which is no end of the data."""
    plain = data(3 * CHUNK + 7)
    reader, writer = os.pipe()
    os.set_blocking(reader if end == "stdin" else writer, False)
    if end == "stdin":
        child = subprocess.Popen([*ZAQ, "encrypt", "-k", str(key)], stdin=reader, stdout=subprocess.PIPE)
        os.close(reader)

        def feed() -> None:
            with open(writer, "wb") as pipe:
                pipe.write(plain[:1000])
                pipe.flush()
                time.sleep(0.3)  # the command finds the pipe empty meanwhile
                pipe.write(plain[1000:])

        feeder = threading.Thread(target=feed)
        feeder.start()
        out = child.communicate(timeout=60)[0]
        feeder.join()
    else:
        (tmp_path / "plain").write_bytes(plain)
        child = subprocess.Popen([*ZAQ, "encrypt", "-k", str(key), str(tmp_path / "plain")], stdout=writer)
        os.close(writer)
        time.sleep(0.3)  # the command finds the pipe full meanwhile
        with open(reader, "rb") as pipe:
            out = pipe.read()
    assert child.wait(timeout=60) == 0
    assert out == zaq_bytes.encrypt(plain, KEY)


@posix_only("a second run held mid-way by its input pipe")
def test_target_that_appears_meanwhile_is_not_replaced(files, key):
    """OUT is checked at the start, and again by the step that puts the output in place: here a
    second run writes OUT while the first one waits for its input."""
    plain, _, target = files
    new = target.with_name("new")
    first = subprocess.Popen(
        [*ZAQ, "encrypt", "-k", str(key), "-o", str(new)], stdin=subprocess.PIPE, stderr=subprocess.PIPE
    )
    first.stdin.write(b"the first run's input")
    first.stdin.flush()
    deadline = time.monotonic() + 60
    while not [p for p in new.parent.iterdir() if p.name.startswith(".new.")]:
        assert time.monotonic() < deadline, "no temporary file was made"
        time.sleep(0.01)
    assert zaq("encrypt", "-k", key, plain, "-o", new).returncode == 0
    _, stderr = first.communicate(timeout=60)
    assert (first.returncode, stderr) == (1, f"zaq: {new}: exists (use --force to replace it)\n".encode())
    assert new.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    new.unlink()
    assert unchanged(plain.parent, target)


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


def test_existing_target_is_replaced_only_with_force(files, key):
    plain, _, target = files
    run = zaq("encrypt", "-k", key, plain, "-o", target)
    assert run.returncode == 1
    assert message(run) == f"zaq: {target}: exists (use --force to replace it)"
    assert unchanged(plain.parent, target)
    target.chmod(0o640)
    assert zaq("encrypt", "-k", key, plain, "-o", target, "--force").returncode == 0
    assert target.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    if os.name == "posix":
        assert target.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize(
    "link",
    [
        "itself",
        "hard link",
        pytest.param("symbolic link", marks=posix_only("symbolic links, a privilege on Windows")),
    ],
)
def test_input_as_output_is_refused_unless_in_place(files, key, link):
    plain, _, _ = files
    same = plain
    if link == "hard link":
        same = plain.with_name("hard")
        os.link(plain, same)
    elif link == "symbolic link":
        same = plain.with_name("soft")
        same.symlink_to(plain.name)
    for force in ([], ["--force"]):
        run = zaq("encrypt", "-k", key, plain, "-o", same, *force)
        assert run.returncode == 1
        assert message(run) == f"zaq: {same}: is the input file (use --in-place to replace it)"
    assert plain.read_bytes() == data(LARGE)


def test_in_place_replaces_the_file_and_keeps_its_mode(files, key):
    plain, _, _ = files
    plain.chmod(0o640)
    mode = plain.stat().st_mode
    assert zaq("encrypt", "-k", key, "--in-place", plain).returncode == 0
    assert plain.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    assert zaq("decrypt", "-k", key, "--in-place", plain).returncode == 0
    assert plain.read_bytes() == data(LARGE)
    assert plain.stat().st_mode == mode
    assert sorted(p.name for p in plain.parent.iterdir()) == ["cipher", "key", "plain", "target"]


def drop_chown() -> None:
    """Takes CAP_CHOWN from the child's bounding set: root then may give a file no group it is
    not in, as any user may not."""
    import ctypes

    if ctypes.CDLL(None, use_errno=True).prctl(24, 0, 0, 0, 0):  # PR_CAPBSET_DROP, CAP_CHOWN
        raise OSError(ctypes.get_errno(), "PR_CAPBSET_DROP")


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or os.geteuid() != 0, reason="Linux as root: a group not its own"
)
@pytest.mark.parametrize("how", [["--in-place", "{plain}"], ["{cipher}", "-o", "{plain}", "--force"]])
def test_group_that_cannot_be_kept_opens_the_file_to_no_one(files, key, how):
    plain, cipher, _ = files
    stranger = 54321  # a group that root is not in
    os.chown(plain, 0, stranger)
    plain.chmod(0o640)
    command = "decrypt" if "--force" in how else "encrypt"
    args = [a.format(plain=plain, cipher=cipher) for a in how]
    try:
        run = subprocess.run(
            [*ZAQ, command, "-k", str(key), *args], capture_output=True, preexec_fn=drop_chown
        )
    except subprocess.SubprocessError:
        pytest.skip("no CAP_SETPCAP, which dropping CAP_CHOWN takes")
    assert run.returncode == 0, run.stderr
    assert message(run) == (
        f"zaq: warning: {plain}: the file's group (id {stranger}) could not be kept: "
        "group and others lose access (mode 0600)"
    )
    assert (plain.stat().st_mode & 0o777, plain.stat().st_gid) == (0o600, 0)


@pytest.mark.parametrize("how", ["-o", "--in-place"])
def test_long_name_of_two_byte_characters_is_written(files, key, how):
    """240 bytes, a legal name: the temporary name beside it is cut to the longest by bytes."""
    plain, _, _ = files
    long = plain.with_name("é" * 120)
    if how == "-o":
        run = zaq("encrypt", "-k", key, plain, "-o", long)
    else:
        long.write_bytes(plain.read_bytes())
        run = zaq("encrypt", "-k", key, "--in-place", long)
    assert (run.returncode, run.stderr) == (0, b"")
    assert long.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    assert [p.name for p in plain.parent.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize(
    "kind",
    [
        pytest.param("fifo", marks=posix_only("FIFOs")),
        "folder",
        pytest.param("device", marks=posix_only("/dev/null")),
    ],
)
def test_in_place_refuses_what_is_not_a_regular_file_before_opening_it(tmp_path, key, kind):
    path = {"fifo": tmp_path / "fifo", "folder": tmp_path, "device": "/dev/null"}[kind]
    if kind == "fifo":
        os.mkfifo(path)  # no writer: opening it to read would wait for ever
    run = zaq("encrypt", "-k", key, "--in-place", path, timeout=60)
    assert run.returncode == 1
    assert message(run) == f"zaq: {path}: --in-place needs a regular file"


@posix_only("RLIMIT_AS and RLIMIT_STACK")
def test_a_thread_that_cannot_start_is_no_failed_check(files, key):
    """Only zaq_bytes.DecryptionError is a failed check: other errors keep their own text."""
    import resource

    _, cipher, target = files

    def no_room_for_a_thread_stack() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (1 << 29, 1 << 29))
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, 1 << 30))  # a thread's stack, by default

    probe = subprocess.run([sys.executable, "-c", "import zaq_bytes"], preexec_fn=no_room_for_a_thread_stack)
    if probe.returncode:  # a sanitizer's shadow memory, or an allocator that reserves much
        pytest.skip("the interpreter itself needs more address space than the limit")
    run = zaq("decrypt", "-k", key, cipher, "-o", target, "--force", preexec_fn=no_room_for_a_thread_stack)
    assert run.returncode == 1
    assert message(run) == f"zaq: {cipher}: can't start new thread"
    assert unchanged(cipher.parent, target)


@posix_only("symbolic links, a privilege on Windows")
def test_in_place_through_a_link_keeps_the_link(files, key):
    plain, _, _ = files
    link = plain.with_name("link")
    link.symlink_to(plain.name)
    assert zaq("encrypt", "-k", key, "--in-place", link).returncode == 0
    assert link.is_symlink()
    assert plain.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)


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


@pytest.mark.skipif(
    os.name != "posix" or shutil.which("tar") is None or len(ZAQ) > 1, reason="sh, tar and a zaq script"
)
def test_help_examples_run_in_order(tmp_path):
    """The examples of `zaq --help`, each line as written, one after the other in one shell."""
    text = zaq("--help").stdout.decode()
    examples = text.split("examples:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    (tmp_path / "report.pdf").write_bytes(data(5000))
    (tmp_path / "notes.txt").write_text("notes\n")
    (tmp_path / "photos").mkdir()
    (tmp_path / "photos" / "cat.jpg").write_bytes(data(300))
    env = os.environ | {"PATH": os.path.dirname(ZAQ[0]) + os.pathsep + os.environ["PATH"]}
    run = subprocess.run(
        ["sh", "-e", "-c", "\n".join(line.strip() for line in examples)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        timeout=60,
    )
    assert (run.returncode, run.stderr) == (0, b""), examples
    assert (tmp_path / "report-copy.pdf").read_bytes() == data(5000)
    assert (tmp_path / "notes.txt").read_text() == "notes\n"
    assert run.stdout.decode().split() == ["photos/", "photos/cat.jpg"]


def test_version_is_the_distribution_version():
    try:
        expected = importlib.metadata.version("zaq")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("installed without metadata (by CMake)")
    run = zaq("--version")
    assert (run.returncode, run.stdout.decode().strip()) == (0, f"zaq {expected}")
