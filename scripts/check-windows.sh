#!/usr/bin/env bash
# Compile-checks the Windows side with mingw-w64: every source under src/ that
# a Windows build compiles, that is all but the POSIX files (*_posix.cpp, the
# OpenSSL and libcurl back ends among them), by the platform rule of the
# top-level CMakeLists.txt.
# The cross compiler does not search /usr/include, so it gets a folder of
# links to the header-only libraries that those files need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "check-windows: $cxx missing" >&2; exit 1; }
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
for h in nlohmann asio asio.hpp spdlog fmt archive.h archive_entry.h; do
  [ -e "/usr/include/$h" ] && ln -s "/usr/include/$h" "$inc/$h"
done
mapfile -t files < <(cd "$root" && find src -name '*.cpp' ! -name '*_posix.cpp' | sort)
((${#files[@]})) || exit 0
status=0
for f in "${files[@]}"; do
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -DUNICODE -D_UNICODE \
      -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DASIO_STANDALONE -DSPDLOG_FMT_EXTERNAL -DFMT_HEADER_ONLY \
      -I"$root/src" -I"$inc" "$root/$f"; then
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-windows: ${#files[@]} Windows sources compile"
exit $status
