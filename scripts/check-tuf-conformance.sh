#!/usr/bin/env bash
# Runs the public TUF client conformance suite against the test build's
# tuf-conformance-client (part of the test command).
#   scripts/check-tuf-conformance.sh [client]
# The client defaults to $VANDREL_TEST_BUILD (else build/test) /src/tuf/.
# The kit is $VANDREL_TUF_CONFORMANCE_KIT, else ../shared/tuf-conformance
# beside the source tree (or beside the main checkout of a git worktree); it
# unpacks into $TUF_CONFORMANCE_DIR, else a folder of the build tree. The suite needs a python3 whose cryptography is 40 or
# newer: $TUF_CONFORMANCE_PYTHON, else the first such python3 on PATH or
# among the pyenv versions. Without the kit or such a python the check is
# skipped (and says why); a failing suite fails it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANDREL_TEST_BUILD:-$root/build/test}
client=${1:-$build/src/tuf/tuf-conformance-client}
kit=${VANDREL_TUF_CONFORMANCE_KIT:-$root/../shared/tuf-conformance}
if [ -z "${VANDREL_TUF_CONFORMANCE_KIT:-}" ] && [ ! -f "$kit/run.sh" ]; then
  # A git worktree elsewhere: the kit lies beside the main checkout.
  common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  [ -n "$common" ] && [ -f "$common/../../shared/tuf-conformance/run.sh" ] &&
    kit=$(cd "$common/../../shared/tuf-conformance" && pwd)
fi

skip() {
  echo "check-tuf-conformance: skipped: $*"
  exit 0
}

[ -f "$kit/run.sh" ] || skip "no conformance kit at $kit (set VANDREL_TUF_CONFORMANCE_KIT)"
[ -x "$client" ] || { echo "check-tuf-conformance: no client at $client (build it first)" >&2; exit 1; }

has_cryptography_40() {
  "$1" -c 'import cryptography, sys; sys.exit(0 if int(cryptography.__version__.split(".")[0]) >= 40 else 1)' \
    >/dev/null 2>&1
}
if [ -n "${TUF_CONFORMANCE_PYTHON:-}" ]; then
  has_cryptography_40 "$TUF_CONFORMANCE_PYTHON" ||
    skip "TUF_CONFORMANCE_PYTHON=$TUF_CONFORMANCE_PYTHON has no cryptography >= 40"
else
  for candidate in $(command -v python3 || true) "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3; do
    if [ -x "$candidate" ] && has_cryptography_40 "$candidate"; then
      export TUF_CONFORMANCE_PYTHON=$candidate
      break
    fi
  done
  [ -n "${TUF_CONFORMANCE_PYTHON:-}" ] ||
    skip "no python3 with cryptography >= 40 on PATH or among the pyenv versions (set TUF_CONFORMANCE_PYTHON)"
fi

export TUF_CONFORMANCE_DIR=${TUF_CONFORMANCE_DIR:-$(dirname "$(dirname "$(dirname "$client")")")/tuf-conformance-kit}
# The suite moves the clock with faketime (LD_PRELOAD); a sanitizer build's
# runtime then no longer comes first among the libraries, which it accepts
# when told to. Leaks still fail the client.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! bash "$kit/run.sh" "$client" -q >"$log" 2>&1; then
  cat "$log" >&2
  echo "check-tuf-conformance: the conformance suite failed (client $client)" >&2
  exit 1
fi
echo "check-tuf-conformance: $(tail -n 1 "$log" | sed 's/=//g; s/^ *//') ($client)"
