#!/usr/bin/env bash
# The Windows agent end to end under wine, in the wine prefix of the test
# run (scripts/test-windows.sh), with its servers on this machine, 127.0.0.1
# only: a mail server with implicit TLS (certificate for "localhost") and the
# update server, reached through a proxy as https://<update host>; both
# certificates come from a test authority that the prefix's Root store is
# made to trust.
#   1. The agent at <current> (installed in C:\Program Files\Vandrel, a
#      working directory with the fake restic vandrel_windows_64.exe,
#      ../config.json) backs up on its interval and mails each report; its
#      update checks find nothing newer.
#   1b. A restic that hangs while a helper of its own holds its output: the
#      stall watch stops it, the helper ends with restic's job, and the run
#      ends as failed, with its failure mail.
#   2. <next> is published with vandrel-publish from the Windows build of
#      <next>. The agent, started again, finds it at its start-up check,
#      downloads and verifies it, and ends; the install batch file, run by
#      cmd.exe (robocopy is a stand-in), replaces the installation and starts
#      the new agent, which backs up and mails as <next>.
#   e2e_test.sh <bin dir> <e2e dir> <current> <next> <update host> <vandrel-publish> <trust_ca.exe>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1 e2e=$2 current=$3 next=$4 update_host=$5 publish=$6 trust=$7
[ -n "${WINEPREFIX:-}" ] || { echo "e2e_test: run it through scripts/test-windows.sh (WINEPREFIX)" >&2; exit 1; }
[ -x "$publish" ] || { echo "e2e_test: vandrel-publish for this machine missing: $publish" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-wine-e2e.XXXXXX")
drive_c=$WINEPREFIX/drive_c
install_dir="$drive_c/Program Files/Vandrel"
data_dir="$drive_c/ProgramData/Vandrel"
agent_dir=$drive_c/vandrel-e2e
. "$here/../support/lib.sh"
cleanup() {
  wine taskkill /F /IM main.exe >"$work/taskkill-end.log" 2>&1 || true
  end_started
  rm -rf "$work" "$install_dir" "$data_dir" "$agent_dir"
}
trap cleanup EXIT
fail_prefix="e2e_test: FAIL: "
fail_details() {
  show_files 40 "$work"/*.out "$work"/*.err "$agent_dir/backup.log" "$install_dir/install.log" \
    "$work/requests.log"
}

. "$here/agent_servers.sh"
{ wine "$trust" add "$work/ca.pem" && wine "$trust" check "$work/localhost.pem"; } >"$work/trust.out" 2>&1 ||
  fail "the test authority cannot be trusted: $(cat "$work/trust.out")"

# pack <version>: the Windows release archive of <version>'s build, as the
# release archive target packs it.
pack() {
  "$publish" archive --platform windows --main "$e2e/$1/main.exe" --root "$repo/metadata/root.json" \
    --file "$bin/libgcrypt-20.dll" --file "$bin/libgpg-error-0.dll" \
    --output "$work/Vandrel-$1.tar.gz" >>"$work/publish.out" 2>&1 || fail "archive $1"
}

# The installation of <current>: the release's files, as its archive holds them.
rm -rf "$install_dir" "$data_dir" "$agent_dir"
pack "$current"
mkdir -p "$install_dir" "$agent_dir/work"
tar -xzf "$work/Vandrel-$current.tar.gz" -C "$install_dir"
cp "$e2e/vandrel_windows_64.exe" "$agent_dir/work/"
cat >"$agent_dir/config.json" <<JSON
{
  "LOG_LEVEL": "INFO",
  "REPOSITORIES": [
    {
      "REPO_NAME": "e2e",
      "REPO_BACKEND": "LOCAL",
      "REPO_URL": "C:\\\\backups\\\\e2e",
      "FILES_TO_BACKUP": "C:\\\\users",
      "EXCLUDE_FILES": "*.tmp",
      "RESTIC_PASSWORD": "e2e-restic-password",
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
  },
  "STALL_TIMEOUT": 0.05
}
JSON

# What the agent and the batch file it starts see: the proxy for WinHTTP,
# the robocopy stand-in before wine's on the PATH.
export http_proxy=http://127.0.0.1:$proxy_port
stand_ins=$bin/stand-ins
export WINEPATH="Z:${stand_ins//\//\\}"
reports() {  # reports <version> <n>: whether n report mails came from that version
  [ "$(grep -c "Software Version: $1" "$work/smtp.out")" -ge "$2" ]
}
run_agent() {  # run_agent <name> [<variable>=<value>...]: the installed agent in the background
  local name=$1
  shift
  (cd "$agent_dir/work" && exec env "$@" wine "$install_dir/main.exe" >"$work/$name.out" 2>"$work/$name.err") &
  agent_pid=$!
}
stop_agent() {
  kill -KILL "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
}

# 1. Backups and reports of <current>; no newer release.
run_agent first
until_true 120 reports "$current" 2 || fail "no two reports from $current"
stop_agent
grep -q "GET /vandrel/windows/metadata/timestamp.json 200" "$work/requests.log" ||
  fail "the update check did not reach the update server"
grep -q "GET /vandrel/windows/targets/" "$work/requests.log" && fail "a release was downloaded"
grep -q "Backupreport e2e" "$work/smtp.out" || fail "no report subject"
grep -q "    Snapshot ID: e2e0a1b2" "$work/smtp.out" || fail "the report lacks the snapshot"
grep -q '"login": true' "$work/smtp.out" || fail "the mail was not sent after a login"
grep -q "backup -r C:\\\\backups\\\\e2e --compression max --json C:\\\\users --exclude=\*.tmp" \
  "$agent_dir/work/backups.txt" || fail "restic's backup command: $(head -n 3 "$agent_dir/work/backups.txt")"
grep -q "(no password)" "$agent_dir/work/backups.txt" && fail "restic got no password"
grep -q "e2e-restic-password\|$mail_password" "$agent_dir/backup.log" "$work/first.out" "$work/first.err" &&
  fail "a password reached the log or the console"

# 1b. restic hangs while its helper holds its output: stopped after the
# stall timeout (3 seconds), killed with its job 30 seconds later, and the
# run ends, failed, long before the helper would let go of the output
# (after two minutes).
run_agent held VANDREL_TEST_RESTIC_HOLD=1
until_true 90 grep -q "Backup fehlgeschlagen: e2e" "$work/smtp.out" ||
  fail "no failure mail for the run whose helper held restic's output"
# The first run's helper ended with restic's job: its sign of life stops
# growing (later runs leave helpers of their own).
helper=$(ls -tr "$agent_dir/work"/helper-alive-*.txt 2>/dev/null | head -n 1)
[ -n "$helper" ] || fail "restic left no helper"
helper_ended=yes
bash "$here/stops_growing.sh" "$helper" || helper_ended=
stop_agent
[ -n "$helper_ended" ] || fail "restic's helper outlived the killed restic"

# 2. <next> published from its Windows build; the agent updates itself.
pack "$next"
"$publish" add --repo "$repo" --keys "$work/keys" --archive "$work/Vandrel-$next.tar.gz" \
  --version "$next" --change "Schnellere Sicherung" >>"$work/publish.out" 2>&1 || fail "add $next"
run_agent second
status=0
agent_ended() { ! kill -0 "$agent_pid" 2>/dev/null; }
until_true 120 agent_ended || fail "$current did not end for the update"
wait "$agent_pid" || status=$?
[ "$status" = 0 ] || fail "$current ended with status $status for the update"
grep -q "changes in this update:" "$work/second.out" || fail "no change notes"
grep -q "Schnellere Sicherung" "$work/second.out" || fail "the change note is missing"
grep -q $'\r100.0%' "$work/second.out" || fail "no download progress ending at 100.0%"
grep -q "Update fehlgeschlagen" "$work/second.err" && fail "the update check failed"
until_true 120 reports "$next" 1 || fail "no report from $next after the update"
cmp -s "$install_dir/main.exe" "$e2e/$next/main.exe" || fail "main.exe is not the new release's"
grep -q "Update installed." "$install_dir/install.log" || fail "install.log does not say so"
script=$(sed -n 's/^DEBUG:app:temporary batch script created: C:\\//p' "$work/second.err")
[ -n "$script" ] || fail "no batch file was written"
script=$drive_c/${script//\\//}
until_true 30 test ! -e "$script" || fail "the install batch file is still there: $script"
[ "$(grep -c "GET /vandrel/windows/targets/" "$work/requests.log")" = 1 ] ||
  fail "the release was not downloaded once"
echo "e2e_test: $current backed up and mailed, updated itself to $next, which backs up and mails"
