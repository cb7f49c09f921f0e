#!/usr/bin/env bash
# Configures and builds into build/ or $XEDA_BUILD_DIR: everything (programs, stand-ins, tools,
# tests), or only the CMake targets named as arguments and what they depend on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${XEDA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=()
[ $# = 0 ] || targets=(--target "$@")
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
