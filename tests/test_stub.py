"""The installed stubs: found where type checkers look, and with the signatures the runtime shows.
stubtest cannot compare parameters, since pybind11 functions carry no __text_signature__."""

import ast
import re
from pathlib import Path

import pytest
import zaq
import zaq_bytes

SITE = Path(zaq.__file__).parent


def stub_signatures(path: Path) -> dict[str, str]:
    """name -> "name(params) -> result" for each function the stub declares, and for each method
    as Class.name."""
    signatures = {}
    for node in ast.parse(path.read_text()).body:
        members = (
            [(f"{node.name}.", m) for m in node.body] if isinstance(node, ast.ClassDef) else [("", node)]
        )
        for prefix, f in members:
            if isinstance(f, ast.FunctionDef):
                signatures[prefix + f.name] = f"{f.name}({ast.unparse(f.args)}) -> {ast.unparse(f.returns)}"
    return signatures


@pytest.mark.parametrize("stub", ["zaq.pyi", "zaq-stubs/__init__.pyi"])
def test_installed_stub_matches_runtime_signatures(stub):
    runtime = {name: getattr(zaq, name).__doc__.splitlines()[0] for name in ("encrypt", "decrypt")}
    assert stub_signatures(SITE / stub) == runtime


@pytest.mark.parametrize("stub", ["zaq_bytes.pyi", "zaq_bytes-stubs/__init__.pyi"])
def test_installed_bytes_stub_matches_runtime_signatures(stub):
    names = ["encrypt", "decrypt"] + [
        f"{c}.{m}"
        for c in ("Encryptor", "Decryptor")
        for m in ("__init__", "update", "update_into", "finalize")
    ]
    runtime = {}
    for name in names:
        obj = zaq_bytes
        for part in name.split("."):
            obj = getattr(obj, part)
        # pybind11 names the type of self; a stub leaves it out
        runtime[name] = re.sub(r"self: zaq_bytes\.\w+", "self", obj.__doc__.splitlines()[0])
    assert stub_signatures(SITE / stub) == runtime
