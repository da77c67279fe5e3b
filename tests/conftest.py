"""Shared helpers: the known-answer vector files, the hypothesis profiles, a thread runner, which
build of CPython runs the tests, and what zaq_bytes offers to call; the zaq command's fixtures
come from cli_support."""

import importlib.util
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
from pathlib import Path

import pytest
from cli_support import files, key  # noqa: F401 (the fixtures of the command's tests)
from hypothesis import HealthCheck, settings

# The Dask tests need packages that only the distributed session installs. pytest puts tests/ on
# the path, where the folder tests/distributed would pass for the package: only an installed one
# (a spec with an origin) counts.
_dask = importlib.util.find_spec("distributed")
collect_ignore = [] if _dask is not None and _dask.origin is not None else ["distributed"]

VECTOR_DIR = Path(__file__).parent / "vectors"
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))  # the build without the GIL

settings.register_profile("ci", max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("dev", max_examples=2000, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


def read_vectors(name: str) -> list[dict[str, bytes]]:
    """Records of tests/vectors/<name>: hex 'Name = value' lines, a blank line between records."""
    records: list[dict[str, bytes]] = []
    current: dict[str, bytes] = {}
    for line in (VECTOR_DIR / name).read_text().splitlines():
        line = line.strip()
        if not line:
            if current:
                records.append(current)
            current = {}
        elif not line.startswith("#"):
            field, _, value = line.partition("=")
            current[field.strip()] = bytes.fromhex(value.strip())
    if current:
        records.append(current)
    return records


def vector_params(name: str) -> list:
    return [pytest.param(r, id=f"{name}:{i}") for i, r in enumerate(read_vectors(name))]


def run_threads(work, count: int) -> None:
    """Runs work(0) to work(count - 1) in as many threads at once, switching as often as possible."""
    threads = [threading.Thread(target=work, args=(t,)) for t in range(count)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # hand the interpreter lock over as often as it allows
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)


def bytes_callables() -> list[str]:
    """What zaq_bytes offers to call, read from the module itself: each public function by name,
    and for each of its types (exceptions aside) the constructor, as Type.__init__ if the type
    has one of its own and Type.__new__ if not, and each public method as Type.name."""
    import zaq_bytes

    names = []
    for name, obj in vars(zaq_bytes).items():
        if (
            name.startswith("_")
            or not callable(obj)
            or (isinstance(obj, type) and issubclass(obj, Exception))
        ):
            continue
        if not isinstance(obj, type):
            names.append(name)
            continue
        if "__init__" in vars(obj) or "__new__" in vars(obj):  # Column and ColumnStream come from calls only
            names.append(f"{name}.{'__init__' if '__init__' in vars(obj) else '__new__'}")
        names += [
            f"{name}.{m}" for m, member in vars(obj).items() if not m.startswith("_") and callable(member)
        ]
    return names


def bytes_stub_annotations() -> dict[str, dict[str, str]]:
    """name -> {parameter: annotation} for each function and method of the installed zaq_bytes stub,
    named as bytes_callables names them."""
    import ast

    import zaq_bytes

    stub = Path(zaq_bytes.__file__).parent / "zaq_bytes.pyi"
    annotations = {}
    for node in ast.parse(stub.read_text()).body:
        in_class = isinstance(node, ast.ClassDef)
        for prefix, f in [(f"{node.name}.", m) for m in node.body] if in_class else [("", node)]:
            if isinstance(f, ast.FunctionDef):
                arguments = [a for a in f.args.posonlyargs + f.args.args if a.annotation]
                annotations[prefix + f.name] = {a.arg: ast.unparse(a.annotation) for a in arguments}
    return annotations


def run_child(code: str) -> list[str]:
    """Runs code in a fresh interpreter and returns the lines it printed; an abort or any other
    failure fails the test with its stderr."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()
