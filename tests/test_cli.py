"""The zaq command, run as installed in a child process: round trips through files and pipes give
zaq_bytes' bytes; a failure (wrong key, Ctrl-C, size limit, full device) leaves no partial file
and the old target as it was; the refusals that protect data; exit statuses and messages; the
progress bar on a terminal only."""

import importlib.metadata
import os
import shutil
import subprocess
import sys
import sysconfig
import time

import pytest
import zaq_bytes

pytestmark = pytest.mark.thread_unsafe(reason="runs the command in child processes on shared files")

KEY = bytes(range(16))
WRONG_KEY = bytes(range(1, 17))
LARGE = 2**20 + 7  # more than one buffer of the command, and not a whole number of Blocks
OLD = b"the old contents of the target"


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


@pytest.mark.parametrize("size", [*range(34), LARGE])
def test_round_trip_through_files_gives_zaq_bytes_ciphertext(tmp_path, key, size):
    plain, cipher, back = tmp_path / "plain", tmp_path / "cipher", tmp_path / "back"
    plain.write_bytes(data(size))
    assert zaq("encrypt", "-k", key, plain, "-o", cipher).returncode == 0
    assert cipher.read_bytes() == zaq_bytes.encrypt(data(size), KEY)
    assert zaq("decrypt", "-k", key, cipher, "-o", back).returncode == 0
    assert back.read_bytes() == data(size)


@pytest.mark.parametrize("size", [*range(34), LARGE])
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


@posix_only("mode bits")
def test_key_file_readable_by_others_gets_a_warning(key):
    key.chmod(0o644)
    run = zaq("encrypt", "-k", key, input=b"message", stdin=None)
    assert run.returncode == 0
    assert message(run) == f"zaq: warning: {key}: key file is readable by group or others (chmod 600 it)"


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
    ("change", "check"),
    [
        (lambda c: c, "Invalid padding"),  # read with the wrong key
        (lambda c: c[:-1], "Encrypted data not a multiple of block size"),
    ],
    ids=["wrong-key", "truncated"],
)
def test_failed_decryption_leaves_no_file_and_the_old_target(files, change, check):
    _, cipher, target = files
    damaged = change(cipher.read_bytes())
    with pytest.raises(RuntimeError, match=check):
        zaq_bytes.decrypt(damaged, WRONG_KEY)
    cipher.write_bytes(damaged)
    for args in (["-o", target, "--force"], ["-o", target.with_name("new")]):
        run = zaq("decrypt", "--key-hex", WRONG_KEY.hex(), cipher, *args)
        assert run.returncode == 1
        assert message(run) == f"zaq: {cipher}: {check}: wrong key or damaged input"
        assert unchanged(cipher.parent, target)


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
@pytest.mark.parametrize(("quiet", "terminal"), [([], True), (["-q"], True), ([], False)])
def test_progress_bar_only_on_a_terminal(files, key, quiet, terminal):
    import pty
    import termios

    plain, _, target = files
    controller, terminal_end = pty.openpty()
    termios.tcsetwinsize(terminal_end, (24, 80))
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


def test_version_is_the_distribution_version():
    try:
        expected = importlib.metadata.version("zaq")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("installed without metadata (by CMake)")
    run = zaq("--version")
    assert (run.returncode, run.stdout.decode().strip()) == (0, f"zaq {expected}")
