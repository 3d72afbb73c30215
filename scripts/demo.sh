#!/usr/bin/env bash
# Builds the agent and runs it on a ready demo setup in a scratch folder:
# a working directory holding restic under the agent's file name for it,
# ../config.json with one LOCAL repository that backs up a small sample
# folder every minute, and a freshly initialised restic repository.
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
  ]
}
JSON
)
echo "Demo setup in $demo (log: $demo/backup.log). Ctrl+C stops the agent." >&2
cd "$demo/work"
exec "$root/build/release/src/vandrel"
