# What the test scripts and the demo share; sourced, not run.
#
#   fail <message...>       says what failed on standard error, with
#                           $fail_prefix before it ("FAIL: " unless set), then
#                           what the script's fail_details function shows, if
#                           it has one, and ends the script with status 1
#   show_files <lines|all> <file...>
#                           each file that is not empty, under a "---- <file>"
#                           line: its last <lines> lines, or all of it
#   until_true <seconds> <command...>
#                           runs the command every tenth of a second until it
#                           succeeds (status 0), or fails once <seconds> of
#                           the clock have passed
#   start_server [--err <file>] <prefix> <command...>
#                           runs a server whose standard input is the fifo
#                           <prefix>.in, which this shell holds open until it
#                           ends (the servers end when it closes), its
#                           output in <prefix>.out and its errors in
#                           <prefix>.err (or <file>); waits up to 60 seconds
#                           for its line "ready <port>" and sets server_port
#                           and server_pid. Fails (status 1) when the server
#                           ended or did not say so in time. Its process id
#                           is added to the array pids, the descriptor that
#                           holds its input to fds.
#   end_started             closes every descriptor in fds, then ends every
#                           process in pids and waits for it
[ -v pids ] || pids=()
[ -v fds ] || fds=()

fail() {
  echo "${fail_prefix-FAIL: }$*" >&2
  if declare -F fail_details >/dev/null; then fail_details >&2 || true; fi
  exit 1
}

show_files() {
  local lines=$1 f
  shift
  for f in "$@"; do
    [ -s "$f" ] || continue
    echo "---- $f"
    if [ "$lines" = all ]; then cat "$f"; else tail -n "$lines" "$f"; fi
  done
}

until_true() {
  local end=$((${EPOCHREALTIME//[.,]/} + $1 * 1000000))
  shift
  while ((${EPOCHREALTIME//[.,]/} < end)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

start_server() {
  local err=""
  if [ "$1" = --err ]; then
    err=$2
    shift 2
  fi
  local prefix=$1
  shift
  [ -n "$err" ] || err=$prefix.err
  rm -f "$prefix.in" "$prefix.out"
  mkfifo "$prefix.in"
  "$@" <"$prefix.in" >"$prefix.out" 2>"$err" &
  server_pid=$!
  pids+=("$server_pid")
  local in
  exec {in}>"$prefix.in"
  fds+=("$in")
  server_port=""
  until_true 60 _lib_server_said_ready "$prefix.out" "$server_pid" && [ -n "$server_port" ]
}

# Whether the server writing <out> has said "ready <port>" (server_port is
# then set) or has ended.
_lib_server_said_ready() {
  server_port=$(awk '/^ready / {print $2; exit}' "$1" 2>/dev/null)
  [ -n "$server_port" ] || ! kill -0 "$2" 2>/dev/null
}

end_started() {
  local fd p
  for fd in "${fds[@]}"; do exec {fd}>&- || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  fds=()
  pids=()
}
