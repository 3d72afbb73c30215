#!/usr/bin/env bash
# The install and remove commands in a scratch root (DESTDIR), never the
# machine's own /opt: a release archive made by vandrel-publish is
# installed as a service and for a desktop user, the unit and the
# autostart entry are checked with systemd-analyze and
# desktop-file-validate, the installed program runs, the runtime package
# list covers the program's shared libraries, and removal keeps config,
# log and backups.
#   tests/install_e2e.sh <build dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
. "$root/tests/support/lib.sh"
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
mode() { stat -c %a "$1"; }

publish="$build/src/publisher/vandrel-publish"
"$publish" create --repo "$tmp/repo" --keys "$tmp/keys" >/dev/null
"$publish" archive --main "$build/src/vandrel" --root "$tmp/repo/metadata/root.json" \
  --output "$tmp/Vandrel-test.tar.gz" >/dev/null

dest="$tmp/root"
inst="$dest/opt/Vandrel"
out=$(DESTDIR="$dest" bash "$root/scripts/install.sh" "$tmp/Vandrel-test.tar.gz")
echo "$out"
grep -q "Vandrel 5.0 installed in $inst" <<<"$out" || fail "no install message"

[ "$(mode "$inst/main")" = 755 ] || fail "main mode $(mode "$inst/main")"
cmp -s "$inst/main" "$build/src/vandrel" || fail "main is not the program"
cmp -s "$inst/root.json" "$tmp/repo/metadata/root.json" || fail "root.json is not the trusted root"
[ "$(mode "$inst/root.json")" = 644 ] || fail "root.json mode"
[ -x "$inst/work/vandrel_linux_64" ] || fail "no restic in the working directory"
"$inst/work/vandrel_linux_64" version | grep '^restic ' >/dev/null || fail "the copied restic does not run"
[ "$(mode "$inst/config.json")" = 600 ] || fail "config.json mode $(mode "$inst/config.json")"
python3 -m json.tool "$inst/config.json" >/dev/null || fail "the template is no JSON"
cmp -s "$inst/config.json" "$root/deploy/config.sample.json" || fail "the template is not deploy/config.sample.json"
[ -f "$dest/etc/systemd/system/vandrel.service" ] || fail "no unit"
[ ! -e "$dest/home" ] || fail "a service install wrote an autostart entry"

# The unit, with its paths moved into the scratch root, passes
# systemd-analyze without a word; so does the autostart entry its check.
sed "s|/opt/Vandrel|$inst|g" "$dest/etc/systemd/system/vandrel.service" >"$tmp/vandrel.service"
verify=$(cd "$tmp" && systemd-analyze verify ./vandrel.service 2>&1) || fail "systemd-analyze: $verify"
[ -z "$verify" ] || fail "systemd-analyze: $verify"
for key in ExitType=cgroup KillMode=mixed NotifyAccess=all WorkingDirectory=/opt/Vandrel/work; do
  grep -qx "$key" "$dest/etc/systemd/system/vandrel.service" || fail "unit lacks $key"
done
desktop-file-validate "$inst/vandrel.desktop" || fail "desktop entry"

# The installed program is a packaged installation and starts from its
# working directory (this build has no update server, so it touches no /opt).
(cd "$inst/work" && ../main --version) | grep -x "Vandrel 5.0" >/dev/null || fail "--version"
printf '{"LOG_LEVEL":"INFO","REPOSITORIES":[]}' >"$tmp/idle.json"
cp "$inst/config.json" "$tmp/template.json"
cp "$tmp/idle.json" "$inst/config.json"
packaged_dir="$(cd "$inst" && pwd -P)/app"
(cd "$inst/work" && exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY ../main) \
  >"$tmp/agent.out" 2>"$tmp/agent.err" &
agent_pid=$!
agent_started() {
  grep -q "Scheduler startet" "$tmp/agent.err" && return 0
  kill -0 "$agent_pid" 2>/dev/null || fail "the installed agent ended: $(cat "$tmp/agent.err")"
  return 1
}
until_true 60 agent_started || fail "the installed agent did not start: $(cat "$tmp/agent.err")"
[ "$(head -1 "$tmp/agent.out")" = "$packaged_dir" ] || fail "the installed program is not packaged: $(head -1 "$tmp/agent.out")"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
[ "$status" = 0 ] || fail "the installed agent ended with status $status on SIGTERM: $(cat "$tmp/agent.err")"
grep -q "INFO:app:Signal SIGTERM empfangen" "$inst/backup.log" || fail "no stop record in the log"

# Again over the installation: an edited config stays, with owner-only mode.
echo '{"LOG_LEVEL":"ERROR","REPOSITORIES":[]}' >"$inst/config.json"
chmod 0644 "$inst/config.json"
DESTDIR="$dest" bash "$root/scripts/install.sh" "$tmp/Vandrel-test.tar.gz" | grep "Kept $inst/config.json" >/dev/null ||
  fail "reinstall did not keep the config"
grep -q '"ERROR"' "$inst/config.json" || fail "the edited config was replaced"
[ "$(mode "$inst/config.json")" = 600 ] || fail "config.json mode after reinstall"

# For a desktop user: the autostart entry in the user's home.
DESTDIR="$dest" bash "$root/scripts/install.sh" "$tmp/Vandrel-test.tar.gz" --desktop alice >/dev/null
desktop-file-validate "$dest/home/alice/.config/autostart/vandrel.desktop" || fail "autostart entry"
grep -qx "Path=/opt/Vandrel/work" "$dest/home/alice/.config/autostart/vandrel.desktop" || fail "Path="

# The runtime packages hold every shared library the program needs directly.
mapfile -t runtime < <(bash "$root/scripts/install-deps.sh" --runtime --list)
for lib in $(readelf -d "$build/src/vandrel" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  # awk reads to the end: an early exit would end ldconfig by SIGPIPE.
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found {print $NF; found = 1}')
  [ -n "$path" ] || fail "$lib not found by ldconfig"
  package=""
  # dpkg knows each file under the name its package ships, /lib or /usr/lib.
  for candidate in "$path" "$(readlink -f "$path")"; do
    for name in "$candidate" "${candidate#/usr}" "/usr${candidate#/usr}"; do
      [ -n "$package" ] || package=$(dpkg -S "$name" 2>/dev/null | head -1 | cut -d: -f1 || true)
    done
  done
  [ -n "$package" ] || fail "no package holds $path"
  case " ${runtime[*]} libc6 libstdc++6 libgcc-s1 libasan8 libubsan1 " in
    *" $package "*) ;;
    *) fail "$lib comes from $package, which install-deps.sh --runtime does not install" ;;
  esac
done

# Removal keeps config, log and backups.
mkdir -p "$dest/srv/backup/documents" "$inst/update_cache/metadata"
echo data >"$dest/srv/backup/documents/config"
echo "old line" >>"$inst/backup.log"
out=$(DESTDIR="$dest" bash "$root/scripts/remove.sh")
echo "$out"
for gone in main root.json update_cache work vandrel.service vandrel.desktop; do
  [ ! -e "$inst/$gone" ] || fail "remove left $gone"
done
[ ! -e "$dest/etc/systemd/system/vandrel.service" ] || fail "remove left the unit"
[ ! -e "$dest/home/alice/.config/autostart/vandrel.desktop" ] || fail "remove left the autostart entry"
grep -q '"ERROR"' "$inst/config.json" || fail "remove lost the config"
grep -q "old line" "$inst/backup.log" || fail "remove lost the log"
[ -f "$dest/srv/backup/documents/config" ] || fail "remove touched a backup"
echo "install e2e: ok"
