#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitizer test build,
# and runs the whole suite; then runs the tests of the units that run on
# several threads (registered as THREADED in tests/*.cmake) once more in a
# ThreadSanitizer build of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build=${VANDREL_TEST_BUILD:-$root/build/test}
windows_build=${VANDREL_TEST_WINDOWS_BUILD:-$root/build/test-windows}
# The Windows tree cross-builds beside the Linux one.
mkdir -p "$root/build"
# It gets half of the cores (and so of the compilers' memory); on a small
# machine all of them, as it goes on alone, on the path to the tests, once
# the Linux build is done, and a build cannot take more jobs once started.
cores=$(nproc)
windows_jobs=$(((cores + 1) / 2))
((cores > 4)) || windows_jobs=$cores
CMAKE_BUILD_PARALLEL_LEVEL=$windows_jobs \
  bash "$root/scripts/build-windows.sh" "$windows_build" >"$root/build/windows-build.log" 2>&1 &
windows_pid=$!
bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=ON
if ! wait "$windows_pid"; then
  cat "$root/build/windows-build.log" >&2
  echo "test: the Windows cross-build failed" >&2
  exit 1
fi
for check in "$root"/scripts/check-*.sh; do
  [ -e "$check" ] && bash "$check"
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
echo "test: the Windows build's tests under wine"
bash "$root/scripts/test-windows.sh" "$windows_build"

tsan_build=${VANDREL_TSAN_BUILD:-$root/build/tsan}
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANDREL_TSAN=ON \
  -DVANDREL_BUILD_BENCH=OFF
# The tests registered as THREADED in tests/*.cmake: the target builds them,
# their cases carry the label.
cmake --build "$tsan_build" --target tsan_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
echo "test: the tests of the multi-threaded units under ThreadSanitizer"
(cd "$tsan_build" && ctest -L tsan --output-on-failure -j "$(nproc)" --timeout 600)
