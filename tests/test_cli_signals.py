"""The zaq command under signals: Ctrl-C, a kill or a closed terminal at any moment leaves the
new target or the old one, and no temporary file."""

import contextlib
import os
import select
import subprocess
import time

import pytest
import zaq_bytes
from cli_support import (
    KEY,
    OLD,
    ZAQ,
    posix_only,
    unchanged,
)

pytestmark = pytest.mark.thread_unsafe(reason="runs the command in child processes on shared files")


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
    # The input stays open until the command has ended, so that only the signal can end it.
    child.wait(timeout=60)
    stderr = child.stderr.read()
    child.stdin.close()
    child.stderr.close()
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
