"""The zaq command's copy: round trips at the edges of its read buffer, through files and pipes,
give zaq_bytes' bytes; failed checks, size limits, full devices, closed and non-blocking pipes
and a thread that cannot start each end with their line and leave the old target."""

import os
import subprocess
import sys
import threading
import time

import pytest
import zaq_bytes
from cli_support import (
    BLOCK,
    CHUNK,
    KEY,
    LARGE,
    WRONG_KEY,
    ZAQ,
    data,
    message,
    posix_only,
    unchanged,
    zaq,
)

pytestmark = pytest.mark.thread_unsafe(reason="runs the command in child processes on shared files")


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


def test_failed_decryption_to_standard_output_writes_the_rest_and_fails(files):
    _, cipher, _ = files
    run = zaq("decrypt", "--key-hex", WRONG_KEY.hex(), cipher)
    assert run.returncode == 1
    assert "Invalid padding: wrong key or damaged input" in message(run)
    assert len(run.stdout) == LARGE + 9 - 16  # all but the last Block came out before the check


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
