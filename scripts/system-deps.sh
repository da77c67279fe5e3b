#!/usr/bin/env bash
# Installs the Debian packages of the groups named on the command line, when any is missing; the
# groups, their packages and what each is for are in the table below. Says what is missing and
# for what before it asks for root (or sudo), and asks only then.
set -euo pipefail

declare -A groups=(
    [base]="g++ | a C++ compiler, enough to build and install zaq"
    [cpp]="g++ libgtest-dev | GoogleTest, for the C++ unit tests"
    [bench]="g++ libbenchmark-dev libssl-dev | Google Benchmark and OpenSSL, for the benchmarks"
    [clang]="clang | clang with its sanitizer and libFuzzer runtimes"
    [lint]="clang clang-tidy | clang-tidy"
    [aarch64]="g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user googletest | the ARM64 cross compiler, its C library and qemu-user to run what it builds"
    [windows]="g++-mingw-w64-x86-64-posix wine64 wine googletest | the MinGW-w64 cross compiler and wine to run what it builds"
    [macos]="lld-14 llvm-14 | ld64.lld to link macOS modules and LLVM's tools to read them"
    [cpython]="gcc make patch xz-utils pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev | what CPython's own build needs, with the libraries of the modules the tests and pip use"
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
    for p in ${groups[$group]%% | *}; do
        installed "$p" || absent+=("$p")
    done
    if [ ${#absent[@]} -gt 0 ]; then
        echo "system-deps.sh: missing ${absent[*]}: the $group group, ${groups[$group]#* | }" >&2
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
