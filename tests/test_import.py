"""What the built extension file promises at load time: one exported symbol, a clean refusal by
another CPython version, and a refusal by isolated sub-interpreters (and on the free-threaded
build by legacy ones too) that leaves the main one able to import and use it."""

import glob
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
import zaq
from conftest import FREE_THREADED

pytestmark = pytest.mark.thread_unsafe(reason="child interpreters, sub-interpreters and dlopen flags")

EXTENSION = zaq.__file__


def run_python(python: str, code: str, *args: str) -> str:
    result = subprocess.run(
        [python, "-c", textwrap.dedent(code), *args], capture_output=True, text=True, timeout=120, check=False
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def find_python_312() -> str | None:
    """python3.12 on PATH, else the newest 3.12 under pyenv; a pyenv shim is run to be sure."""
    candidates = [shutil.which("python3.12")]
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(
        glob.glob(os.path.join(root, "versions", "3.12.*", "bin", "python3.12")),
        key=lambda p: [int(n) for n in p.split(os.sep)[-3].split(".") if n.isdigit()],
        reverse=True,
    )
    for python in filter(None, candidates):
        probe = subprocess.run([python, "-c", ""], capture_output=True, check=False)
        if probe.returncode == 0:
            return python
    return None


@pytest.mark.skipif(sys.platform != "linux", reason="reads the ELF dynamic symbol table")
@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_only_the_init_function_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", EXTENSION], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_zaq"]


def test_python_312_refuses_with_version_mismatch():
    python = find_python_312()
    if python is None:
        pytest.skip("no Python 3.12 on PATH or under pyenv")
    # Lazy binding: with immediate binding the loader stops first at a symbol only 3.13 has,
    # before the module's own version check can run.
    out = run_python(
        python,
        """
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        path = sys.argv[1]
        spec = importlib.util.spec_from_file_location(
            "zaq", path, loader=importlib.machinery.ExtensionFileLoader("zaq", path))
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(type(e).__name__, str(e), sep="\\n")
        print(sys.version, end="")
        """,
        EXTENSION,
    )
    kind, message, version = out.split("\n")
    assert kind == "ImportError"
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_isolated_subinterpreter_refuses_and_main_imports_afterwards():
    out = run_python(
        sys.executable,
        """
        import sys, _interpreters
        sub = _interpreters.create("isolated")
        failure = _interpreters.exec(sub, "import sys; sys.path[:] = %r; import zaq" % sys.path)
        _interpreters.destroy(sub)
        print(failure.type.__name__, failure.msg, sep="\\n")
        assert "zaq" not in sys.modules
        import zaq
        print(bytes(zaq.decrypt(zaq.encrypt(list(b"still works"), [1, 2]), [1, 2])).decode())
        """,
    )
    assert out.splitlines() == [
        "ImportError",
        "module zaq does not support loading in subinterpreters",
        "still works",
    ]


LEGACY_CHILD = """if True:
    import zaq
    def elements():
        yield 1
        raise KeyError("from the generator")
    for call in (lambda: zaq.encrypt(elements(), [1, 2]), lambda: zaq.decrypt([0] * 15, [1])):
        try:
            call()
        except (KeyError, RuntimeError) as error:
            print(type(error).__name__, error)
    print(zaq.decrypt(zaq.encrypt([1, 2, 3], [1, 2]), [1, 2]))
"""


def test_legacy_subinterpreter_gets_zaq_errors_raised_not_an_abort():
    # pybind11 takes the interpreter lock around an error that an argument raised; its default
    # way of taking it aborts in a sub-interpreter, the simple one this build selects does not.
    out = run_python(
        sys.executable,
        """
        import sys, _interpreters
        sub = _interpreters.create("legacy")
        failure = _interpreters.exec(sub, sys.argv[1])
        _interpreters.destroy(sub)
        print(failure and f"{failure.type.__name__}: {failure.msg}")
        import zaq
        print(zaq.decrypt(zaq.encrypt([4], [1, 2]), [1, 2]))
        """,
        LEGACY_CHILD,
    )
    if FREE_THREADED:
        # Legacy sub-interpreters of the free-threaded build have allocators of their own, so
        # CPython checks every extension's sub-interpreter support there too: zaq declares none.
        expected = ["ImportError: module zaq does not support loading in subinterpreters"]
    else:
        expected = [
            "KeyError 'from the generator'",
            "RuntimeError Encrypted data not a multiple of block size",
            "[1, 2, 3]",
            "None",
        ]
    assert out.splitlines() == [*expected, "[4]"]


@pytest.mark.parametrize("first", ["zaq", "zaq_bytes"])
def test_each_module_translates_its_own_errors_whichever_imports_first(first):
    # A fresh interpreter, so that the import order is the one given.
    code = f"""
        import {first}
        import zaq, zaq_bytes
        for call in (lambda: zaq.encrypt([1], [1]), lambda: zaq_bytes.encrypt(b"x", b"k")):
            try:
                call()
            except ValueError as error:
                print(error)
        for call in (lambda: zaq.decrypt([], [0] * 16), lambda: zaq_bytes.Decryptor(bytes(16)).finalize()):
            try:
                call()
            except RuntimeError as error:
                print(error)
    """
    expected = ["Key length out of bounds"] * 2 + ["Invalid padding"] * 2
    assert run_python(sys.executable, code).splitlines() == expected
