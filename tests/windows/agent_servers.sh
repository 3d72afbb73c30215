# Sourced by the Windows agent tests (e2e_test.sh, msi_test.sh): the servers
# the agent talks to, on this machine, 127.0.0.1 only. A test authority
# ($work/ca.pem, for the prefix to trust) issues the certificates of the
# mail server (implicit TLS, "localhost", user "agent", password
# $mail_password; port $smtp_port, what it receives in $work/smtp.out) and of
# the update server, reached through a proxy as https://$update_host (port
# $proxy_port, its requests in $work/requests.log), which serves the update
# repository $repo, created with $publish (keys in $work/keys).
# The test provides: here, work, update_host, publish, and has sourced
# tests/support/lib.sh (fail; the arrays pids and fds, ended by its clean-up).
. "$here/../support/test_ca.sh"
make_ca "$work" ca "vandrel test CA" 3
for name in localhost "$update_host"; do
  make_server_cert "$work" "$name" "$name" "DNS:$name" ca 3
done

# start <name> <command...>: runs a server whose standard input stays open
# until the end, its output in <name>.out, and sets port to its port once it
# has written "ready <port>".
start() {
  start_server "$work/$1" "${@:2}" || fail "$1 did not start"
  port=$server_port
}
mail_password=$(openssl rand -hex 12)
start smtp /usr/bin/python3 "$here/../smtp/smtp_server.py" --cert "$work/localhost.pem" \
  --key "$work/localhost.key" --user agent --password "$mail_password"
smtp_port=$port
mkdir -p "$work/site/vandrel/windows"
start update /usr/bin/python3 "$here/update_proxy.py" --dir "$work/site" \
  --host "$update_host" --cert "$work/$update_host.pem" --key "$work/$update_host.key" \
  --log "$work/requests.log"
proxy_port=$port

# The update repository, published as the README's steps do.
repo=$work/site/vandrel/windows
"$publish" create --repo "$repo" --keys "$work/keys" >"$work/publish.out" 2>&1 || fail "create"
