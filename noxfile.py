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


def cmake_build(session: nox.Session, build_dir: str, *options: str, targets: tuple[str, ...] = ()) -> Path:
    """Configures and builds the CMake tree in build/<build_dir> (only `targets` if given); returns its path."""
    session.install("cmake>=3.20", "ninja", "pybind11==3.0.0")
    cmake_dir = session.run("python", "-m", "pybind11", "--cmakedir", silent=True).strip()
    build = ROOT / "build" / build_dir
    session.run(
        "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-Dpybind11_DIR={cmake_dir}",
        f"-DPython_EXECUTABLE={session.virtualenv.bin}/python", *options,
    )
    session.run("cmake", "--build", str(build), *(a for t in targets for a in ("--target", t)))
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


@nox.session(python=PYTHON, tags=["test"])
def asan(session: nox.Session) -> None:
    """C++ and Python tests against an AddressSanitizer + UBSan build; any report fails."""
    build = cmake_build(
        session, "asan", "-DCMAKE_CXX_COMPILER=g++", "-DZAQ_SANITIZE=address;undefined", "-DZAQ_BUILD_TESTS=ON"
    )
    ubsan = "halt_on_error=1:print_stacktrace=1"
    session.run(
        "ctest", "--test-dir", str(build), "--output-on-failure",
        env={"ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1", "UBSAN_OPTIONS": ubsan},
    )
    # The interpreter is not instrumented: preload the runtime, with libstdc++ so that it finds
    # __cxa_throw, and leave leak detection to the C++ run. The sanitized module is imported
    # straight from the build tree.
    session.install(*nox.project.dependency_groups(PYPROJECT, "test"))
    preload = [
        session.run("g++", f"-print-file-name={lib}", silent=True, external=True).strip()
        for lib in ("libasan.so", "libstdc++.so")
    ]
    env = {
        "LD_PRELOAD": " ".join(preload),
        "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1",
        "UBSAN_OPTIONS": ubsan,
        "PYTHONPATH": str(build),
    }
    session.run("python", "-c", "import zaq; print('sanitized module:', zaq.__file__)", env=env)
    session.run("pytest", "-m", "not allocation_failure", *session.posargs, env=env)


FUZZ_HARNESSES = ("fuzz_decrypt", "fuzz_roundtrip")


@nox.session(python=PYTHON, tags=["test"])
def fuzz(session: nox.Session) -> None:
    """libFuzzer on the core, atheris on the module; `-- SECONDS` sets each run's length."""
    seconds = session.posargs[0] if session.posargs else "45"
    build = cmake_build(
        session, "fuzz", "-DCMAKE_CXX_COMPILER=clang++", "-DZAQ_BUILD_FUZZ=ON",
        "-DZAQ_SANITIZE=address;undefined", targets=FUZZ_HARNESSES,
    )
    artifacts = ROOT / "fuzz" / "artifacts"
    artifacts.mkdir(exist_ok=True)
    limits = [f"-max_total_time={seconds}", "-print_final_stats=1", f"-artifact_prefix={artifacts}/"]
    for harness in FUZZ_HARNESSES:
        # New inputs go to a working corpus in the build tree; the committed seeds stay as they are.
        corpus = build / "corpus" / harness
        corpus.mkdir(parents=True, exist_ok=True)
        session.run(str(build / "fuzz" / harness), *limits, str(corpus), str(ROOT / "fuzz" / "corpus" / harness),
                    external=True)
    install_zaq(session, "fuzz")
    session.run("python", "fuzz/fuzz_module.py", *limits)
