#!/usr/bin/env bash
# Installs the Debian packages of the groups named on the command line (see `why` below), when
# any is missing: it says which, for what, and how (as root or through sudo) before it asks.
# Needs root (or sudo) only when something is to be installed.
set -euo pipefail

declare -A why=(
    [base]="a C++ compiler, enough to build and install zaq"
    [cpp]="GoogleTest, for the C++ unit tests"
    [bench]="Google Benchmark and OpenSSL, for the benchmarks"
    [clang]="clang with its sanitizer and libFuzzer runtimes"
    [lint]="clang-tidy"
    [aarch64]="the ARM64 cross compiler, its C library and qemu-user to run what it builds"
    [windows]="the MinGW-w64 cross compiler and wine to run what it builds"
    [macos]="ld64.lld to link macOS modules and LLVM's tools to read them"
    [cpython]="what CPython's own build needs, with the libraries of the modules the tests and pip use"
)
declare -A groups=(
    [base]="g++"
    [cpp]="g++ libgtest-dev"
    [bench]="g++ libbenchmark-dev libssl-dev"
    [clang]="clang"
    [lint]="clang clang-tidy"
    [aarch64]="g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user googletest"
    [windows]="g++-mingw-w64-x86-64-posix wine64 wine googletest"
    [macos]="lld-14 llvm-14"
    [cpython]="gcc make patch xz-utils pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

updated=
install() {
    local sudo=() how="as root"
    [ "$(id -u)" -eq 0 ] || { sudo=(sudo); how="through sudo"; }
    echo "system-deps.sh: installing $* with apt-get, $how" >&2
    export DEBIAN_FRONTEND=noninteractive
    [ -n "$updated" ] || "${sudo[@]}" apt-get update -qq
    updated=yes
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

missing=()
for group in "$@"; do
    [ -n "${groups[$group]+set}" ] || { echo "system-deps.sh: unknown group $group" >&2; exit 2; }
    lacking=()
    for p in ${groups[$group]}; do
        installed "$p" || lacking+=("$p")
    done
    if [ ${#lacking[@]} -gt 0 ]; then
        echo "system-deps.sh: group $group (${why[$group]}) lacks ${lacking[*]}" >&2
        missing+=("${lacking[@]}")
    fi
done
[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# libFuzzer and the sanitizer runtimes ship apart from clang, named after its major version.
if printf '%s\n' "$@" | grep -qx clang; then
    runtime="libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
    if ! installed "$runtime"; then
        echo "system-deps.sh: group clang (${why[clang]}) lacks $runtime" >&2
        install "$runtime"
    fi
fi
