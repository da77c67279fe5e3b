"""The installed stubs: found where type checkers look, and with the signatures the runtime shows.
stubtest cannot compare zaq's parameters, since pybind11 functions carry no __text_signature__;
zaq_bytes's carry one, which inspect.signature reads."""

import ast
import inspect
from pathlib import Path

import pytest
import zaq
import zaq_bytes
from conftest import bytes_callables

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


def stub_parameters(path: Path) -> dict[str, list[tuple[str, str]]]:
    """name -> (parameter name, kind as inspect names it), self left out, for each function and
    method the stub declares, as bytes_callables names them: no other dunder methods, and no class
    that exists for type checkers only (the Arrow exporters' Protocols)."""
    parameters = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.ClassDef) and "typing.type_check_only" in map(
            ast.unparse, node.decorator_list
        ):
            continue
        members = (
            [(f"{node.name}.", m) for m in node.body] if isinstance(node, ast.ClassDef) else [("", node)]
        )
        for prefix, f in members:
            if not isinstance(f, ast.FunctionDef) or (
                f.name.startswith("_") and f.name not in ("__init__", "__new__")
            ):
                continue
            kinds = (
                [(a, "POSITIONAL_ONLY") for a in f.args.posonlyargs]
                + [(a, "POSITIONAL_OR_KEYWORD") for a in f.args.args]
                + [(a, "KEYWORD_ONLY") for a in f.args.kwonlyargs]
            )
            parameters[prefix + f.name] = [(a.arg, k) for a, k in kinds if a.arg not in ("self", "cls")]
    return parameters


@pytest.mark.parametrize("stub", ["zaq_bytes.pyi", "zaq_bytes-stubs/__init__.pyi"])
def test_installed_bytes_stub_matches_runtime_signatures(stub):
    runtime = {}
    for name in bytes_callables():
        obj = zaq_bytes
        for part in name.removesuffix(".__init__").removesuffix(".__new__").split("."):
            obj = getattr(obj, part)
        parameters = inspect.signature(obj).parameters.values()
        runtime[name] = [(p.name, p.kind.name) for p in parameters if p.name != "self"]
    assert stub_parameters(SITE / stub) == runtime
