"""Runs the code examples of README.md and docs/*.md with Sybil (the docs session): Python blocks
(plain code, or `>>>` sessions whose output may hold `...`), and console blocks whose `$ ` lines
run in one bash per block, each command's output compared with the lines under it (`...` stands
for any lines). Each page runs in a temporary folder of its own. Without Sybil installed (every
other session) this file does nothing."""

import doctest
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).parent
MARK = "\x1e"  # ends each command's output in the shell's transcript, with its exit status after it


def commands_and_outputs(text: str) -> list[tuple[str, list[str]]]:
    """The `$ ` commands of a console block (a trailing backslash continues one) and the lines under each."""
    pairs: list[tuple[str, list[str]]] = []
    continued = False
    for line in text.splitlines():
        if continued:
            pairs[-1] = (pairs[-1][0] + "\n" + line, [])
        elif line.startswith("$ "):
            pairs.append((line[2:], []))
        elif pairs:
            pairs[-1][1].append(line.rstrip())
        elif line.strip():
            raise ValueError(f"console block starts with output, not a `$ ` command: {line!r}")
        continued = bool(pairs) and line.endswith("\\") and not pairs[-1][1]
    return pairs


def matches(expected: list[str], actual: str) -> bool:
    while expected and not expected[-1]:
        expected = expected[:-1]
    pattern = "".join(r"(?:[^\n]*\n)*?" if line == "..." else re.escape(line) + r"\n" for line in expected)
    lines = [line.rstrip() for line in actual.splitlines()]
    return re.fullmatch(pattern, "".join(line + "\n" for line in lines)) is not None


def run_console(example) -> str | None:
    pairs = commands_and_outputs(example.parsed)
    script = "set -o pipefail\n" + "".join(f"{command}\nprintf '{MARK}%d{MARK}' $?\n" for command, _ in pairs)
    # The zaq and python of the environment that runs the tests come first.
    path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    env = dict(os.environ, PATH=path, COLUMNS="100")
    done = subprocess.run(
        ["bash", "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        env=env, timeout=120, text=True, check=False,
    )  # fmt: skip
    pieces = done.stdout.split(MARK)
    for i, (command, expected) in enumerate(pairs):
        if 2 * i + 1 >= len(pieces):
            return f"the shell ended before `{command}` (exit {done.returncode}):\n{done.stdout}"
        output, status = pieces[2 * i], pieces[2 * i + 1]
        if status != "0":
            return f"`{command}` exited with {status}:\n{output}"
        if not matches(expected, output):
            return f"`{command}` printed:\n{output}\nnot:\n" + "\n".join(expected)
    return None


def setup(namespace: dict) -> None:
    """A page's examples run in a new empty folder, as a reader's would, and as a script's main
    module, whose `if __name__ == "__main__":` blocks run."""
    namespace["__name__"] = "__main__"
    namespace["_zaq_cwd"] = os.getcwd()
    namespace["_zaq_folder"] = tempfile.mkdtemp(prefix="zaq-docs-")
    for package in ("numpy", "pyarrow", "polars"):
        namespace[f"{package}_installed"] = importlib.util.find_spec(package) is not None
    # an installed package, not the folder tests/distributed where tests/ is on the path
    dask = importlib.util.find_spec("distributed")
    namespace["dask_installed"] = dask is not None and dask.origin is not None
    os.chdir(namespace["_zaq_folder"])


def teardown(namespace: dict) -> None:
    os.chdir(namespace["_zaq_cwd"])
    shutil.rmtree(namespace["_zaq_folder"], ignore_errors=True)


try:
    from sybil import Sybil
    from sybil.parsers.markdown import CodeBlockParser, PythonCodeBlockParser, SkipParser
except ImportError:  # the sessions that run tests/ alone
    pass
else:
    collect_page = Sybil(
        parsers=[
            PythonCodeBlockParser(doctest_optionflags=doctest.ELLIPSIS),
            CodeBlockParser("console", run_console),
            SkipParser(),
        ],
        patterns=["*.md"],
        setup=setup,
        teardown=teardown,
    ).pytest()

    def pytest_collect_file(file_path: Path, parent):
        """README.md and the pages of docs/, nothing else."""
        if file_path == ROOT / "README.md" or file_path.parent == ROOT / "docs":
            return collect_page(file_path, parent)
        return None
