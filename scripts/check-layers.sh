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
# check_includes WHERE PREFIX ALLOWED FILE...: every #include "PREFIX<x>/..."
# in the files (folders searched whole) names an <x> among ALLOWED.
check_includes() {
  local where=$1 prefix=$2 allowed=" $3 " hit used
  shift 3
  while IFS= read -r hit; do
    used=${hit#*#include \"$prefix}
    [[ $used == */* ]] || continue
    used=${used%%/*}
    if [[ $allowed != *" $used "* ]]; then
      echo "check-layers: ${hit#"$root"/} includes from src/$prefix$used, which is not below $where" >&2
      status=1
    fi
  done < <(grep -rHn -E "^#include \"$prefix[a-z_]+/" "$@" || true)
}

for dir in "$root"/src/*/; do
  folder=$(basename "$dir")
  if [[ ! -v below[$folder] ]]; then
    echo "check-layers: src/$folder is missing from the table in scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  check_includes "src/$folder" "" "$folder ${below[$folder]}" "$dir"
done

# The driver's rooms: each includes from itself, from the files directly in
# src/app/ (settings, platform flags, tray) and from the rooms below it. The
# backup run does not include the mails: the driver hands it their callbacks.
declare -A room_below=(
  [config]=""
  [run]="config"
  [alerts]="config run"
  [install]="config"
  [update]="config install"
  [driver]="config run alerts install update"
)
# The files directly in src/app/ lie just above config.
check_includes "the files of src/app/" "app/" "config" "$root"/src/app/*.h "$root"/src/app/*.cpp
for dir in "$root"/src/app/*/; do
  room=$(basename "$dir")
  if [[ ! -v room_below[$room] ]]; then
    echo "check-layers: src/app/$room is missing from the rooms in scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  check_includes "src/app/$room" "app/" "$room ${room_below[$room]}" "$dir"
done
[ $status -eq 0 ] && echo "check-layers: every folder and room includes from below only"
exit $status
