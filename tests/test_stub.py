"""The installed stub: found where type checkers look, and with the signatures the runtime shows.
stubtest cannot compare parameters, since pybind11 functions carry no __text_signature__."""

import ast
from pathlib import Path

import pytest
import zaq

SITE = Path(zaq.__file__).parent


def stub_signatures(path: Path) -> dict[str, str]:
    """name -> "name(params) -> result" for each function the stub declares."""
    functions = [n for n in ast.parse(path.read_text()).body if isinstance(n, ast.FunctionDef)]
    return {f.name: f"{f.name}({ast.unparse(f.args)}) -> {ast.unparse(f.returns)}" for f in functions}


@pytest.mark.parametrize("stub", ["zaq.pyi", "zaq-stubs/__init__.pyi"])
def test_installed_stub_matches_runtime_signatures(stub):
    runtime = {name: getattr(zaq, name).__doc__.splitlines()[0] for name in ("encrypt", "decrypt")}
    assert stub_signatures(SITE / stub) == runtime
