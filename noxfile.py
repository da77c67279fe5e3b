"""Development sessions: `scripts/nox -s NAME` runs one, `scripts/nox -t test` runs every test."""

import sys
from pathlib import Path

import nox

nox.options.default_venv_backend = "venv"
nox.options.reuse_existing_virtualenvs = True
nox.options.error_on_missing_interpreters = True

# Sessions run on the interpreter that runs nox, which scripts/nox picks as Python 3.13.
PYTHON = sys.executable
ROOT = Path(__file__).parent
PYPROJECT = nox.project.load_toml("pyproject.toml")


def install_zaq(session: nox.Session, *groups: str) -> None:
    session.install("--upgrade", "pip")
    session.install(".", *(d for g in groups for d in nox.project.dependency_groups(PYPROJECT, g)))


def cmake_build(session: nox.Session, build_dir: str, *options: str) -> Path:
    """Configures and builds the CMake tree in build/<build_dir>; returns its path."""
    session.install("cmake>=3.20", "ninja", "pybind11==3.0.0")
    cmake_dir = session.run("python", "-m", "pybind11", "--cmakedir", silent=True).strip()
    build = ROOT / "build" / build_dir
    session.run(
        "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-Dpybind11_DIR={cmake_dir}",
        f"-DPython_EXECUTABLE={session.virtualenv.bin}/python", *options,
    )
    session.run("cmake", "--build", str(build))
    return build


@nox.session(python=PYTHON)
def demo(session: nox.Session) -> None:
    """Build and install zaq, then encrypt and decrypt a message."""
    install_zaq(session)
    session.run("python", "examples/demo.py")


@nox.session(python=PYTHON, tags=["test"])
def tests(session: nox.Session) -> None:
    """Python tests against the installed module."""
    install_zaq(session, "test")
    session.run("pytest", *session.posargs)


@nox.session(python=PYTHON, tags=["test"])
def cpp(session: nox.Session) -> None:
    """C++ unit tests of the cipher core under CTest."""
    build = cmake_build(session, "cpp", "-DZAQ_BUILD_TESTS=ON")
    session.run("ctest", "--test-dir", str(build), "--output-on-failure", *session.posargs)


@nox.session(python=PYTHON)
def bench(session: nox.Session) -> None:
    """Benchmarks: C++ core beside memcpy and AES, Python calls beside the floor; writes docs/performance.md."""
    install_zaq(session, "bench")
    # Release, as the installed wheel is built, so zaq_floor gets the same flags as zaq.
    build = cmake_build(session, "bench", "-DZAQ_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release")
    core = build / "core.json"
    session.run(
        str(build / "zaq_bench"), "--benchmark_repetitions=5", "--benchmark_min_time=0.1",
        "--benchmark_report_aggregates_only=true", f"--benchmark_out={core}", "--benchmark_out_format=json",
    )
    session.run(
        "python", "bench/bench_module.py", f"--floor-dir={build}", f"--core={core}",
        "--out=docs/performance.md", *session.posargs,
    )
