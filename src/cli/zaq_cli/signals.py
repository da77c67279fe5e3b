"""The signals that end the command through its clean-up, and holding them off where a step
must not be cut short."""

from zaq_cli.failures import Failure

SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")  # the signals that end the command through its clean-up


def handled_signals() -> set:
    import signal

    return {getattr(signal, name) for name in SIGNALS if hasattr(signal, name)}


def hold_signals() -> set | None:
    """Blocks the handled signals in this thread until release_signals(); returns the old mask
    (None where there are no signal masks)."""
    import signal

    if not hasattr(signal, "pthread_sigmask"):
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, handled_signals())


def release_signals(held: set | None) -> None:
    import signal

    if held is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def end_on_signals() -> None:
    """A kill (SIGTERM) or a closed terminal (SIGHUP) ends the command as Ctrl-C does: through
    the same clean-up, which leaves no temporary file."""
    import signal

    def end(number: int, frame: object) -> None:
        raise Failure("terminated", 128 + number)

    for name in ("SIGTERM", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), end)
