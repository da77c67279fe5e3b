"""The zaq command's keys: every source gives the same key, read whole; warnings of a key file
that looks like text; refused keys name their source, never their value; keygen."""

import os
import re

import pytest
import zaq_bytes
from cli_support import (
    KEY,
    LARGE,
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
