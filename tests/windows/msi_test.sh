#!/usr/bin/env bash
# The Windows package under wine, in a prefix of its own (the test restarts
# the wine session), with the e2e test's servers on this machine, 127.0.0.1
# only: a mail server with implicit TLS and the update server behind a
# proxy, both with certificates of a test authority the prefix trusts.
#   1. The package of <current> (scripts/build-msi.sh, from the agent built
#      for the test's update server) installs silently in server mode with
#      RESTIC_EXE (the fake restic): the files, restic in the working
#      directory, the service as registered, the configuration template and
#      the access lists of config.json and backup.log.
#   2. A restart of the wine session (wineboot -r) starts the service; it
#      backs up and mails through Schannel.
#   3. <next> is published; the service, restarted through the service
#      manager, installs it through the batch file and is running again,
#      once, as <next>.
#   4. msiexec /x stops and removes it and keeps config.json, backup.log and
#      the state file.
#   5. In desktop mode, without RESTIC_EXE: the scheduled task as
#      registered (wine runs no logon tasks, so the agent is started the way
#      the task says), the start-up naming the missing restic, and the
#      removal stopping that agent through its stop event.
#   msi_test.sh <source root> <bin dir> <e2e dir> <current> <next> <update host> <vandrel-publish>
#               <trust_ca.exe> <file_sddl.exe> <vandrel-setup.exe>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_root=$1 bin=$2 e2e=$3 current=$4 next=$5 update_host=$6 publish=$7 trust=$8 sddl=$9
setup_exe=${10}
[ -x "$publish" ] || { echo "msi_test: vandrel-publish for this machine missing: $publish" >&2; exit 1; }
command -v wixl >/dev/null || { echo "msi_test: wixl missing (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-winmsi.XXXXXX")
export WINEPREFIX=$work/prefix TMPDIR=$work/tmp WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX" "$TMPDIR"
drive_c=$WINEPREFIX/drive_c
install_dir="$drive_c/Program Files/Vandrel"
. "$here/../support/lib.sh"
end_wine() {
  timeout -k 5 30 wineserver -k 2>/dev/null || true
  timeout -k 5 30 wineserver -w 2>/dev/null || true
}
cleanup() {
  end_wine
  end_started
  rm -rf "$work"
}
trap cleanup EXIT
fail_prefix="msi_test: FAIL: "
fail_details() {
  show_files 40 "$work"/*.out "$work"/*.err "$work"/*.log "$work"/*.msilog "$install_dir/backup.log" \
    "$install_dir/install.log"
  bash "$here/wine_processes.sh" 2>/dev/null || true
}
# w <seconds> <name> <wine program and arguments...>: one wine program,
# bounded, its output in <name>.log.
w() {
  local limit=$1 name=$2
  shift 2
  timeout -k 10 "$limit" wine "$@" </dev/null >"$work/$name.log" 2>&1
}
# msi <name> <msiexec options...>: msiexec, bounded, with its own verbose
# log as <name>.msilog.
msi() {
  local name=$1
  shift
  w 180 "$name" msiexec "$@" /qn /l*v "$(winepath -w "$work/$name.msilog")"
}
# A wine session: a server that stays up, and the boot (or a restart) with
# the services it starts. Their environment is this script's: the proxy for
# WinHTTP and the robocopy stand-in on the PATH reach the service.
session() {
  wineserver -p </dev/null >>"$work/wineserver.log" 2>&1
  timeout -k 10 300 wineboot "$1" </dev/null >>"$work/wineboot.log" 2>&1 || fail "wineboot $1"
}

. "$here/agent_servers.sh"
export http_proxy=http://127.0.0.1:$proxy_port
export WINEPATH="Z:${bin//\//\\}\\stand-ins"

session -i
end_wine
session -r
w 60 trust "$trust" add "$work/ca.pem" || fail "the test authority cannot be trusted"
# Windows always runs its task scheduler; a fresh wine prefix starts it on
# demand only.
scheduler_running() {
  w 30 schedule net start Schedule || true
  w 30 schedule-query sc query Schedule && grep -q "STATE *: 4  RUNNING" "$work/schedule-query.log"
}
until_true 60 scheduler_running || fail "the task scheduler does not start: $(cat "$work/schedule.log")"

# The package of <current>, and the restic an administrator names.
bash "$source_root/scripts/build-msi.sh" "$work/Vandrel-$current.msi" "$current" \
  "$e2e/$current/main.exe" "$setup_exe" "$repo/metadata/root.json" "$bin" >"$work/build-msi.out" 2>&1 ||
  fail "the package cannot be built"
mkdir -p "$drive_c/Tools"
cp "$e2e/vandrel_windows_64.exe" "$drive_c/Tools/restic.exe"
reports() { [ "$(grep -c "Software Version: $1" "$work/smtp.out")" -ge "$2" ]; }
service_state() { w 30 sc-query sc query Vandrel && grep -q "STATE *: [0-9]  *$1" "$work/sc-query.log"; }
msi_property() {  # msi_property <package> <name>: a value of its Property table
  msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v n="$2" '$1 == n {print $2}'
}

# 1. Silent install, server mode.
[ "$(msi_property "$work/Vandrel-$current.msi" MODE)" = desktop ] || fail "MODE's default is not desktop"
msi install-server /i "$(winepath -w "$work/Vandrel-$current.msi")" MODE=server \
  'RESTIC_EXE=C:\Tools\restic.exe' || fail "msiexec /i (server) failed"
for f in main.exe root.json libgcrypt-20.dll libgpg-error-0.dll vandrel-setup.exe config.json backup.log; do
  [ -f "$install_dir/$f" ] || fail "$f is not installed"
done
cmp -s "$install_dir/main.exe" "$e2e/$current/main.exe" || fail "main.exe is not the package's"
cmp -s "$install_dir/work/vandrel_windows_64.exe" "$e2e/vandrel_windows_64.exe" ||
  fail "RESTIC_EXE was not copied into the working directory"
grep -q '"RESTIC_PASSWORD": "CHANGE ME"' "$install_dir/config.json" || fail "no configuration template"
w 30 reg-service reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Vandrel' || fail "no service registered"
for line in 'ImagePath +REG_SZ +"C:\\Program Files\\Vandrel\\main.exe" --service' 'Start +REG_DWORD +0x2$' \
  'DelayedAutostart +REG_DWORD +0x1$' 'ObjectName +REG_SZ +LocalSystem$'; do
  tr -d '\r' <"$work/reg-service.log" | grep -Eq "^ +$line" || fail "the service's definition lacks $line"
done
w 30 sddl "$sddl" 'C:\Program Files\Vandrel\config.json' 'C:\Program Files\Vandrel\backup.log' ||
  fail "the access lists cannot be read"
# Wine keeps a file's access list as the Unix mode bits of the file: what
# the package sets (D:P(A;;FA;;;SY)(A;;FA;;;BA)) reads back as SYSTEM and
# the prefix's one user, who is its administrator, with no entry for
# Everyone, Users or Authenticated Users.
[ "$(grep -c . "$work/sddl.log")" = 2 ] || fail "not two access lists: $(cat "$work/sddl.log")"
while IFS= read -r acl; do
  acl=${acl%$'\r'}
  [[ $acl == D:*"(A;;FA;;;SY)"* ]] || fail "SYSTEM lacks full access: $acl"
  [[ $acl =~ \;(WD|BU|AU|IU)\) ]] && fail "config.json or backup.log is open to all users: $acl"
done <"$work/sddl.log"
for f in config.json backup.log; do
  [[ $(stat -c %A "$install_dir/$f") == *--- ]] || fail "$f is readable by others: $(stat -c %A "$install_dir/$f")"
done
# A template cannot run; the service waits for the next boot.
service_state STOPPED || fail "the service runs with the template"

# The administrator fills in the configuration (its access list stays).
cat >"$install_dir/config.json" <<JSON
{
  "LOG_LEVEL": "INFO",
  "REPOSITORIES": [
    {
      "REPO_NAME": "msi",
      "REPO_BACKEND": "LOCAL",
      "REPO_URL": "C:\\\\backups\\\\msi",
      "FILES_TO_BACKUP": "C:\\\\users",
      "EXCLUDE_FILES": "*.tmp",
      "RESTIC_PASSWORD": "msi-restic-password",
      "RESTIC_PACK_SIZE": "16",
      "BACKUP_INTERVAL": 0.05
    }
  ],
  "MAIL": {
    "SMTPServer": "localhost",
    "SMTP_PORT": $smtp_port,
    "sender": "agent@localhost",
    "destination": "admin@localhost",
    "USERNAME": "agent",
    "PASSWORD": "$mail_password"
  }
}
JSON
cp "$install_dir/config.json" "$work/config.written"

# A service gets the machine's environment, not this script's: the proxy
# for WinHTTP and the robocopy stand-in go there, as an administrator would
# set machine-wide variables.
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
w 30 env-path reg query "$env_key" /v PATH || fail "no machine PATH"
machine_path=$(tr -d '\r' <"$work/env-path.log" | sed -n 's/^ *PATH *REG_[A-Z_]* *//p')
w 30 env-set-path reg add "$env_key" /v PATH /t REG_EXPAND_SZ /d "$WINEPATH;$machine_path" /f ||
  fail "cannot set the machine PATH"
w 30 env-set-proxy reg add "$env_key" /v http_proxy /t REG_SZ /d "$http_proxy" /f ||
  fail "cannot set the machine's proxy"


# The service manager holds a delayed start back for two minutes after the
# boot (wine's as Windows'); the test's boot starts it without that wait.
w 30 no-delay reg add 'HKLM\SYSTEM\CurrentControlSet\Services\Vandrel' /v DelayedAutostart \
  /t REG_DWORD /d 0 /f || fail "cannot set the service's start"

# 2. The session restarts; the service starts by itself.
end_wine
session -r
until_true 120 reports "$current" 2 || fail "no two reports from the service at $current"
service_state RUNNING || fail "the service is not running"
grep -q "Backupreport msi" "$work/smtp.out" || fail "no report subject"
grep -q "GET /vandrel/windows/metadata/timestamp.json 200" "$work/requests.log" ||
  fail "the update check did not reach the update server"

# 3. <next> published; the service restarted through the service manager
#    finds it at its start and comes back as <next>, once.
"$publish" archive --platform windows --main "$e2e/$next/main.exe" --root "$repo/metadata/root.json" \
  --file "$bin/libgcrypt-20.dll" --file "$bin/libgpg-error-0.dll" \
  --output "$work/Vandrel-$next.tar.gz" >>"$work/publish.out" 2>&1 || fail "archive $next"
"$publish" add --repo "$repo" --keys "$work/keys" --archive "$work/Vandrel-$next.tar.gz" \
  --version "$next" --change "Dienst" >>"$work/publish.out" 2>&1 || fail "add $next"
w 90 net-stop net stop Vandrel || fail "net stop: $(cat "$work/net-stop.log")"
# A backup that is going on ends first (restic interrupted).
until_true 60 service_state STOPPED || fail "the service did not stop"
grep -q "Signal SERVICE_CONTROL_STOP empfangen" "$install_dir/backup.log" ||
  fail "the service's stop did not take the road of Beenden"
starts_before=$(grep -c "Füge Repo msi zum Scheduler hinzu." "$install_dir/backup.log")
w 90 net-start net start Vandrel || fail "net start: $(cat "$work/net-start.log")"
until_true 180 reports "$next" 1 || fail "no report from $next after the update"
cmp -s "$install_dir/main.exe" "$e2e/$next/main.exe" || fail "main.exe is not the new release's"
grep -q "Update installed." "$install_dir/install.log" || fail "install.log does not say so"
service_state RUNNING || fail "the service is not running again after the update"
[ "$(grep -c "Füge Repo msi zum Scheduler hinzu." "$install_dir/backup.log")" = $((starts_before + 1)) ] ||
  fail "the agent did not start exactly once after the update"
bash "$here/wine_processes.sh" >"$work/processes.log" 2>/dev/null
[ "$(grep -c 'main\.exe' "$work/processes.log")" = 1 ] ||
  fail "not exactly one agent runs: $(cat "$work/processes.log")"
# The update cache, as the service sees the machine's data folder.
cache=$(sed -n 's/^Installing update from "\(.*\)\\targets\\unpacked\\.*/\1/p' "$install_dir/install.log" | tr -d '\r')
[ -n "$cache" ] || fail "install.log does not name the update cache"
cache_unix=$(winepath -u "$cache" 2>/dev/null)
[ -d "$cache_unix" ] || fail "no update cache at $cache"
grep -q "msi-restic-password\|$mail_password" "$install_dir/backup.log" && fail "a password reached the log"

# 4. Removal. Windows gives the system account C:\ProgramData as
# PROGRAMDATA in the service and in the installer alike; wine gives its
# services another folder, so the cache is put where Windows has it.
installer_cache=$drive_c/ProgramData/Vandrel/update_cache
if [ "$cache_unix" != "$installer_cache" ]; then
  mkdir -p "$installer_cache"
  cp -r "$cache_unix/." "$installer_cache/"
  rm -rf "$cache_unix"
  cache_unix=$installer_cache
fi
msi remove-server /x "$(winepath -w "$work/Vandrel-$current.msi")" ||
  fail "msiexec /x (server) failed"
w 30 sc-gone sc query Vandrel && fail "the service is still registered"
for f in main.exe root.json libgcrypt-20.dll libgpg-error-0.dll vandrel-setup.exe install.log \
  work/vandrel_windows_64.exe; do
  [ ! -e "$install_dir/$f" ] || fail "$f is left after the removal"
done
[ ! -e "$cache_unix" ] || fail "the update cache is left: $cache"
cmp -s "$install_dir/config.json" "$work/config.written" || fail "config.json was not kept"
[ -s "$install_dir/backup_state.json" ] || fail "the state file was not kept"
grep -q "INFO:setup:Vandrel removed; kept in C:\\\\Program Files\\\\Vandrel: config.json, backup.log, backup_state.json" \
  "$install_dir/backup.log" || fail "the removal does not say what it kept"

# 5. Desktop mode, no restic named.
msi install-desktop /i "$(winepath -w "$work/Vandrel-$current.msi")" ||
  fail "msiexec /i (desktop) failed"
cmp -s "$install_dir/config.json" "$work/config.written" || fail "the install overwrote config.json"
w 30 reg-no-service reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Vandrel' &&
  fail "desktop mode registered the service"
# Wine's task scheduler registers the task but keeps neither its trigger
# nor its principal nor its command; the definition is checked as the
# package hands it over, and the agent started the way it says.
task=$drive_c/windows/system32/tasks/Vandrel
[ -f "$task" ] || fail "no scheduled task registered"
w 30 task-definition "$install_dir/vandrel-setup.exe" task-definition || fail "no task definition"
tr -d '\r' <"$work/task-definition.log" >"$work/task.xml"
for part in '<LogonTrigger><Enabled>true</Enabled></LogonTrigger>' '<GroupId>S-1-5-32-544</GroupId>' \
  '<RunLevel>HighestAvailable</RunLevel>' '<Command>"C:\Program Files\Vandrel\main.exe"</Command>' \
  '<WorkingDirectory>C:\Program Files\Vandrel\work</WorkingDirectory>' \
  '<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>'; do
  grep -qF "$part" "$work/task.xml" || fail "the task's definition lacks $part: $(cat "$work/task.xml")"
done
# No update server for this agent: it stays at <current> and runs on.
w 30 env-unset-proxy reg delete "$env_key" /v http_proxy /f || fail "cannot unset the machine's proxy"
(cd "$install_dir/work" && http_proxy=http://127.0.0.1:9 exec timeout -k 10 180 wine "$install_dir/main.exe" \
  >"$work/desktop.out" 2>"$work/desktop.err") &
agent=$!
missing='restic fehlt: C:\Program Files\Vandrel\work\vandrel_windows_64.exe gibt es nicht.'
until_true 60 grep -qF "$missing" "$install_dir/backup.log" || fail "the start-up does not name the missing restic"
msi remove-desktop /x "$(winepath -w "$work/Vandrel-$current.msi")" ||
  fail "msiexec /x (desktop) failed"
status=0
wait "$agent" || status=$?
[ "$status" = 0 ] || fail "the desktop agent ended with status $status, not as on Beenden"
grep -q "Signal Global\\\\Vandrel-stop-[0-9a-f]* empfangen" "$install_dir/backup.log" ||
  fail "the removal did not stop the agent through its stop event"
[ ! -e "$task" ] || fail "the scheduled task is left"
[ ! -e "$install_dir/main.exe" ] || fail "main.exe is left after the desktop removal"
echo "msi_test: installed silently as a service and on the desktop, backed up, mailed, updated to $next through the service manager, removed keeping the configuration, log and state"
