#!/usr/bin/env bash
# Checks the layering of src/: a folder includes only from itself and from the
# folders below it, as the table says (base at the bottom, the driver, app, on
# top; main.cpp may include anything). A new folder gets a line here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
declare -A below=(
  [base]=""
  [process]="base"
  [scheduler]="base"
  [smtp]="base"
  [tray]="base"
  [tuf]="base"
  [http]="base"
  [updater]="base tuf"
  [publisher]="base tuf updater"
  [outbox]="base scheduler"
  [app]="base http outbox process scheduler smtp tray tuf updater"
)
status=0
for dir in "$root"/src/*/; do
  folder=$(basename "$dir")
  if [[ ! -v below[$folder] ]]; then
    echo "check-layers: src/$folder is missing from the table in scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  allowed=" $folder ${below[$folder]} "
  while IFS= read -r hit; do
    used=${hit#*#include \"}
    used=${used%%/*}
    if [[ $allowed != *" $used "* ]]; then
      echo "check-layers: ${hit#"$root"/} includes from src/$used, which is not below src/$folder" >&2
      status=1
    fi
  done < <(grep -rHn -E '^#include "[a-z_]+/' "$dir" || true)
done
[ $status -eq 0 ] && echo "check-layers: every folder includes from below only"
exit $status
