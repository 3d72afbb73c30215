#!/usr/bin/env bash
# Builds the agent and runs it on a ready demo setup in a scratch folder:
# a working directory holding restic under the agent's file name for it,
# ../config.json with one LOCAL repository that backs up a small sample
# folder every minute, and a freshly initialised restic repository.
# Report mails go to a local SMTP server with implicit TLS on 127.0.0.1,
# whose certificate comes from a demo authority made here; the mails it
# receives are written to mails.jsonl in the scratch folder.
# Stop it with Ctrl+C. VANDREL_DEMO_DIR chooses the scratch folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANDREL_BUILD_TESTS=OFF -DVANDREL_BUILD_BENCH=OFF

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

# The demo's mail server: a test authority, a certificate for localhost,
# and the server, which runs as long as its standard input stays open.
mail="$demo/mail"
mkdir -p "$mail"
if [ ! -f "$mail/server.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -keyout "$mail/ca.key" -out "$mail/ca.pem" -subj "/CN=Vandrel demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$mail/server.key" -out "$mail/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$mail/server.ext"
  openssl x509 -req -in "$mail/server.csr" -CA "$mail/ca.pem" -CAkey "$mail/ca.key" \
    -CAcreateserial -days 30 -extfile "$mail/server.ext" -out "$mail/server.pem" 2>/dev/null
fi
mail_password=$(openssl rand -hex 12)
rm -f "$mail/in" && mkfifo "$mail/in"
/usr/bin/python3 "$root/tests/smtp/smtp_server.py" --cert "$mail/server.pem" --key "$mail/server.key" \
  --user demo --password "$mail_password" <"$mail/in" >"$mail/server.out" 2>"$mail/server.err" &
server_pid=$!
exec 3>"$mail/in"  # keeps the server's input open while the demo runs
for _ in $(seq 100); do
  grep -q '^ready ' "$mail/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$mail/server.err" >&2; exit 1; }
  sleep 0.1
done
port=$(awk '/^ready / {print $2; exit}' "$mail/server.out")
[ -n "$port" ] || { echo "demo mail server did not start" >&2; exit 1; }
(tail -n +2 -f "$mail/server.out" > "$demo/mails.jsonl") &
tail_pid=$!
cleanup() { kill "$server_pid" "$tail_pid" 2>/dev/null || true; }
trap cleanup EXIT

(umask 077 && cat > "$demo/config.json" <<JSON
{
  "LOG_LEVEL": "INFO",
  "REPOSITORIES": [
    {
      "REPO_NAME": "demo",
      "REPO_BACKEND": "LOCAL",
      "REPO_URL": "$demo/repo",
      "FILES_TO_BACKUP": "$demo/sample",
      "EXCLUDE_FILES": "*.tmp",
      "RESTIC_PASSWORD": "$password",
      "RESTIC_PACK_SIZE": "16",
      "BACKUP_INTERVAL": 1
    }
  ],
  "MAIL": {
    "SMTPServer": "localhost",
    "SMTP_PORT": $port,
    "sender": "vandrel@localhost",
    "destination": "admin@localhost",
    "USERNAME": "demo",
    "PASSWORD": "$mail_password"
  }
}
JSON
)
echo "Demo setup in $demo (log: $demo/backup.log, mails: $demo/mails.jsonl). Ctrl+C stops the agent." >&2
cd "$demo/work"
# The agent trusts the demo authority for the mail server's certificate.
SSL_CERT_FILE="$mail/ca.pem" "$root/build/release/src/vandrel" && status=0 || status=$?
exit $status
