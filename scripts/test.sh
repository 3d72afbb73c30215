#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitizer test build,
# and runs the whole suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build=${VANDREL_TEST_BUILD:-$root/build/test}
bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=ON
for check in "$root"/scripts/check-*.sh; do
  [ -e "$check" ] && bash "$check"
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
