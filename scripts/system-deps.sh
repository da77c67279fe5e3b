#!/usr/bin/env bash
# Installs the Debian packages that the C++ tests, benchmarks, fuzzers and linters need,
# when any is missing. Needs root (or sudo) only when something is to be installed.
set -euo pipefail

packages=(g++ libgtest-dev libbenchmark-dev libssl-dev clang clang-tidy)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# libFuzzer and the sanitizer runtimes ship apart from clang, under its major version.
if command -v clang >/dev/null 2>&1; then
    major=$(clang -dumpversion | cut -d. -f1)
    dpkg -s "libclang-rt-$major-dev" >/dev/null 2>&1 || missing+=("libclang-rt-$major-dev")
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing system packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# clang was just installed: fetch its runtime package too.
if ! dpkg -s "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev" >/dev/null 2>&1; then
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev" >/dev/null
fi
