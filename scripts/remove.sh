#!/usr/bin/env bash
# Removes the agent that scripts/install.sh installed, as root:
#
#   bash scripts/remove.sh
#
# Stops it, removes the systemd service and the desktop autostart entries,
# the program, its trusted root, restic's copy and the update cache. Keeps
# /opt/Vandrel/config.json and /opt/Vandrel/backup.log (and anything else
# that is not the agent's own), and every backup: the repositories lie
# wherever config.json names them and are never touched.
#
# DESTDIR=<dir> removes below <dir> instead of / and leaves out systemctl.
set -euo pipefail
case "${1:-}" in
  "") ;;
  -h | --help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "usage: bash scripts/remove.sh" >&2; exit 2 ;;
esac

dest=${DESTDIR:-}
dest=${dest%/}
install_dir="$dest/opt/Vandrel"
unit="$dest/etc/systemd/system/vandrel.service"

if [ -z "$dest" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "remove.sh: run it as root (sudo)" >&2; exit 1; }
  if command -v systemctl >/dev/null && [ -e "$unit" ]; then
    systemctl disable --now vandrel.service || true
  fi
fi
rm -f "$unit"
[ -z "$dest" ] && command -v systemctl >/dev/null && systemctl daemon-reload || true

# Desktop autostart entries that point at this installation.
shopt -s nullglob
for entry in "$dest"/home/*/.config/autostart/vandrel.desktop "$dest"/root/.config/autostart/vandrel.desktop; do
  [ -f "$entry" ] && grep -qx 'Exec=/opt/Vandrel/main' "$entry" && rm -f "$entry"
done
if [ -z "$dest" ]; then
  # A desktop agent still running from this installation ends like on
  # "Beenden": SIGTERM lets it stop restic cleanly first.
  for pid in $(pgrep -x main || true); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /opt/Vandrel/main ] && kill -TERM "$pid" || true
  done
fi

rm -rf "$install_dir/update_cache"
rm -f "$install_dir/main" "$install_dir/root.json" "$install_dir/update_and_restart.sh" \
  "$install_dir/vandrel.service" "$install_dir/vandrel.desktop" \
  "$install_dir/work/vandrel_linux_64" "$install_dir/work/vandrel.lock"
rmdir "$install_dir/work" 2>/dev/null || true
rmdir "$install_dir" 2>/dev/null || true

if [ -d "$install_dir" ]; then
  echo "Vandrel removed; kept in $install_dir:" $(cd "$install_dir" && ls -A)
else
  echo "Vandrel removed."
fi
echo "Backups are kept: the repositories named in config.json are not touched."
