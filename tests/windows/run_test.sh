#!/usr/bin/env bash
# Runs one Windows test program under wine, bounded, with its output going
# through a file: a wine program that the test wakes (a service, a child
# left running) would hold a pipe to CTest open for as long as it lives.
# On a timeout it says which test was running and which wine programs of
# the prefix were alive.
#   run_test.sh <seconds> <program.exe> [arguments...]
set -uo pipefail
limit=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/vandrel-wine-test.XXXXXX")
trap 'rm -f "$out"' EXIT
timeout -k 10 "$limit" wine "$@" >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  echo "run_test: $(basename "$1") did not end within ${limit}s;" \
    "it was at: $(grep -E '^\[ RUN +\]' "$out" | tail -n 1 || true)"
  bash "$(dirname "$0")/wine_processes.sh"
fi
exit "$status"
