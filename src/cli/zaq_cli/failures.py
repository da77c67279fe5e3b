"""Expected failures, the one line each gives on standard error, and warnings."""

import sys

PROG = "zaq"
STDIN, STDOUT = "standard input", "standard output"


class Failure(Exception):
    """An expected failure: the line for standard error (none if empty) and the exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def os_failure(name: str, error: Exception) -> Failure:
    if isinstance(error, BrokenPipeError) and name == STDOUT:
        return Failure("")  # the reader of a pipeline went away: end quietly, as `head` expects
    return Failure(f"{name}: {getattr(error, 'strerror', None) or error}")


def say(line: str) -> None:
    """A line on standard error; none if standard error is closed, and never on standard output."""
    if sys.stderr is not None:
        from contextlib import suppress

        with suppress(OSError, ValueError):  # standard error went away: the exit status still tells
            print(line, file=sys.stderr, flush=True)


def warn(message: str) -> None:
    say(f"{PROG}: warning: {message}")
