"""How the sessions build zaq and check what they built: installs, CMake trees, CTest runs, the
exports of each platform's modules, and the steps of the dist session."""

import platform
import re
import shutil
import sys
import tarfile
import zipfile
from pathlib import Path

import nox
import toolchains

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")
# What zaq needs at run time (the zaq command's progress bar), for installs that pip does not resolve.
RUNTIME = PYPROJECT["project"]["dependencies"]


def group(name: str) -> list[str]:
    """The requirements of a dependency group of pyproject.toml."""
    return list(nox.project.dependency_groups(PYPROJECT, name))


def test_files(*names: str) -> tuple[str, ...]:
    """The paths of tests/test_<name>.py for each name."""
    return tuple(f"tests/test_{name}.py" for name in names)


def install_zaq(session: nox.Session, *groups: str, compiler: str | None = None) -> None:
    """Builds zaq (with compiler, if given) and installs it with the dependency groups named."""
    toolchains.system_deps(session, "base")
    session.install("--upgrade", "pip")
    options: list[str] = []
    env = {}
    if compiler:  # a build tree of its own, since a CMake tree keeps the compiler it started with
        options.append(f"--config-settings=build-dir=build/{compiler}/{{wheel_tag}}")
        env["CXX"] = compiler
    session.install(".", *options, *(d for g in groups for d in group(g)), env=env)


def install_tests_for(session: nox.Session, site: Path, platform_tag: str, *extra: str) -> None:
    """Installs extra and the test dependencies but NumPy, pyarrow and Polars (not pure Python) for
    another platform into site, a folder that the interpreter there puts on its path."""
    tests = [d for d in group("test") if not d.startswith(("numpy", "pyarrow", "polars"))]
    toolchains.install_for_platform(session, site, platform_tag, *extra, *tests)


def cmake_build(session: nox.Session, build_dir: str, *options: str, targets: tuple[str, ...] = ()) -> Path:
    """Configures and builds build/<build_dir> (only `targets`, if given); returns its path."""
    session.install("cmake>=3.20", "ninja", "pybind11==3.0.0")
    cmake_dir = session.run("python", "-m", "pybind11", "--cmakedir", silent=True).strip()
    build = ROOT / "build" / build_dir
    session.run(
        "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-Dpybind11_DIR={cmake_dir}",
        f"-DPython_EXECUTABLE={session.virtualenv.bin}/python", *options,
    )  # fmt: skip
    session.run("cmake", "--build", str(build), *(a for t in targets for a in ("--target", t)))
    return build


def run_ctest(session: nox.Session, build: Path, *args: str, env: dict[str, str] | None = None) -> None:
    """Runs the C++ tests of build, then shows which instruction-set paths they ran on this CPU."""
    session.run("ctest", "--test-dir", str(build), "--output-on-failure", *args, env=env)
    report = session.run(
        "ctest", "--test-dir", str(build), "-R", "FastestOfThisCpuIsTested", "--verbose", env=env, silent=True
    )
    session.log(next(line for line in report.splitlines() if "instruction-set paths run" in line))


def cross_build(session: nox.Session, target: str, env: dict[str, str] | None = None) -> None:
    """Cross-builds the core and its C++ tests with cmake/<target>.cmake; CTest runs them emulated."""
    toolchain = ROOT / "cmake" / f"{target}.cmake"
    options = (f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DZAQ_BUILD_MODULES=OFF", "-DZAQ_BUILD_TESTS=ON")
    build = cmake_build(session, target, *options)
    run_ctest(session, build, *session.posargs, env=env)


# ---- What a module for another platform exports and links ---------------------------------------


def check_pe_modules(session: nox.Session, modules: list[Path]) -> None:
    """Each .pyd exports its PyInit_ alone and imports from the interpreter and the C runtime alone."""
    allowed = {"python313.dll", "kernel32.dll", "msvcrt.dll"}
    for module in modules:
        dump = session.run("x86_64-w64-mingw32-objdump", "-p", str(module), silent=True, external=True)
        dlls = set(re.findall(r"DLL Name: (\S+)", dump))
        exports = re.findall(r"^\s+\[\s*\d+\] (\w+)$", dump, re.MULTILINE)
        session.log(f"{module.name}: exports {exports}, imports from {sorted(dlls)}")
        if exports != [f"PyInit_{module.name.split('.')[0]}"] or {d.lower() for d in dlls} - allowed:
            session.error(f"{module.name} exports {exports} and imports from {sorted(dlls)}")


def check_macho_module(session: nox.Session, module: Path) -> None:
    """The bundle exports its PyInit_ alone, links libSystem alone and leaves only _Py names to
    the interpreter (flat namespace): libc++ is inside."""
    name = module.name.split(".")[0]

    def tool(*args: str) -> str:
        return session.run(*args, str(module), silent=True, external=True)

    exports = tool("llvm-nm-14", "-g", "--defined-only").split()
    dylibs = tool("llvm-objdump-14", "--macho", "--dylibs-used")
    binds = tool("llvm-objdump-14", "--macho", "--bind", "--lazy-bind", "--weak-bind")
    libraries = [line.split()[0] for line in dylibs.splitlines()[1:]]
    # Bind rows end in "<dylib> <symbol>": the dylib is libSystem, or the interpreter's _Py names.
    rows = [
        row
        for row in (line.split() for line in binds.splitlines())
        if len(row) >= 5 and row[0].startswith("__")
    ]
    stray = [
        f"{row[-2]} {row[-1]}"
        for row in rows
        if not (row[-2] == "libSystem" or (row[-2] == "flat-namespace" and re.match(r"__?Py", row[-1])))
    ]
    session.log(f"{module.name}: exports {exports[2::3]}, links {libraries}, {len(rows)} symbols bound")
    if exports[2::3] != [f"_PyInit_{name}"] or libraries != ["/usr/lib/libSystem.B.dylib"] or stray:
        session.error(f"{module.name}: exports {exports}, links {libraries}, binds {stray[:20]}")


def run_tests_without_gil(session: nox.Session, bin: Path, *args: str) -> None:
    """Checks that each module imports under -W error and leaves the GIL off (one that declares no
    support for running without it turns it on, with a warning that is an error here), then runs
    pytest with args, the GIL kept off."""
    for module in ("zaq", "zaq_bytes"):
        code = f"import sys, {module}; assert not sys._is_gil_enabled(), 'GIL on'; print('{module}: GIL off')"
        session.run(str(bin / "python"), "-W", "error", "-c", code, env={"PYTHON_GIL": None}, external=True)
    pytest = [str(bin / "python"), "-W", "error", "-m", "pytest", *args]
    session.run(*pytest, env={"PYTHON_GIL": "0"}, external=True)


# ---- The dist session's steps -------------------------------------------------------------------

DIST = ROOT / "build" / "dist"
# Repaired wheels, this machine's and the aarch64 session's.
WHEELHOUSE = DIST / "wheelhouse"

# CPython 3.13 wheels, standard and free-threaded, for every platform that zaq supports.
CIBUILDWHEEL_BUILDS = {
    system: {f"{python}-{platform}" for python in ("cp313", "cp313t") for platform in platforms}
    for system, platforms in {
        "linux": ("manylinux_x86_64", "manylinux_aarch64"),
        "macos": ("macosx_x86_64", "macosx_arm64"),
        "windows": ("win_amd64",),
    }.items()
}


def build_aarch64_wheel(session: nox.Session) -> Path:
    """The manylinux_2_17 aarch64 wheel, built with zig into build/dist/aarch64 and repaired into
    the wheelhouse beside this machine's; returns the repaired wheel."""
    out = DIST / "aarch64"
    shutil.rmtree(out, ignore_errors=True)
    # scikit-build-core tags the wheel for the platform Python reports, and CMake builds for the
    # system it is told; pybind11 names the module for the target, not for this machine.
    cmake_args = (
        "-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DPYBIND11_USE_CROSSCOMPILING=ON "
        "-DPYTHON_MODULE_EXT_SUFFIX=.cpython-313-aarch64-linux-gnu.so"
    )
    env = {
        "CXX": str(toolchains.zig_cxx(session, ROOT / "build" / "zig", "aarch64-linux-gnu.2.17")),
        "LDFLAGS": "-Wl,-z,lazy",
        "_PYTHON_HOST_PLATFORM": "linux-aarch64",
        "CMAKE_ARGS": cmake_args,
    }
    session.run("python", "-m", "build", "--wheel", "--outdir", str(out), env=env)
    (wheel,) = out.glob("zaq-*.whl")
    session.run("auditwheel", "show", str(wheel))
    for old in WHEELHOUSE.glob("zaq-*_aarch64.whl"):
        old.unlink()
    # This auditwheel names only this machine's policies; auto picks the oldest the wheel fits.
    session.run("auditwheel", "repair", "--plat", "auto", "--wheel-dir", str(WHEELHOUSE), str(wheel))
    repaired = next(WHEELHOUSE.glob("zaq-*manylinux_2_17_aarch64*.whl"), None)
    if repaired is None:
        session.error(f"no manylinux_2_17_aarch64 wheel: {[w.name for w in WHEELHOUSE.glob('*.whl')]}")
    return repaired


def clear_dist() -> None:
    """Empties build/dist, but for the wheelhouse's wheels of other machines (the aarch64 session's)."""
    for old in DIST.glob("*"):
        if old != WHEELHOUSE:
            shutil.rmtree(old) if old.is_dir() else old.unlink()
    for old in WHEELHOUSE.glob(f"zaq-*_{platform.machine()}.whl"):
        old.unlink()
    DIST.mkdir(parents=True, exist_ok=True)


def manylinux_env(session: nox.Session) -> dict[str, str]:
    """The build environment of a manylinux wheel: zig's clang links libc++ in and targets an old
    glibc. Its linker binds every symbol at load time unless told otherwise; lazy binding lets
    another Python version's refusal run first."""
    cxx = toolchains.zig_cxx(session, ROOT / "build" / "zig", f"{platform.machine()}-linux-gnu.2.17")
    return {"CXX": str(cxx), "LDFLAGS": "-Wl,-z,lazy"}


def build_sdist_and_wheel(session: nox.Session, env: dict[str, str]) -> tuple[Path, Path]:
    """The sdist and a wheel built from it into build/dist; the sdist holds no build leftovers."""
    session.run("python", "-m", "build", "--outdir", str(DIST), env=env)
    (sdist,) = DIST.glob("zaq-*.tar.gz")
    (wheel,) = DIST.glob("zaq-*.whl")
    with tarfile.open(sdist) as tar:
        leftovers = [n for n in tar.getnames() if n.split("/")[1] in ("build", ".nox")]
    if leftovers:
        session.error(f"sdist holds build leftovers: {leftovers}")
    return sdist, wheel


def build_freethreaded_wheel(session: nox.Session, sdist: Path, env: dict[str, str]) -> tuple[Path, str]:
    """The cp313t wheel built from the sdist by the free-threaded CPython that the freethreaded
    session uses; returns it and that interpreter's extension suffix."""
    builder = toolchains.cpython_venv(session, "freethreaded", DIST / "cp313t-build-venv")
    session.run(str(builder / "pip"), "wheel", "--quiet", "--no-deps", "--wheel-dir", str(DIST / "cp313t"),
                str(sdist), env=env, external=True)  # fmt: skip
    (wheel,) = (DIST / "cp313t").glob("zaq-*-cp313-cp313t-*.whl")
    suffix = "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
    ext_suffix = session.run(str(builder / "python"), "-c", suffix, silent=True, external=True).strip()
    return wheel, ext_suffix


# The zaq command's package, whose Python files CMake installs as they are.
CLI = ROOT / "src" / "cli"


def check_wheel_files(session: nox.Session, wheel: Path, ext_suffix: str) -> None:
    """The wheel holds the two extensions and their stubs (beside them and as <module>-stubs) and the
    command's package, each of its Python files, nothing else."""
    expected = {
        f"{module}{suffix}"
        for module in ("zaq", "zaq_bytes")
        for suffix in (ext_suffix, ".pyi", "-stubs/__init__.pyi")
    } | {p.relative_to(CLI).as_posix() for p in (CLI / "zaq_cli").rglob("*.py")}
    names = zipfile.ZipFile(wheel).namelist()
    files = {n for n in names if ".dist-info/" not in n}
    session.log(f"{wheel.name} files:\n  " + "\n  ".join(names))
    if files != expected:
        session.error(f"wheel holds {sorted(files)}, expected {sorted(expected)}")


def repair_wheel(session: nox.Session, wheel: Path, ext_suffix: str, abi: str) -> Path:
    """Checks what the wheel holds and repairs it into the wheelhouse for manylinux_2_17 (repair
    fails unless the wheel fits the policy named, and retags it); returns the repaired wheel."""
    check_wheel_files(session, wheel, ext_suffix)
    session.run("auditwheel", "show", str(wheel))
    plat = f"manylinux_2_17_{platform.machine()}"
    session.run("auditwheel", "repair", "--plat", plat, "--wheel-dir", str(WHEELHOUSE), str(wheel))
    (repaired,) = WHEELHOUSE.glob(f"zaq-*-cp313-{abi}-*_{platform.machine()}.whl")
    return repaired


def new_venv(session: nox.Session, venv: Path) -> Path:
    """A virtual environment of the interpreter that runs nox at venv; returns its bin folder."""
    session.run(sys.executable, "-m", "venv", str(venv), external=True)
    return venv / "bin"


def check_cibuildwheel_builds(session: nox.Session) -> None:
    """The wheels that cibuildwheel would build elsewhere, listed from pyproject.toml."""
    for system, builds in CIBUILDWHEEL_BUILDS.items():
        listed = session.run("cibuildwheel", "--print-build-identifiers", "--platform", system, silent=True)
        session.log(f"cibuildwheel on {system}: {' '.join(listed.split())}")
        if set(listed.split()) != builds:
            session.error(f"cibuildwheel on {system} builds {listed.split()}, expected {sorted(builds)}")


def check_sdist_installs(session: nox.Session, sdist: Path) -> None:
    """The sdist alone installs in a new virtual environment, round-trips and has the version."""
    bin = new_venv(session, DIST / "venv")
    session.run(str(bin / "pip"), "install", "--quiet", str(sdist), external=True)
    check = (
        "import importlib.metadata, zaq, zaq_bytes; key = list(range(16));"
        "assert bytes(zaq.decrypt(zaq.encrypt(list(b'round trip'), key), key)) == b'round trip';"
        "assert zaq_bytes.decrypt(zaq_bytes.encrypt(b'round trip', bytes(key)), bytes(key)) == b'round trip';"
        f"assert importlib.metadata.version('zaq') == {PYPROJECT['project']['version']!r};"
        "print('zaq', importlib.metadata.version('zaq'), 'from the sdist: round trip ok')"
    )
    session.run(str(bin / "python"), "-c", check, external=True)
    session.run(str(bin / "zaq"), "--version", external=True)
