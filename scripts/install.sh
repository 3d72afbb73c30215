#!/usr/bin/env bash
# Installs the agent on a Debian machine, as root:
#
#   bash scripts/install.sh <Vandrel-X.Y.tar.gz | build dir> [--desktop USER]
#
# /opt/Vandrel gets the program ("main") and its trusted root ("root.json"),
# /opt/Vandrel/work restic under the agent's name (vandrel_linux_64), and
# /opt/Vandrel/config.json a template (deploy/config.sample.json) readable by
# the agent's user only (an
# existing one is kept). The agent then runs at every boot as a systemd
# service (root), or with --desktop USER at USER's desktop login (XDG
# autostart, with the tray icon), USER owning /opt/Vandrel so that the
# self-update can replace it. Runtime libraries and restic come from
# Debian's archive (apt), through scripts/install-deps.sh --runtime.
#
# A build dir must have been configured with -DVANDREL_TRUSTED_ROOT: the
# installed program needs the update repository's root.json beside it.
#
# DESTDIR=<dir> installs below <dir> instead of / and leaves out what only
# the machine's own root can do: apt, user lookup, chown and systemctl.
# RESTIC (default: /usr/bin/restic) names the restic to copy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: bash scripts/install.sh <Vandrel-X.Y.tar.gz | build dir> [--desktop USER]" >&2
  exit 2
}

release=""
desktop_user=""
while (($#)); do
  case "$1" in
    --desktop) (($# >= 2)) || usage; desktop_user=$2; shift 2 ;;
    -h | --help) sed -n '2,20s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) usage ;;
    *) [ -z "$release" ] || usage; release=$1; shift ;;
  esac
done
[ -n "$release" ] || usage

dest=${DESTDIR:-}
dest=${dest%/}
install_dir="$dest/opt/Vandrel"
restic=${RESTIC:-/usr/bin/restic}
on_machine() { [ -z "$dest" ]; }

if on_machine; then
  [ "$(id -u)" -eq 0 ] || { echo "install.sh: run it as root (sudo)" >&2; exit 1; }
  bash "$root/scripts/install-deps.sh" --runtime
fi
[ -x "$restic" ] || { echo "install.sh: restic not found at $restic" >&2; exit 1; }

owner=root
home=""
if [ -n "$desktop_user" ]; then
  if on_machine; then
    entry=$(getent passwd "$desktop_user") || { echo "install.sh: no user $desktop_user" >&2; exit 1; }
    home=$(echo "$entry" | cut -d: -f6)
  else
    home=/home/$desktop_user
  fi
  owner=$desktop_user
fi

# The release: main and root.json, from the archive or the build.
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
if [ -f "$release" ]; then
  tar -xzf "$release" -C "$staging" main root.json
elif [ -d "$release" ]; then
  [ -x "$release/src/vandrel" ] || { echo "install.sh: no built program $release/src/vandrel" >&2; exit 1; }
  trusted_root=$(sed -n 's/^VANDREL_TRUSTED_ROOT:[A-Z]*=//p' "$release/CMakeCache.txt" 2>/dev/null || true)
  if [ -z "$trusted_root" ] || [ ! -f "$trusted_root" ]; then
    echo "install.sh: $release was not configured with -DVANDREL_TRUSTED_ROOT=<update repository>/metadata/root.json" >&2
    exit 1
  fi
  cp "$release/src/vandrel" "$staging/main"
  cp "$trusted_root" "$staging/root.json"
else
  echo "install.sh: $release is neither a release archive nor a build dir" >&2
  exit 1
fi
[ -f "$staging/main" ] && [ -f "$staging/root.json" ] || { echo "install.sh: the release lacks main or root.json" >&2; exit 1; }

# A running agent would hold the files; stop it first.
if on_machine && command -v systemctl >/dev/null && systemctl is-active --quiet vandrel.service 2>/dev/null; then
  systemctl stop vandrel.service
fi

install -d -m 0755 "$install_dir" "$install_dir/work"
install -m 0755 "$staging/main" "$install_dir/main.new" && mv -f "$install_dir/main.new" "$install_dir/main"
install -m 0644 "$staging/root.json" "$install_dir/root.json"
install -m 0755 "$restic" "$install_dir/work/vandrel_linux_64.new"
mv -f "$install_dir/work/vandrel_linux_64.new" "$install_dir/work/vandrel_linux_64"
install -m 0644 "$root/deploy/linux/vandrel.service" "$root/deploy/linux/vandrel.desktop" "$install_dir/"

config="$install_dir/config.json"
if [ ! -e "$config" ]; then
  (umask 077 && install -m 0600 "$root/deploy/config.sample.json" "$config")
  fresh_config=1
else
  chmod 0600 "$config"
  fresh_config=0
fi

if on_machine; then
  chown -R "$owner:" "$install_dir"
fi

if [ -n "$desktop_user" ]; then
  autostart="$dest$home/.config/autostart"
  install -d -m 0755 "$autostart"
  install -m 0644 "$root/deploy/linux/vandrel.desktop" "$autostart/vandrel.desktop"
  on_machine && chown -R "$desktop_user:" "$dest$home/.config/autostart"
  how="at every desktop login of $desktop_user ($autostart/vandrel.desktop)"
  start="log in again as $desktop_user"
else
  install -d -m 0755 "$dest/etc/systemd/system"
  install -m 0644 "$root/deploy/linux/vandrel.service" "$dest/etc/systemd/system/vandrel.service"
  how="at every boot once enabled (systemd: systemctl enable vandrel)"
  if on_machine && command -v systemctl >/dev/null; then
    systemctl daemon-reload
    systemctl enable vandrel.service
    how="at every boot (systemd: vandrel.service, enabled)"
  fi
  start="systemctl start vandrel"
fi

version=$(DESTDIR="" "$install_dir/main" --version 2>/dev/null || echo "Vandrel")
echo "$version installed in $install_dir; it runs $how."
if [ "$fresh_config" = 1 ]; then
  echo "Fill in $config (a template; owner-only), then: $start"
else
  echo "Kept $config; start it with: $start"
fi
