#!/usr/bin/env bash
# The release_archive target follows APP_VERSION in the source: a copy of
# the tree is configured, its version edited, and the build's own rules
# (which ninja brings up to date before any target, release_archive
# included) then name the archive after the new version.
#   release_archive_version.sh <source dir>
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 cp --parents -t "$tmp/src" 2>/dev/null || true)
else
  (cd "$src" && tar --exclude=./build --exclude=./bin -cf - .) | tar -xf - -C "$tmp/src"
fi
echo '{}' > "$tmp/root.json"
cmake -S "$tmp/src" -B "$tmp/build" -G Ninja -DVANDREL_BUILD_TESTS=OFF -DVANDREL_BUILD_BENCH=OFF \
  -DVANDREL_TRUSTED_ROOT="$tmp/root.json" >/dev/null
identity=$tmp/src/src/base/app_identity.h
old=$(sed -n 's/.*APP_VERSION = "\([^"]*\)".*/\1/p' "$identity")
grep -q "Vandrel-$old.tar.gz" "$tmp/build/build.ninja" || { echo "FAIL: no rule for Vandrel-$old.tar.gz"; exit 1; }
sed -i "s/APP_VERSION = \"$old\"/APP_VERSION = \"97.3\"/" "$identity"
# What ninja does first for any target: bring its own rules up to date.
ninja -C "$tmp/build" build.ninja >/dev/null
if grep -q "Vandrel-97.3.tar.gz" "$tmp/build/build.ninja" && ! grep -q "Vandrel-$old.tar.gz" "$tmp/build/build.ninja"; then
  echo "release_archive follows APP_VERSION: Vandrel-97.3.tar.gz"
else
  echo "FAIL: after APP_VERSION became 97.3 the build still names Vandrel-$old.tar.gz"
  exit 1
fi
