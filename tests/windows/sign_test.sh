#!/usr/bin/env bash
# The publishing steps' signing: main.exe, vandrel-setup.exe, a DLL and the
# package signed by scripts/sign-windows.sh with a throw-away code-signing
# certificate (once as PEM certificate and key, once as PKCS#12 with a
# password), each checked by osslsigncode verify against the throw-away
# authority; a file changed after signing fails the check.
#   sign_test.sh <source root> <bin dir> <main.exe> <vandrel-setup.exe>
set -euo pipefail
root=$1 bin=$2 main=$3 setup=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail_prefix="sign_test: FAIL: "
. "$(dirname "$0")/../support/lib.sh"
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=vandrel sign CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >openssl.log 2>&1
openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/CN=Vandrel test publisher" >>openssl.log 2>&1
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext.cnf
openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
  -out sign.pem >>openssl.log 2>&1
echo "throw-away-pass" >pass.txt
openssl pkcs12 -export -inkey sign.key -in sign.pem -certfile ca.pem -passout file:pass.txt -out sign.p12 >>openssl.log 2>&1

cp "$main" main.exe
cp "$setup" vandrel-setup.exe
cp "$bin/libgcrypt-20.dll" .
echo '{"signed": {}}' >root.json
bash "$root/scripts/sign-windows.sh" --cert sign.pem --key sign.key main.exe vandrel-setup.exe libgcrypt-20.dll \
  >sign.out 2>&1 || fail "signing the programs: $(cat sign.out)"
bash "$root/scripts/build-msi.sh" Vandrel.msi 5.0 main.exe vandrel-setup.exe root.json "$bin" >msi.out 2>&1 ||
  fail "building the package: $(cat msi.out)"
bash "$root/scripts/sign-windows.sh" --pkcs12 sign.p12 --password-file pass.txt Vandrel.msi >>sign.out 2>&1 ||
  fail "signing the package: $(cat sign.out)"
for f in main.exe vandrel-setup.exe libgcrypt-20.dll Vandrel.msi; do
  osslsigncode verify -CAfile ca.pem -in "$f" >"$f.verify" 2>&1 || fail "$f does not verify: $(cat "$f.verify")"
  grep -q "Vandrel test publisher" "$f.verify" || fail "$f is not signed by the test publisher"
done
# Signing again replaces the signature.
bash "$root/scripts/sign-windows.sh" --cert sign.pem --key sign.key main.exe >>sign.out 2>&1 || fail "signing again"
osslsigncode verify -CAfile ca.pem -in main.exe >again.verify 2>&1 || fail "signed twice, main.exe does not verify"
[ "$(grep -c "Vandrel test publisher" again.verify)" -le 2 ] || fail "main.exe carries nested signatures"
# A changed byte in the signed program is noticed.
cp main.exe changed.exe
printf 'X' | dd of=changed.exe bs=1 seek=4096 conv=notrunc 2>/dev/null
osslsigncode verify -CAfile ca.pem -in changed.exe >changed.verify 2>&1 && fail "a changed main.exe verifies"
osslsigncode verify -CAfile ca.pem -in "$main" >unsigned.verify 2>&1 && fail "the unsigned main.exe verifies"
echo "sign_test: main.exe, vandrel-setup.exe, the DLL and the package signed and verified"
