#!/usr/bin/env bash
# End to end with a real notification area: Xvfb, a private session bus, and
# xfce4-panel holding only its systray plugin (a StatusNotifierItem host).
# Starts the agent in its working directory, checks that a screenshot shows
# the icon's green square in the panel, clicks the icon, clicks "Beenden" in
# the menu with xdotool, and expects the agent to end with exit status 0
# after printing "Anwendung beenden".
#
# Usage: tests/tray_e2e.sh [--agent-first] <agent binary> <working directory> [screenshot.png]
# With --agent-first the agent is up before the panel, as at a desktop login,
# so the icon must find the watcher that comes later.
# Everything it starts runs in a scratch directory with its own HOME and XDG
# directories, and is ended by process id when the script ends.
set -euo pipefail

agent_first=false
if [ "${1:-}" = "--agent-first" ]; then agent_first=true; shift; fi
agent=$(realpath "$1")
workdir=$2
keep_shot=${3:-}
wait_seconds=30

tmp=$(mktemp -d)
pids=()
cleanup() {
  end_started
  rm -rf "$tmp"
}
trap cleanup EXIT
fail_prefix="tray_e2e: "
fail_details() { show_files 20 "$tmp/agent.out" "$tmp/agent.err" "$tmp/panel.log"; }
. "$(dirname "$0")/support/lib.sh"

# Nothing of the calling desktop or user leaks in, and nothing is left behind.
mkdir -p "$tmp/home" "$tmp/config/xfce4/xfconf/xfce-perchannel-xml" "$tmp/cache" "$tmp/data" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data
export XDG_RUNTIME_DIR=$tmp/runtime NO_AT_BRIDGE=1 GTK_A11Y=none
unset SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_CURRENT_DESKTOP

cat >"$tmp/config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="48"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
EOF

# Both servers say through a pipe when they are ready.
mkfifo "$tmp/display.fifo" "$tmp/bus.fifo"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$tmp/display.fifo" >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
read -r -t "$wait_seconds" display <"$tmp/display.fifo" || fail "Xvfb did not start"
export DISPLAY=:$display

dbus-daemon --session --nofork --nopidfile --address="unix:path=$tmp/bus" --print-address=3 \
  3>"$tmp/bus.fifo" >/dev/null 2>&1 &
pids+=($!)
read -r -t "$wait_seconds" address <"$tmp/bus.fifo" || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS=$address

start_panel() {
  xfce4-panel --disable-wm-check >"$tmp/panel.log" 2>&1 &
  pids+=($!)
  gdbus wait --session --timeout "$wait_seconds" org.kde.StatusNotifierWatcher ||
    fail "panel has no StatusNotifierWatcher"
}

start_agent() {
  (cd "$workdir" && exec "$agent") >"$tmp/agent.out" 2>"$tmp/agent.err" &
  agent_pid=$!
  pids+=("$agent_pid")
  # The icon's name on the bus carries the agent's process id.
  gdbus wait --session --timeout "$wait_seconds" "org.kde.StatusNotifierItem-$agent_pid-1" ||
    fail "the agent's StatusNotifierItem did not appear"
}

if $agent_first; then
  start_agent
  start_panel
else
  start_panel
  start_agent
fi

# Prints "x y w h" of the green (0, 128, 0) area in a screenshot, or nothing.
green_box() {
  import -window root "$tmp/shot.png" 2>/dev/null || return 0
  /usr/bin/convert "$tmp/shot.png" -depth 8 "rgb:$tmp/shot.rgb" 2>/dev/null || return 0
  /usr/bin/python3 - "$tmp/shot.rgb" 640 480 <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
w, h = int(sys.argv[2]), int(sys.argv[3])
xs, ys = [], []
for y in range(h):
    row = data[y * w * 3:(y + 1) * w * 3]
    start = 0
    while True:
        i = row.find(b"\x00\x80\x00", start)
        if i < 0:
            break
        if i % 3 == 0:
            xs.append(i // 3)
            ys.append(y)
        start = i + 1
if len(xs) >= 64:  # a square of at least 8 x 8 pixels
    print(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)
EOF
}

# Drawing happens when the panel has read the item; no signal tells us, so
# look again at short intervals, for a bounded time.
box=""
green_square_shown() {
  box=$(green_box)
  [ -n "$box" ] && return 0
  kill -0 "$agent_pid" 2>/dev/null || fail "agent ended early"
  return 1
}
until_true "$wait_seconds" green_square_shown || fail "no green square in the panel"
[ -n "$keep_shot" ] && cp "$tmp/shot.png" "$keep_shot"
read -r gx gy gw gh <<<"$box"
echo "tray_e2e: green square ${gw}x${gh} at ${gx},${gy}"

before=$(xwininfo -root -children | awk '/^ +0x/ {print $1}' | sort)

xdotool mousemove $((gx + gw / 2)) $((gy + gh / 2)) click 1

menu=""
menu_shown() {
  for id in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    grep -qx "$id" <<<"$before" && continue
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    grep -q "Map State: IsViewable" <<<"$info" || continue
    w=$(awk '/^  Width:/ {print $2}' <<<"$info")
    h=$(awk '/^  Height:/ {print $2}' <<<"$info")
    [ "${w:-0}" -gt 20 ] && [ "${h:-0}" -gt 20 ] || continue
    menu="$id"
    mx=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
    my=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
    return 0
  done
  return 1
}
until_true "$wait_seconds" menu_shown || fail "no menu opened on a click on the icon"
echo "tray_e2e: menu ${w}x${h} at ${mx},${my}"

# Three items of one height: the middle of the lowest third is "Beenden".
xdotool mousemove $((mx + w / 2)) $((my + h * 5 / 6))
xdotool click 1

status=0
agent_ended() { ! kill -0 "$agent_pid" 2>/dev/null; }
until_true "$wait_seconds" agent_ended || fail "agent still runs after \"Beenden\""
wait "$agent_pid" || status=$?
[ "$status" -eq 0 ] || fail "agent ended with status $status"
grep -qx "Anwendung beenden" "$tmp/agent.out" || fail "agent did not print \"Anwendung beenden\""
echo "tray_e2e: agent ended with status 0 after \"Beenden\""
