#!/usr/bin/env bash
# Runs tray_icon_win32_test under wine twice, in a prefix of its own: first
# without a display (the icon cannot be made; the agent goes on without it),
# then on a virtual X display of its own, where wine's desktop has a
# notification area. A wine server keeps the display it started with, so
# each half has its own server. Everything is bounded; the display server
# and the wine server are ended whichever way the script ends.
# Given the agent and the end-to-end test's fake restic, it then stops the
# agent on that display with `taskkill` (WM_CLOSE to its icon's window) while
# a backup goes on: the agent records the stop, and once restic has had its
# 30 seconds the agent ends with status 0 and restic with it.
#   tray_test.sh <tray_icon_win32_test.exe> [<agent.exe> <fake restic.exe>]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1 agent=${2:-} fake_restic=${3:-}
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
. "$here/../support/lib.sh"
fail_prefix="tray_test: "
fail_details() { show_files all "$work"/*.log; }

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

[ -n "$agent" ] || exit 0
agent=$(realpath "$agent") fake_restic=$(realpath "$fake_restic")
# The agent in a working directory of its own, with one repository whose
# backup does not end by itself.
agent_dir=$work/agent
mkdir -p "$agent_dir/work"
cp "$fake_restic" "$agent_dir/work/vandrel_windows_64.exe"
cat >"$agent_dir/config.json" <<'JSON'
{
  "LOG_LEVEL": "INFO",
  "REPOSITORIES": [
    {"REPO_NAME": "stop", "REPO_BACKEND": "LOCAL", "REPO_URL": "C:\\backups\\stop",
     "FILES_TO_BACKUP": "C:\\users", "EXCLUDE_FILES": "", "RESTIC_PASSWORD": "stop-password",
     "RESTIC_PACK_SIZE": "16", "BACKUP_INTERVAL": 60}
  ]
}
JSON
wineserver -p </dev/null >"$work/wineserver-agent.log" 2>&1
(cd "$agent_dir/work" && VANDREL_TEST_RESTIC_HANG=1 exec timeout -k 5 150 wine "$agent" \
  </dev/null >"$work/agent-out.log" 2>"$work/agent.log") &
agent_pid=$!
restic_started() {
  grep -q '[0-9]' "$agent_dir/work/restic.pid" 2>/dev/null && return 0
  kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended before its backup started"
  return 1
}
until_true 60 restic_started
restic_pid=$(tr -dc '0-9' <"$agent_dir/work/restic.pid" 2>/dev/null)
[ -n "$restic_pid" ] || fail "restic did not start"
# The icon's window exists once the agent has logged the scheduler's start.
until_true 60 grep -q 'Scheduler startet' "$work/agent.log"
timeout -k 5 60 wine taskkill /IM "$(basename "$agent")" </dev/null >"$work/taskkill.log" 2>&1 ||
  fail "taskkill did not reach the agent"
status=0
wait "$agent_pid" || status=$?
[ "$status" = 0 ] || fail "the agent ended with status $status after WM_CLOSE"
grep -q '^INFO:app:Signal WM_CLOSE empfangen: Vandrel wird beendet.' "$work/agent.log" ||
  fail "no record of the stop"
# Gone with the agent, whose job it ran in: its sign of life stops growing.
ended=yes
bash "$here/stops_growing.sh" "$agent_dir/work/restic-alive.txt" || ended=
timeout -k 5 60 wine taskkill /F /PID "$restic_pid" </dev/null >"$work/taskkill-restic.log" 2>&1
[ -n "$ended" ] || fail "restic outlived the agent"
end_wine
echo "tray_test: the agent stopped on WM_CLOSE during a backup, restic with it"
