#!/usr/bin/env bash
# Runs a Windows build's tests under wine, in a wine prefix and temporary
# folder of the run's own. Usage: scripts/test-windows.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scripts/test-windows.sh <build folder>}" && pwd)
command -v wine >/dev/null || { echo "test-windows: wine missing (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# bounded <seconds> <what> <command...>: runs the command; if it has not
# ended in time it is ended, and the report says what hung and which wine
# programs were alive then.
bounded() {
  local limit=$1 what=$2 status=0
  shift 2
  timeout -k 10 "$limit" "$@" || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "test-windows: $what did not end within ${limit}s" >&2
    bash "$root/tests/windows/wine_processes.sh" >&2
  fi
  return "$status"
}
# The prefix is made once; the server then stays up for every test. Wine's
# server and background programs keep every inherited descriptor open for
# as long as they live, so none of them gets this script's output.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >"$work/wineserver.log" 2>&1
if ! bounded 300 "making the wine prefix (wineboot)" wineboot -i </dev/null >"$work/wineboot.log" 2>&1; then
  cat "$work/wineboot.log" >&2
  exit 1
fi
# The TUF conformance suite against the Windows client, through an entry
# point that runs it with wine; the suite's clock moves with faketime, which
# reaches the client because the server above started outside it.
conformance=$root/scripts/check-tuf-conformance.sh
if [ -f "$conformance" ]; then
  VANDREL_WINDOWS_CONFORMANCE_CLIENT=$build/bin/tuf-conformance-client.exe \
    TUF_CONFORMANCE_DIR=$work/conformance-kit \
    bounded 900 "the conformance suite under wine" bash "$conformance" "$root/tests/windows/conformance_client.sh"
else
  echo "test-windows: conformance suite skipped: scripts/check-tuf-conformance.sh not found"
fi
cd "$build"
# One test at a time; each is bounded by itself (tests/windows/run_test.sh)
# and by CTest.
bounded 1800 "the Windows unit tests (ctest)" ctest --output-on-failure -j 1 --timeout 300
