"""A pytest plugin that hunts leaks as CPython's own test runner does with -R: each test runs
WARMUP times, then RUNS times more, and one after whose every counted run the total reference
count or the number of allocated memory blocks grew fails with the growth of each run. Needs a
debug build of CPython: `PYTHONPATH=tests pytest -p leakhunt --hunt-leaks=3:3 tests/...`."""

import gc
import logging
import sys

import pytest


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--hunt-leaks", metavar="WARMUP:RUNS", help="run each test WARMUP + RUNS times; fail it if it leaks"
    )


def pytest_configure(config: pytest.Config) -> None:
    option = config.getoption("hunt_leaks")
    if option:
        if not hasattr(sys, "gettotalrefcount"):
            raise pytest.UsageError("--hunt-leaks needs a debug build of CPython (sys.gettotalrefcount)")
        warmup, runs = map(int, option.split(":"))
        config.pluginmanager.register(LeakHunter(warmup, runs), "leakhunter")


def counts() -> tuple[int, int]:
    """References and memory blocks in use, once caches and cycles are cleared. Strings that a
    run interned for good stay till the interpreter exits: their blocks are not counted."""
    sys._clear_internal_caches()
    for _ in range(3):  # objects freed by one collection may free more in the next
        gc.collect()
    immortal = sys.getunicodeinternedsize(_only_immortal=True)
    return sys.gettotalrefcount(), sys.getallocatedblocks() - immortal


class LeakHunter:
    def __init__(self, warmup: int, runs: int):
        if warmup < 1 or runs < 1:
            raise pytest.UsageError("--hunt-leaks needs a warm-up run and a counted one at least")
        self.warmup, self.runs = warmup, runs
        self.hunted: list[tuple[str, list[int], list[int]]] = []
        self.not_hunted: dict[str, str] = {}
        self.child_started = False
        # One object for each small difference, so that recording one allocates nothing.
        self.pool = {n: n for n in range(-1000, 1000)}
        sys.addaudithook(self.audit)

    def audit(self, event: str, _args: tuple) -> None:
        if event in ("subprocess.Popen", "os.fork", "os.posix_spawn"):
            self.child_started = True

    @pytest.hookimpl(tryfirst=True)
    def pytest_pyfunc_call(self, pyfuncitem: pytest.Function) -> bool:
        function = pyfuncitem.obj
        arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
        if getattr(function, "is_hypothesis_test", False):
            # hypothesis keeps what it learns from each run: its own memory grows.
            function(**arguments)
            self.not_hunted[pyfuncitem.nodeid] = "hypothesis test"
            return True
        # What exists now is left out of the collections: they take the test's own objects
        # alone, and are quick. Their counts still hold everything.
        gc.freeze()
        self.child_started = False
        total = self.warmup + self.runs
        refs, blocks = [0] * total, [0] * total  # filled in place: the loop allocates nothing of its own
        logging_disabled = logging.root.manager.disable
        try:
            before = counts()
            for run in range(total):
                function(**arguments)
                if self.child_started:  # what a child process leaks, this one's counts do not show
                    self.not_hunted[pyfuncitem.nodeid] = "runs its code in a child process"
                    return True
                # pytest keeps every log record a test makes: the first run logs, the others do not.
                logging.disable(logging.CRITICAL)
                after = counts()
                refs[run] = self.pool.setdefault(after[0] - before[0], after[0] - before[0])
                blocks[run] = self.pool.setdefault(after[1] - before[1], after[1] - before[1])
                before = after
        finally:
            logging.disable(logging_disabled)
            gc.unfreeze()
        refs, blocks = refs[self.warmup :], blocks[self.warmup :]
        self.hunted.append((pyfuncitem.nodeid, refs, blocks))
        # As CPython's runner judges: growth in every counted run is a leak, a spike in one is not.
        if all(d > 0 for d in refs) or all(d > 0 for d in blocks):
            pytest.fail(
                f"leaks over {self.runs} runs: references {refs}, memory blocks {blocks}", pytrace=False
            )
        return True

    def pytest_terminal_summary(self, terminalreporter) -> None:
        write = terminalreporter.write_line
        grew = [(n, r, b) for n, r, b in self.hunted if any(r) or any(b)]
        runs = f"{self.warmup}+{self.runs}"
        write(f"leak hunt: {len(self.hunted)} tests run {runs} times, {len(grew)} grew in a counted run")
        for name, refs, blocks in grew:
            write(f"  {name}: references {refs}, memory blocks {blocks}")
        for name, reason in self.not_hunted.items():
            write(f"  not hunted: {name} ({reason})")
