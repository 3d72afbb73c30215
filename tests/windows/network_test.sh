#!/usr/bin/env bash
# Starts the servers of windows_network_test on this machine, 127.0.0.1
# only: three SMTP servers with implicit TLS (a certificate for "localhost"
# from the test CA, one for another name from the same CA, one from an
# authority nobody trusts), an HTTPS file server and two heartbeat stand-ins
# (tests/support/ping_stub.py); then runs the test
# under wine with their ports in its environment. The test CA is made
# trusted in the prefix first, and checked from a fresh process, by
# windows_trust_ca.exe.
#   network_test.sh <windows_network_test.exe> <windows_trust_ca.exe>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
trust=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-winnet.XXXXXX")
. "$here/../support/lib.sh"
cleanup() {
  end_started
  rm -rf "$work"
}
trap cleanup EXIT
fail_prefix="network_test: "

. "$here/../support/test_ca.sh"
make_ca "$work" trusted-ca trusted-ca 3
make_ca "$work" stranger-ca stranger-ca 3
make_server_cert "$work" localhost localhost DNS:localhost trusted-ca 3
make_server_cert "$work" other mail.example.org DNS:mail.example.org trusted-ca 3
make_server_cert "$work" untrusted localhost DNS:localhost stranger-ca 3
bash "$here/run_test.sh" 60 "$trust" add "$work/trusted-ca.pem" &&
  bash "$here/run_test.sh" 60 "$trust" check "$work/localhost.pem" ||
  fail "the test CA is not trusted in the wine prefix"

# start <variable> <command...>: runs a server whose standard input stays
# open until the end, waits for its "ready <port>" line and exports the
# port as <variable>.
start() {
  start_server "$work/$1" "${@:2}" || { cat "$work/$1.err" >&2; fail "$1 did not start"; }
  export "$1=$server_port"
}
smtp=$here/../smtp/smtp_server.py
start VANDREL_TEST_SMTP_PORT /usr/bin/python3 "$smtp" --cert "$work/localhost.pem" --key "$work/localhost.key" \
  --user agent --password s3cret-pass
start VANDREL_TEST_SMTP_OTHER_NAME_PORT /usr/bin/python3 "$smtp" --cert "$work/other.pem" --key "$work/other.key" \
  --user agent --password s3cret-pass
start VANDREL_TEST_SMTP_UNTRUSTED_PORT /usr/bin/python3 "$smtp" --cert "$work/untrusted.pem" \
  --key "$work/untrusted.key" --user agent --password s3cret-pass
mkdir -p "$work/served"
start VANDREL_TEST_HTTPS_PORT /usr/bin/python3 "$here/../support/https_file_server.py" \
  --root "$work/served" --cert "$work/localhost.pem" --key "$work/localhost.key"
export VANDREL_TEST_HTTPS_DIR=$work/served
# The heartbeat's service: one that records, one that never answers.
ping=$here/../support/ping_stub.py
start VANDREL_TEST_PING_PORT /usr/bin/python3 "$ping" --cert "$work/localhost.pem" \
  --key "$work/localhost.key" --log "$work/pings.jsonl" --end-with-stdin
start VANDREL_TEST_PING_SILENT_PORT /usr/bin/python3 "$ping" --cert "$work/localhost.pem" \
  --key "$work/localhost.key" --log "$work/silent.jsonl" --silent --end-with-stdin
# As the program under wine names it: drive Z: is the root of this machine.
export VANDREL_TEST_PING_LOG=Z:$work/pings.jsonl
bash "$here/run_test.sh" 240 "$exe"
