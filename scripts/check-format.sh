#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says.
# The formatter is Debian's clang-format 14 (installed by install-deps.sh);
# another version formats differently, so the check insists on this one.
#   scripts/check-format.sh          report files that differ, exit 1 if any
#   scripts/check-format.sh --fix    reformat them in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fmt=${CLANG_FORMAT:-clang-format}
if ! "$fmt" --version | grep -q 'version 14\.'; then
  echo "check-format: $fmt is not clang-format 14: $("$fmt" --version)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  "$fmt" -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  "$fmt" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
  echo "check-format: these files differ from .clang-format (scripts/check-format.sh --fix mends them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
