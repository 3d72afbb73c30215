#!/usr/bin/env bash
# Builds the Windows package (deploy/windows/vandrel.wxs) with wixl.
#   scripts/build-msi.sh <output.msi> <version> <main.exe> <vandrel-setup.exe> <root.json> <DLL folder>
# The build's msi target calls it with the build's files; the DLL folder
# holds libgcrypt-20.dll and libgpg-error-0.dll.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# = 6 ] || { echo "usage: scripts/build-msi.sh <output.msi> <version> <main.exe> <vandrel-setup.exe> <root.json> <DLL folder>" >&2; exit 2; }
out=$1 version=$2 main=$3 setup=$4 trusted_root=$5 dlls=$6
command -v wixl >/dev/null || { echo "build-msi: wixl missing (scripts/install-deps.sh)" >&2; exit 1; }
for f in "$main" "$setup" "$trusted_root" "$dlls/libgcrypt-20.dll" "$dlls/libgpg-error-0.dll"; do
  [ -f "$f" ] || { echo "build-msi: $f missing" >&2; exit 1; }
done
# Windows Installer compares versions of up to three numbers.
[[ $version =~ ^[0-9]+(\.[0-9]+){0,2}$ ]] || { echo "build-msi: version $version is not 1 to 3 numbers" >&2; exit 1; }
# The files under the names they are installed with, in a folder of their
# own: wixl finds sources relative to the folder it runs in.
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$main" "$stage/main.exe"
cp "$setup" "$stage/vandrel-setup.exe"
cp "$trusted_root" "$stage/root.json"
cp "$dlls/libgcrypt-20.dll" "$dlls/libgpg-error-0.dll" "$stage/"
# wixl warns on stderr about attributes it ignores; only its status counts.
if ! (cd "$stage" && wixl -a x64 -o "$stage/package.msi" -D Version="$version" \
  "$root/deploy/windows/vandrel.wxs" >"$stage/wixl.log" 2>&1); then
  cat "$stage/wixl.log" >&2
  exit 1
fi
mv -f "$stage/package.msi" "$out"
