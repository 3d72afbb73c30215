#!/usr/bin/env bash
# Cross-builds the agent, the TUF conformance client and the portable unit
# tests for 64-bit Windows with mingw-w64. Usage: scripts/build-windows.sh <dir> [cmake options...]
# The executables land in <dir>/bin, beside the DLLs they load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: scripts/build-windows.sh <build folder> [cmake options...]}
shift
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVANDREL_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$dir"
