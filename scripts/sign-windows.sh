#!/usr/bin/env bash
# Signs Windows files (main.exe, vandrel-setup.exe, the DLLs, the package)
# in place with the publisher's Authenticode certificate, through
# osslsigncode. The certificate never lies in the source tree.
#   scripts/sign-windows.sh --pkcs12 <file.p12> [--password-file <file>] [--timestamp <url>] <file>...
#   scripts/sign-windows.sh --cert <cert.pem> --key <key.pem> [--password-file <file>] [--timestamp <url>] <file>...
# Windows' warnings follow this signature; whether an agent installs a
# release is decided by the update repository's signatures alone.
set -euo pipefail
usage() {
  echo "usage: scripts/sign-windows.sh (--pkcs12 <file.p12> | --cert <cert.pem> --key <key.pem>)" \
    "[--password-file <file>] [--timestamp <url>] <file>..." >&2
  exit 2
}
command -v osslsigncode >/dev/null || { echo "sign-windows: osslsigncode missing (scripts/install-deps.sh)" >&2; exit 1; }
credentials=() extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --pkcs12) [ $# -ge 2 ] || usage; credentials+=(-pkcs12 "$2"); shift 2 ;;
    --cert) [ $# -ge 2 ] || usage; credentials+=(-certs "$2"); shift 2 ;;
    --key) [ $# -ge 2 ] || usage; credentials+=(-key "$2"); shift 2 ;;
    --password-file) [ $# -ge 2 ] || usage; extra+=(-readpass "$2"); shift 2 ;;
    --timestamp) [ $# -ge 2 ] || usage; extra+=(-ts "$2"); shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ ${#credentials[@]} -gt 0 ] && [ $# -gt 0 ] || usage
for file in "$@"; do
  [ -f "$file" ] || { echo "sign-windows: $file missing" >&2; exit 1; }
  # An earlier signature is replaced, not nested.
  osslsigncode remove-signature -in "$file" -out "$file.unsigned" >/dev/null 2>&1 ||
    cp "$file" "$file.unsigned"
  if ! osslsigncode sign "${credentials[@]}" "${extra[@]}" -n Vandrel -h sha256 \
    -in "$file.unsigned" -out "$file.signed" >"$file.sign.log" 2>&1; then
    cat "$file.sign.log" >&2
    rm -f "$file.unsigned" "$file.signed" "$file.sign.log"
    echo "sign-windows: cannot sign $file" >&2
    exit 1
  fi
  mv -f "$file.signed" "$file"
  rm -f "$file.unsigned" "$file.sign.log"
  echo "signed $file"
done
