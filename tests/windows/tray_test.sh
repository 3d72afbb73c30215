#!/usr/bin/env bash
# Runs tray_icon_win32_test under wine twice, in a prefix of its own: first
# without a display (the icon cannot be made; the agent goes on without it),
# then on a virtual X display of its own, where wine's desktop has a
# notification area. A wine server keeps the display it started with, so
# each half has its own server. Everything is bounded; the display server
# and the wine server are ended whichever way the script ends.
#   tray_test.sh <tray_icon_win32_test.exe>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
wait_seconds=60
work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-wintray.XXXXXX")
export WINEPREFIX=$work/prefix TMPDIR=$work/tmp WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX" "$TMPDIR"
xvfb_pid=
end_wine() {
  timeout -k 5 30 wineserver -k 2>/dev/null
  timeout -k 5 30 wineserver -w 2>/dev/null
}
cleanup() {
  end_wine
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "tray_test: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

# run_half <name> <gtest filter>: one run of the test in the current
# environment, its output through a file (wine's server would hold a pipe).
run_half() {
  local out=$work/$1.out status=0
  wineserver -p </dev/null >"$work/wineserver-$1.log" 2>&1
  timeout -k 10 300 wineboot -i </dev/null >"$work/wineboot-$1.log" 2>&1 ||
    fail "wineboot ($1) did not succeed"
  bash "$here/run_test.sh" 180 "$exe" --gtest_filter="$2" </dev/null >"$out" 2>&1 || status=$?
  cat "$out"
  [ "$status" = 0 ] || fail "the test ($1) failed (status $status)"
  grep -q '^\[  PASSED  \] [1-9]' "$out" || fail "the test ($1) ran no case"
  ! grep -q '^\[  SKIPPED \]' "$out" || fail "the test ($1) skipped a case"
  end_wine
}

(
  unset DISPLAY WAYLAND_DISPLAY
  run_half no-display 'TrayWithoutDisplay.*'
) || exit 1

mkfifo "$work/display.fifo"
timeout -k 5 600 Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp \
  3>"$work/display.fifo" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
read -r -t "$wait_seconds" display <"$work/display.fifo" || fail "Xvfb did not start"
export DISPLAY=:$display
unset WAYLAND_DISPLAY
run_half display 'TrayOnDesktop.*'
