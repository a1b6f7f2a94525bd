# The small library every server script sources: a free port, the server's own folder, start, wait, stop by
# pid, and the env file the tests read. A start script goes:
#
#   NAME=vsftpd; . "$(dirname "$0")/lib.sh"
#   S=$(server_dir vsftpd); PORT=$(free_port 18200)
#   ... write the config under $S ...
#   server_start "$S/server.pid" /usr/sbin/vsftpd "$S/vsftpd.conf"   # a server that stays in the foreground
#   server_wait "$PORT" "$S/server.pid"
#   env_add ORVO_FTP_PORT="$PORT" ORVO_FTP_DATA="$S/data"
#
# and its stop script: NAME=vsftpd; . "$(dirname "$0")/lib.sh"; server_stop "$(server_dir vsftpd)/server.pid"
# Everything stays under $ORVO_TEST_TMP, on 127.0.0.1; nothing is left running by name, only by pid.
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"

die() { echo "${NAME:-server}: $*" >&2; exit 1; }

# free_port <preferred>: the preferred loopback port when nobody listens on it, else the next free one above
# it, so a server left running elsewhere never makes a test run fail.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}

# server_dir <name>: $ORVO_TEST_TMP/<name>, made (and the scratch folder readable by a server's own user).
server_dir() {
  mkdir -p "$ORVO_TEST_TMP/$1"
  chmod 755 "$ORVO_TEST_TMP"
  echo "$ORVO_TEST_TMP/$1"
}

# server_start <pidfile> <command...>: runs a server that stays in the foreground in the background, in a
# session of its own, output to <pidfile>.log, and writes its pid. (A server that forks itself away writes
# its own pid file: start it directly and only wait.)
server_start() {
  local pidfile=$1; shift
  setsid "$@" >"$pidfile.log" 2>&1 < /dev/null &
  echo $! > "$pidfile"
}

# server_wait <port> <pidfile> [tenths]: waits (10 s by default) until the port listens and the pid file
# names a live process; dies with the server's log otherwise.
server_wait() {
  local port=$1 pidfile=$2 tries=${3:-100}
  for _ in $(seq "$tries"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && [ -s "$pidfile" ]; then return 0; fi
    if [ -s "$pidfile" ] && ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ -f "$pidfile.log" ] && tail -n 20 "$pidfile.log" >&2
  die "the server did not listen on 127.0.0.1:$port"
}

# server_stop <pidfile>: TERM to the pid it names, KILL after 5 s, then the pid file goes. Quiet when there
# is nothing to stop.
server_stop() {
  local pidfile=$1 pid
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do server_running "$pid" || break; sleep 0.1; done
  server_running "$pid" && kill -KILL "$pid" 2>/dev/null
  rm -f "$pidfile"
  return 0
}

# server_running <pid>: whether the process still runs. One that has ended but waits to be reaped (a
# daemon's parent is the machine's init, which may take seconds to reap it) has stopped.
server_running() {
  local state
  state=$(sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# env_add KEY=VALUE...: appends the variables to $ORVO_TEST_TMP/servers.env, which scripts/test.sh exports
# to the tests (values are quoted for the shell).
env_add() {
  local kv
  for kv in "$@"; do printf '%s=%q\n' "${kv%%=*}" "${kv#*=}" >> "$ORVO_TEST_TMP/servers.env"; done
}
