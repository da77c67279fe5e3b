"""Development sessions: `scripts/nox -s NAME` runs one, `scripts/nox -t test` runs every test.
What they build, provision and check is in scripts/builds.py and scripts/toolchains.py."""

import shutil
import sys
import sysconfig
import tempfile
from pathlib import Path

import nox

sys.path.insert(0, str(Path(__file__).parent / "scripts"))
from builds import (
    DIST,
    RUNTIME,
    build_aarch64_wheel,
    build_freethreaded_wheel,
    build_sdist_and_wheel,
    check_cibuildwheel_builds,
    check_macho_module,
    check_pe_modules,
    check_sdist_installs,
    clear_dist,
    cmake_build,
    cross_build,
    group,
    install_tests_for,
    install_zaq,
    manylinux_env,
    new_venv,
    repair_wheel,
    run_ctest,
    run_tests_without_gil,
    test_files,
)
from toolchains import (
    cpython_venv,
    debian_arm64_python,
    libsystem_for_lld,
    macho_runtime,
    system_deps,
    windows_python,
    wine_prefix,
    zig_cxx,
)

nox.options.default_venv_backend = "venv"
nox.options.reuse_existing_virtualenvs = True
nox.options.error_on_missing_interpreters = True

# Sessions run on the interpreter that runs nox, which scripts/nox picks as Python 3.13.
PYTHON = sys.executable
ROOT = Path(__file__).parent


# ---- Build and try: for developers, not in CI ---------------------------------------------------


@nox.session(python=PYTHON)
def demo(session: nox.Session) -> None:
    """Build and install zaq, then encrypt and decrypt a message, and a file through the command."""
    install_zaq(session)
    session.run("python", "examples/demo.py")
    with tempfile.TemporaryDirectory(prefix="zaq-demo-") as folder:
        key, ciphertext, back = (Path(folder) / name for name in ("demo.key", "demo.py.zaq", "demo.py"))
        session.run("zaq", "keygen", "-o", str(key))
        session.run("zaq", "encrypt", "-k", str(key), "examples/demo.py", "-o", str(ciphertext))
        session.run("zaq", "decrypt", "-k", str(key), str(ciphertext), "-o", str(back))
        if back.read_bytes() != (ROOT / "examples" / "demo.py").read_bytes():
            session.error("the file did not come back through zaq encrypt and zaq decrypt")
        session.log(f"zaq command: examples/demo.py encrypted to {ciphertext.stat().st_size} bytes and back")


# CI runs the Python tests against the wheel (dist), the build users install, and against the
# sanitized GCC build (asan); these two sessions build the module once more, for developers.
@nox.session(python=PYTHON)
def tests(session: nox.Session) -> None:
    """Python tests against the installed module (GCC)."""
    install_zaq(session, "test")
    session.run("pytest", *session.posargs)


@nox.session(python=PYTHON)
def clang(session: nox.Session) -> None:
    """Python tests against the module built with clang++."""
    system_deps(session, "clang")
    install_zaq(session, "test", compiler="clang++")
    session.run("pytest", *session.posargs)


# ---- Tests and checks on this machine -----------------------------------------------------------


@nox.session(python=PYTHON, tags=["test"])
def cpp(session: nox.Session) -> None:
    """C++ unit tests of the cipher core under CTest."""
    system_deps(session, "cpp")
    build = cmake_build(session, "cpp", "-DZAQ_BUILD_TESTS=ON")
    run_ctest(session, build, *session.posargs)


# What a type checker must say about tests/typing/*wrong_key.py, which pass a str as the key.
STR_KEY_ERRORS = {"mypy": 'Argument 2 to "encrypt" has incompatible type "str"', "pyright": 'parameter "key"'}


@nox.session(python=PYTHON, tags=["test"])
def stubs(session: nox.Session) -> None:
    """The installed stubs: stubtest against the modules, then mypy --strict and pyright on typed use."""
    install_zaq(session, "stubs")
    session.run("python", "-m", "mypy.stubtest", "zaq", "zaq_bytes")
    for checker in (["mypy", "--strict"], ["pyright"]):
        session.run(*checker, "tests/typing/usage.py", "tests/typing/bytes_usage.py")
        for wrong in ("tests/typing/wrong_key.py", "tests/typing/bytes_wrong_key.py"):
            output = session.run(*checker, wrong, success_codes=[1], silent=True)
            session.log(output.strip())
            if STR_KEY_ERRORS[checker[0]] not in output:
                session.error(f"{checker[0]} did not report the str key in {wrong}:\n{output}")


@nox.session(python=PYTHON, tags=["test"])
def lint(session: nox.Session) -> None:
    """ruff on the Python files, clang-format on all C++ files, clang-tidy on the sources under src."""
    system_deps(session, "lint")
    session.install(*group("lint"))
    session.run("ruff", "check", ".")
    session.run("ruff", "format", "--check", ".")
    cpp = sorted(p for d in ("src", "tests/cpp", "bench", "fuzz") for p in (ROOT / d).glob("**/*.[ch]pp"))
    session.run("clang-format", "--dry-run", "--Werror", *map(str, cpp))

    # clang-tidy reads the flags of each file from the compile database of a clang configure.
    build = ROOT / "build" / "lint"
    cmake_dir = session.run("python", "-m", "pybind11", "--cmakedir", silent=True).strip()
    session.run(
        "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", f"-Dpybind11_DIR={cmake_dir}",
        f"-DPython_EXECUTABLE={session.virtualenv.bin}/python",
    )  # fmt: skip
    # clang 14 hides __atomic_load from __has_builtin, so CPython's headers would find no atomics.
    tidy = ["clang-tidy", "-p", str(build), "--quiet", "--extra-arg=-D_Py_USE_GCC_BUILTIN_ATOMICS=1"]
    sources = sorted(str(p) for p in (ROOT / "src").glob("**/*.cpp"))
    session.run(*tidy, *sources, external=True)


@nox.session(python=PYTHON, tags=["test"])
def freethreaded(session: nox.Session) -> None:
    """Both modules on a free-threaded CPython 3.13 from Debian's source: each test in 8 threads, no GIL."""
    system_deps(session, "base")
    venv = cpython_venv(session, "freethreaded", ROOT / "build" / "freethreaded" / "venv")
    session.run(str(venv / "pip"), "install", "--quiet", ".", *group("test-freethreaded"), external=True)
    # pytest-run-parallel: a test marked thread_unsafe runs once, in one thread.
    run_tests_without_gil(session, venv, "--parallel-threads=8", *session.posargs)


SANITIZE = "-DZAQ_SANITIZE=address;undefined"
UBSAN_OPTIONS = "halt_on_error=1:print_stacktrace=1"


@nox.session(python=PYTHON, tags=["test"])
def asan(session: nox.Session) -> None:
    """C++ and Python tests against an AddressSanitizer + UBSan build; any report fails."""
    system_deps(session, "cpp")
    build = cmake_build(session, "asan", "-DCMAKE_CXX_COMPILER=g++", SANITIZE, "-DZAQ_BUILD_TESTS=ON")
    cpp_env = {"ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1", "UBSAN_OPTIONS": UBSAN_OPTIONS}
    session.run("ctest", "--test-dir", str(build), "--output-on-failure", env=cpp_env)

    # The sanitized module is installed into the build tree, laid out as a wheel would be. The
    # interpreter is not instrumented: preload the runtime, with libstdc++ so that it finds
    # __cxa_throw, and leave leak detection to the C++ run.
    site = build / "site"
    session.run("cmake", "--install", str(build), "--prefix", str(site))
    session.install(*RUNTIME, *group("test"))
    preload = [
        session.run("g++", f"-print-file-name={lib}", silent=True, external=True).strip()
        for lib in ("libasan.so", "libstdc++.so")
    ]
    env = {
        "LD_PRELOAD": " ".join(preload),
        "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1",
        "UBSAN_OPTIONS": UBSAN_OPTIONS,
        "PYTHONPATH": str(site),
    }
    check = "import zaq, zaq_bytes; print('sanitized modules:', zaq.__file__, zaq_bytes.__file__)"
    session.run("python", "-c", check, env=env)
    # The slow test, a million calls whose memory must stay flat, took 2 min 46 s here and finds
    # nothing that ASan sees: dist runs it against the wheel, freethreaded on 3.13t.
    session.run("pytest", "-m", "not allocation_failure and not slow", *session.posargs, env=env)


# The tests that the leak hunt reruns: both modules' own, without the slow ones.
LEAK_HUNT_TESTS = test_files(
    "vectors",
    "module",
    "threads",
    "bytes",
    "bytes_cipher",
    "bytes_many",
    "bytes_streams",
    "bytes_hostile",
    "bytes_threads",
    "bytes_arrow",
    "free_threading",
)


@nox.session(python=PYTHON, tags=["test"])
def refleaks(session: nox.Session) -> None:
    """Both modules on a debug CPython 3.13 (made from Debian's source), each test rerun to hunt leaks."""
    system_deps(session, "base")
    venv = cpython_venv(session, "debug", ROOT / "build" / "refleaks" / "venv")
    # The free-threaded build's test group, whose hypothesis is pure Python, without NumPy and
    # pyarrow: their wheels do not load into a debug build, and the tests leave their cases out.
    deps = [d for d in group("test-freethreaded") if not d.startswith(("numpy", "pyarrow"))]
    session.run(str(venv / "pip"), "install", "--quiet", ".", *deps, external=True)
    tests = session.posargs or [*LEAK_HUNT_TESTS, "-m", "not slow"]
    session.run(str(venv / "python"), "-m", "pytest", "-p", "leakhunt", "--hunt-leaks=3:3", *tests,
                env={"PYTHONPATH": str(ROOT / "tests")}, external=True)  # fmt: skip


FUZZ_HARNESSES = ("fuzz_decrypt", "fuzz_into", "fuzz_records", "fuzz_roundtrip", "fuzz_stream")


@nox.session(python=PYTHON, tags=["test"])
def fuzz(session: nox.Session) -> None:
    """libFuzzer on the core, atheris on both modules; `-- SECONDS` sets each run's length."""
    system_deps(session, "clang")
    seconds = session.posargs[0] if session.posargs else "45"
    options = ("-DCMAKE_CXX_COMPILER=clang++", "-DZAQ_BUILD_FUZZ=ON", SANITIZE)
    build = cmake_build(session, "fuzz", *options, targets=FUZZ_HARNESSES)
    artifacts = ROOT / "fuzz" / "artifacts"
    artifacts.mkdir(exist_ok=True)
    limits = [f"-max_total_time={seconds}", "-print_final_stats=1", f"-artifact_prefix={artifacts}/"]
    for harness in FUZZ_HARNESSES:
        # New inputs go to a working corpus in the build tree; the committed seeds stay as they are.
        corpus = build / "corpus" / harness
        corpus.mkdir(parents=True, exist_ok=True)
        seeds = ROOT / "fuzz" / "corpus" / harness
        session.run(str(build / "fuzz" / harness), *limits, str(corpus), str(seeds), external=True)
    install_zaq(session, "fuzz")
    for harness in ("fuzz/fuzz_module.py", "fuzz/fuzz_bytes.py"):
        session.run("python", harness, *limits)


# ---- Documentation and beyond one machine ---------------------------------------------------------


@nox.session(python=PYTHON, tags=["test"])
def docs(session: nox.Session) -> None:
    """Every code example of README.md and docs/ run by Sybil against the installed zaq."""
    install_zaq(session, "docs")
    session.run("pytest", "README.md", "docs", *session.posargs)


@nox.session(python=PYTHON, tags=["test"])
def distributed(session: nox.Session) -> None:
    """zaq_bytes on a Dask cluster of two local worker processes (tests/distributed, docs/distributed.md)."""
    install_zaq(session, "distributed")
    # tests/conftest.py leaves tests/distributed out where Dask is missing: never here.
    session.run("python", "-c", "import distributed, dask.dataframe, pyarrow")
    # A test that hangs (a worker that never answers) ends the run after 5 minutes, with tracebacks.
    bound = ["-o", "faulthandler_timeout=300", "-o", "faulthandler_exit_on_timeout=true"]
    session.run("pytest", *bound, "tests/distributed", "docs/distributed.md", *session.posargs)


# ---- Other platforms: cross-built, run under qemu or wine, or checked -----------------------------


# What runs under qemu against the aarch64 wheel: the known answers, zaq's surface and texts,
# zaq_bytes on every buffer kind but NumPy's, and against zaq through its streams.
AARCH64_TESTS = test_files("vectors", "module", "bytes", "bytes_streams")


@nox.session(python=PYTHON, tags=["test"])
def aarch64(session: nox.Session) -> None:
    """ARM64 Linux: the C++ tests (GCC, NEON path included) and the manylinux wheel (zig) under qemu-user."""
    system_deps(session, "aarch64")
    cross_build(session, "aarch64")
    session.install(*group("dist"))
    repaired = build_aarch64_wheel(session)
    # The wheel and the pure-Python test dependencies, installed for aarch64 into one folder.
    site = DIST / "aarch64" / "site"
    install_tests_for(session, site, "manylinux_2_17_aarch64", str(repaired))
    root = debian_arm64_python(session, ROOT / "build" / "debian-arm64")
    python = ["qemu-aarch64", "-L", str(root), str(root / "usr" / "bin" / "python3.13")]
    env = {"PYTHONPATH": str(site)}
    session.run(*python, "examples/demo.py", env=env, external=True)
    tests = session.posargs or AARCH64_TESTS
    session.run(*python, "-m", "pytest", "-p", "no:cacheprovider", *tests, env=env, external=True)


@nox.session(python=PYTHON, tags=["test"])
def windows(session: nox.Session) -> None:
    """Both modules and the C++ tests cross-built with MinGW-w64; all run under wine."""
    system_deps(session, "windows")
    where = ROOT / "build" / "windows"
    python = windows_python(session, where)
    # The Python tests' pure-Python dependencies, for Windows, beside the modules.
    site = where / "site"
    shutil.rmtree(site, ignore_errors=True)
    install_tests_for(session, site, "win_amd64", *RUNTIME)
    # wine 8 lacks what Python's _wmi module calls for platform.machine(): platform falls back
    # to the environment without it.
    (site / "sitecustomize.py").write_text('import sys\n\nsys.modules["_wmi"] = None\n')

    toolchain = ROOT / "cmake" / "mingw64.cmake"
    build = cmake_build(
        session, "mingw64", f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DZAQ_BUILD_MODULES=ON",
        "-DZAQ_BUILD_TESTS=ON", "-DPYBIND11_USE_CROSSCOMPILING=ON",
        f"-DPython_INCLUDE_DIR={python / 'include'}", f"-DPython_LIBRARY={python / 'libs' / 'python313.lib'}",
        "-DPYTHON_MODULE_EXT_SUFFIX=.cp313-win_amd64.pyd",
        # With the DLL named, FindPython takes the .lib for an import library and adds no link
        # flags of this machine's Python (-ldl) as it would for a static one.
        f"-D_Python_RUNTIME_LIBRARY_RELEASE={python / 'python313.dll'}",
    )  # fmt: skip
    session.run("cmake", "--install", str(build), "--prefix", str(site))
    check_pe_modules(session, sorted(site.glob("*.pyd")))

    with wine_prefix(session) as env:
        # Each test is a wine process of its own; on a loaded machine wine now and then fails
        # to start one (no output, 0.00 s). A test that fails twice fails.
        run_ctest(session, build, "--repeat", "until-pass:2", env=env)
        # Windows' python.exe finds no console behind a file: input from /dev/null, output
        # through a pipe. NumPy's wheel does not run under wine 8, so its cases are left out.
        # Left out too: test_resources.py (POSIX resource limits) and a test that runs Linux's
        # Python 3.12. The command's tests run it from src/cli as `python -m zaq_cli`, and the
        # installed package once (CMake installs no script), and skip what needs POSIX: signals,
        # limits, devices, modes, links, terminals.
        pytest = [
            str(python / "python.exe"), "-m", "pytest", "-p", "no:cacheprovider",
            "--ignore=tests/test_resources.py",
            "--deselect=tests/test_import.py::test_python_312_refuses_with_version_mismatch",
            *session.posargs,
        ]  # fmt: skip
        wine_env = env | {"PYTHONPATH": f"Z:{site}".replace("/", "\\")}
        session.run("bash", "-o", "pipefail", "-c", 'wine "$@" </dev/null 2>&1 | cat', "wine", *pytest,
                    env=wine_env, external=True)  # fmt: skip


# macOS targets: CMake's and zig's name of the architecture, and the oldest release to run on.
MACOS_TARGETS = {"arm64": ("aarch64", "11.0"), "x86_64": ("x86_64", "10.13")}


@nox.session(python=PYTHON, tags=["test"])
def macos(session: nox.Session) -> None:
    """Both modules cross-compiled for macOS arm64 and x86-64 with zig, linked with ld64.lld, checked."""
    system_deps(session, "macos")
    session.install(*group("cross"))
    include = session.run(
        "python", "-c", "import sysconfig; print(sysconfig.get_paths()['include'])", silent=True
    )
    libsystem = libsystem_for_lld(session, ROOT / "build" / "zig" / "macos")
    for arch, (zig_arch, version) in MACOS_TARGETS.items():
        cxx = zig_cxx(session, ROOT / "build" / "zig", f"{zig_arch}-macos.{version}")
        runtime = macho_runtime(session, cxx, arch)
        build = cmake_build(
            session, f"macos-{arch}", f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'macos.cmake'}",
            f"-DZAQ_MACOS_ARCH={arch}", f"-DZAQ_MACOS_VERSION={version}", f"-DZAQ_MACOS_CXX={cxx}",
            f"-DZAQ_MACOS_RUNTIME={';'.join(runtime)}", f"-DZAQ_MACOS_LIBSYSTEM={libsystem}",
            # This machine's CPython headers: the C API is the same on macOS, pyconfig.h is Linux's.
            "-DPYBIND11_USE_CROSSCOMPILING=ON", f"-DPython_INCLUDE_DIR={include.strip()}",
            "-DPYTHON_MODULE_EXT_SUFFIX=.cpython-313-darwin.so",
        )  # fmt: skip
        for module in sorted(build.glob("*.cpython-313-darwin.so")):
            check_macho_module(session, module)


# ---- Wheels and sdist ---------------------------------------------------------------------------


@nox.session(python=PYTHON, tags=["test"])
def dist(session: nox.Session) -> None:
    """Build the sdist and manylinux wheels from it (cp313, cp313t); test them and the sdist in new venvs."""
    system_deps(session, "base")
    session.install(*group("dist"))
    clear_dist()
    env = manylinux_env(session)
    sdist, wheel = build_sdist_and_wheel(session, env)

    # The repaired wheel alone in a clean venv, under every Python test.
    repaired = repair_wheel(session, wheel, sysconfig.get_config_var("EXT_SUFFIX"), "cp313")
    venv = new_venv(session, DIST / "wheel-venv")
    session.run(str(venv / "pip"), "install", "--quiet", str(repaired), *group("test"), external=True)
    session.run(str(venv / "pytest"), *session.posargs, external=True)

    # The free-threaded wheel from the same sdist, repaired alike, tested without the GIL; the
    # slow tests ran on this interpreter in the freethreaded session already.
    wheel, ext_suffix = build_freethreaded_wheel(session, sdist, env)
    repaired = repair_wheel(session, wheel, ext_suffix, "cp313t")
    venv = cpython_venv(session, "freethreaded", DIST / "cp313t-wheel-venv")
    session.run(str(venv / "pip"), "install", "--quiet", str(repaired), *group("test-freethreaded"),
                external=True)  # fmt: skip
    run_tests_without_gil(session, venv, "-m", "not slow", *session.posargs)

    check_cibuildwheel_builds(session)
    check_sdist_installs(session, sdist)


# ---- Benchmarks: not in CI ------------------------------------------------------------------------


@nox.session(python=PYTHON)
def bench(session: nox.Session) -> None:
    """Benchmarks of the core, the modules and the command, and their verdicts on the goals; writes
    the report (`-- --quick`: most goals, fewer rounds of the command, no report)."""
    system_deps(session, "bench")
    install_zaq(session, "bench")
    quick = "--quick" in session.posargs
    # Release, as the installed wheel is built, so zaq_floor gets the same flags as zaq.
    targets = ("zaq_floor",) if quick else ()
    build = cmake_build(
        session, "bench", "-DZAQ_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release", targets=targets
    )
    if quick:
        session.run("python", "bench/run.py", f"--floor-dir={build}", *session.posargs)
        return
    core = build / "core.json"
    session.run(
        str(build / "zaq_bench"),
        # Repetitions of all benchmarks in a random order, so that other load hits them alike.
        "--benchmark_repetitions=7",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_min_time=0.1",
        "--benchmark_report_aggregates_only=true",
        f"--benchmark_out={core}",
        "--benchmark_out_format=json",
    )
    # The modules' parts, then the command's (files, pipes, memory, start-up) as the report's last section.
    out = "--out=docs/performance.md"
    session.run("python", "bench/run.py", f"--floor-dir={build}", f"--core={core}", out, *session.posargs)


@nox.session(python=PYTHON)
def bench_threads(session: nox.Session) -> None:
    """Two threads beside one, on this build and on the free-threaded one side by side (`-- --repeats N`)."""
    install_zaq(session)
    venv = cpython_venv(session, "freethreaded", ROOT / "build" / "freethreaded" / "venv")
    session.run(str(venv / "pip"), "install", "--quiet", ".", external=True)
    session.run("python", "bench/threads.py", f"--also={venv / 'python'}", *session.posargs)
