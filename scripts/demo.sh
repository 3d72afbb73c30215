#!/usr/bin/env bash
# Builds the agent and runs it on a ready demo setup in a scratch folder:
# a working directory holding restic under the agent's file name for it,
# ../config.json with one LOCAL repository that backs up a small sample
# folder every minute, and a freshly initialised restic repository.
# Report mails go to a local SMTP server with implicit TLS on 127.0.0.1,
# whose certificate comes from a demo authority made here; the mails it
# receives are written to mails.jsonl in the scratch folder.
# Updates come from a local update server, HTTPS on 127.0.0.1 with a
# certificate of the same authority, on which a next release is published
# with vandrel-publish: the agent finds it at start, installs it and goes
# on as the new version. The agent is built from a copy of the source tree
# in the scratch folder, so that its development install (bin/) lies there.
# Stop it with Ctrl+C. VANDREL_DEMO_DIR chooses the scratch folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

demo=${VANDREL_DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/vandrel-demo.XXXXXX")}
mkdir -p "$demo/work" "$demo/sample/notes"
echo "Hello from the demo" > "$demo/sample/hello.txt"
date > "$demo/sample/notes/started.txt"
echo "scratch" > "$demo/sample/notes/ignore-me.tmp"
install -m 0755 "$(command -v restic)" "$demo/work/vandrel_linux_64"

password_file="$demo/.restic-password"
if [ ! -f "$password_file" ]; then
  (umask 077 && openssl rand -hex 16 > "$password_file")
fi
password=$(cat "$password_file")
if [ ! -f "$demo/repo/config" ]; then
  RESTIC_PASSWORD="$password" restic init -r "$demo/repo" >/dev/null
fi

# The demo authority and its server certificates: the mail server's for
# localhost, the update server's for 127.0.0.1.
ca="$demo/ca"
mkdir -p "$ca"
. "$root/tests/support/test_ca.sh"
. "$root/tests/support/lib.sh"
[ -f "$ca/ca.pem" ] || make_ca "$ca" ca "Vandrel demo CA" 30
issue() {  # issue <name> <common name> <subjectAltName>
  [ -f "$ca/$1.pem" ] || make_server_cert "$ca" "$1" "$2" "$3" ca 30
}
issue mail localhost DNS:localhost
issue update 127.0.0.1 IP:127.0.0.1

# The demo's mail server, which runs as long as its standard input stays open.
mail="$demo/mail"
mkdir -p "$mail"
mail_password=$(openssl rand -hex 12)
start_server "$mail/server" /usr/bin/python3 "$root/tests/smtp/smtp_server.py" --cert "$ca/mail.pem" \
  --key "$ca/mail.key" --user demo --password "$mail_password" ||
  { cat "$mail/server.err" >&2; echo "demo mail server did not start" >&2; exit 1; }
port=$server_port
(tail -n +2 -f "$mail/server.out" > "$demo/mails.jsonl") &
tail_pid=$!

# The update server, serving the folder that the publishing steps fill.
update="$demo/update"
rm -rf "$update/site" && mkdir -p "$update/site/vandrel/linux"
start_server --err "$update/server.log" "$update/server" /usr/bin/python3 \
  "$root/tests/support/https_file_server.py" --root "$update/site" \
  --cert "$ca/update.pem" --key "$ca/update.key" ||
  { cat "$update/server.log" >&2; echo "demo update server did not start" >&2; exit 1; }
update_port=$server_port
cleanup() {
  kill "$tail_pid" 2>/dev/null || true
  end_started
}
trap cleanup EXIT

# The agent, built for that server from a copy of the source tree: this
# release, then the next one from the same tree with its version raised.
tree="$demo/tree"
mkdir -p "$tree"
(cd "$root" && tar -c --exclude=./build --exclude=./bin --exclude=./.git .) | tar -x -C "$tree"
rm -rf "$tree/bin"
identity="$tree/src/base/app_identity.h"
touch "$identity"  # a run before raised the version in the copy
build="$tree/build"
bash "$tree/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANDREL_BUILD_TESTS=OFF -DVANDREL_BUILD_BENCH=OFF \
  -DVANDREL_UPDATE_SERVER="https://127.0.0.1:$update_port"
version=$(sed -n 's/.*APP_VERSION = "\([^"]*\)".*/\1/p' "$identity")
next=$(echo "$version" | awk -F. '{ $NF = $NF + 1; print }' OFS=.)
cp "$build/src/vandrel" "$demo/vandrel-$version"
sed -i "s/APP_VERSION = \"$version\"/APP_VERSION = \"$next\"/" "$identity"
cmake --build "$build" --target vandrel >/dev/null

# Publishing the next release, as the README's steps do: the update
# repository of a development run is bin/update_repository of its tree.
publish="$build/src/publisher/vandrel-publish"
repo="$tree/bin/update_repository"
rm -rf "$demo/update-keys" "$demo/Vandrel-$next.tar.gz"
"$publish" create --repo "$repo" --keys "$demo/update-keys"
"$publish" archive --main "$build/src/vandrel" --root "$repo/metadata/root.json" \
  --output "$demo/Vandrel-$next.tar.gz"
"$publish" add --repo "$repo" --keys "$demo/update-keys" --archive "$demo/Vandrel-$next.tar.gz" \
  --version "$next" --change "Demo release $next" --change "Published a moment ago by scripts/demo.sh"
cp -r "$repo/targets" "$update/site/vandrel/linux/"
cp -r "$repo/metadata" "$update/site/vandrel/linux/"

# The sample configuration, filled in for the demo. The passwords reach
# python through its environment, not its command line.
(umask 077 && DEMO_DIR="$demo" DEMO_PASSWORD="$password" DEMO_SMTP_PORT="$port" \
  DEMO_MAIL_PASSWORD="$mail_password" /usr/bin/python3 - "$root/deploy/config.sample.json" \
  >"$demo/config.json" <<'PY'
import json, os, sys
config = json.load(open(sys.argv[1], encoding="utf-8"))
demo = os.environ["DEMO_DIR"]
config["REPOSITORIES"][0].update(REPO_NAME="demo", REPO_URL=demo + "/repo",
                                 FILES_TO_BACKUP=demo + "/sample",
                                 RESTIC_PASSWORD=os.environ["DEMO_PASSWORD"], BACKUP_INTERVAL=1)
config["MAIL"].update(SMTPServer="localhost", SMTP_PORT=int(os.environ["DEMO_SMTP_PORT"]),
                      sender="vandrel@localhost", destination="admin@localhost",
                      USERNAME="demo", PASSWORD=os.environ["DEMO_MAIL_PASSWORD"])
print(json.dumps(config, indent=2, ensure_ascii=False))
PY
)
echo "Demo setup in $demo (log: $demo/backup.log, mails: $demo/mails.jsonl," \
  "update server log: $update/server.log). Ctrl+C stops the agent." >&2
cd "$demo/work"

# The agent trusts the demo authority for the mail and the update server.
# It runs in the background so that this script stays to the end: after
# the update the new version runs, started by the install script in a
# session of its own, where Ctrl+C does not reach it; this script passes
# the stop on to whichever agent holds the working directory's lock.
export SSL_CERT_FILE="$ca/ca.pem"
lock="$demo/work/vandrel.lock"
script="$tree/bin/Vandrel/update_and_restart.sh"
rm -f "$script"
running_agent() {
  local pid
  pid=$(tr -dc 0-9 <"$lock" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}
stopping=0
stop() {
  stopping=1
  local pid
  pid=$(running_agent) && kill -TERM "$pid" || true
}
trap stop INT TERM
"$demo/vandrel-$version" &
first=$!
while kill -0 "$first" 2>/dev/null; do wait "$first" || true; done
# An update hands over to the install script, which runs the new version.
while [ -e "$script" ] || running_agent >/dev/null; do
  [ "$stopping" = 1 ] && stop
  sleep 1
done
