#!/usr/bin/env bash
# Installs the Debian packages of the groups named on the command line, when any is missing:
#   base     a C++ compiler, enough to build and install zaq
#   cpp      GoogleTest, for the C++ unit tests
#   bench    Google Benchmark and OpenSSL, for the benchmarks
#   clang    clang with its sanitizer and libFuzzer runtimes
#   lint     clang-tidy
#   aarch64  the ARM64 cross compiler, its C library and qemu-user to run what it builds
#   windows  the MinGW-w64 cross compiler and wine to run what it builds
#   macos    ld64.lld to link macOS modules and LLVM's tools to read them
#   cpython  what CPython's own build needs, with the libraries of the modules the tests and pip use
# Says what is missing and for what before it asks for root (or sudo), and asks only then.
set -euo pipefail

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

declare -A purposes=(
    [base]="a C++ compiler, to build zaq"
    [cpp]="GoogleTest, for the C++ unit tests"
    [bench]="Google Benchmark and OpenSSL, for the benchmarks"
    [clang]="clang and its sanitizer and libFuzzer runtimes"
    [lint]="clang-tidy"
    [aarch64]="the ARM64 cross compiler and qemu-user, to build for ARM64 and run it"
    [windows]="the MinGW-w64 cross compiler and wine, to build for Windows and run it"
    [macos]="ld64.lld and LLVM's tools, to link macOS modules and read them"
    [cpython]="what CPython's own build needs"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

updated=
install() {
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "system-deps.sh: installing $* with ${sudo[*]:+sudo }apt-get" >&2
    export DEBIAN_FRONTEND=noninteractive
    [ -n "$updated" ] || "${sudo[@]}" apt-get update -qq
    updated=yes
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

missing=()
for group in "$@"; do
    [ -n "${groups[$group]+set}" ] || { echo "system-deps.sh: unknown group $group" >&2; exit 2; }
    absent=()
    for p in ${groups[$group]}; do
        installed "$p" || absent+=("$p")
    done
    if [ ${#absent[@]} -gt 0 ]; then
        echo "system-deps.sh: missing ${absent[*]}: $group needs ${purposes[$group]}" >&2
        missing+=("${absent[@]}")
    fi
done
[ ${#missing[@]} -eq 0 ] || install $(printf '%s\n' "${missing[@]}" | sort -u)

# libFuzzer and the sanitizer runtimes ship apart from clang, named after its major version.
if printf '%s\n' "$@" | grep -qx clang; then
    runtime="libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
    if ! installed "$runtime"; then
        echo "system-deps.sh: missing $runtime: clang's sanitizer and libFuzzer runtimes" >&2
        install "$runtime"
    fi
fi
