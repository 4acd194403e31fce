#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the launcher.
set -euo pipefail

packages=(
    # the Linux build
    g++ cmake ninja-build pkg-config git clang-format
    libcurl4-openssl-dev libarchive-dev libgtk-3-dev libssl-dev
    libgtest-dev libgmock-dev googletest
    # benchmarks (GNU time reports their peak memory)
    libbenchmark-dev libdeflate-dev time
    # the fuzzers: clang with libFuzzer and the sanitizers' runtimes
    clang-14 libclang-rt-14-dev
    # the Windows build, its resources and its signature
    g++-mingw-w64-x86-64 mingw-w64-tools libz-mingw-w64-dev osslsigncode
    # tests and the demo: file store, displays, screenshots, Windows programs
    nginx xvfb xdotool x11-utils imagemagick wine wine64
    python3 python3-pil python3-pefile python3-xlib librsvg2-bin fonts-dejavu-core openssl curl
    # the order of the launcher's own system calls (what reaches the disk before the record)
    strace
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
