# Shared part of the end-to-end scripts that run on any of three loopback servers (stress.sh, crash.sh): a
# remote folder of the test's own on the WebDAV Apache, the OpenSSH server or Swift's S3 API, the drive entry
# that mounts it, and what the server holds, read from the server's own folder on disk (through Swift's API
# for "s3"). Sourced after `set -euo pipefail` with KIND (webdav, sftp or s3), REMOTE (the folder's name) and
# a function fail; exits 77 (skipped) when the running servers' variables (servers.env) lack the server.
#
# Sets: SERVER (the server's folder on disk; "" for s3, whose container is read through the API), ENTRY (the
# drive entry's fields for the drives file), and the functions below; start and stop run the daemon on the
# drive "e2e" of the drives file in $T/conf (T, M and ORVO set by the caller), its data in DATA ($T/home
# unless set), PID the running daemon. The caller's EXIT trap ends in drive_cleanup; install_drive writes the
# drives file and installs the file-system driver.

# Stops a daemon still running, drops the mount and the remote folder, and removes the scratch folder (kept
# with ORVO_E2E_KEEP=1).
drive_cleanup() {
  set +e
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -TERM "$PID"; sleep 1; kill -KILL "$PID" 2>/dev/null; fi
  fusermount3 -u -z "$M" 2>/dev/null
  declare -F remove_remote_folder >/dev/null && remove_remote_folder
  [ -n "${ORVO_E2E_KEEP:-}" ] && { echo "kept $T" >&2; return; }
  rm -rf "$T"
}

SERVER=""
case $KIND in
  webdav)
    [ -n "${ORVO_DAV_APACHE_URL:-}" ] || { echo "no loopback Apache: skipped"; exit 77; }
    curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -X MKCOL "$ORVO_DAV_APACHE_URL/basic/$REMOTE/" >/dev/null ||
      fail "cannot make the remote folder"
    SERVER=$ORVO_DAV_APACHE_DATA/$REMOTE
    ENTRY="\"type\":\"webdav\",\"server\":\"$ORVO_DAV_APACHE_URL/basic/\",\"username\":\"$ORVO_DAV_USER\",
      \"password\":\"$ORVO_DAV_PASS\",\"remotePath\":\"/$REMOTE\""
    ;;
  sftp)
    [ -n "${ORVO_SFTP_PORT:-}" ] || { echo "no loopback sshd: skipped"; exit 77; }
    SERVER=$ORVO_SFTP_HOME/$REMOTE
    mkdir "$SERVER"
    chown "$ORVO_SFTP_USER:" "$SERVER"
    ENTRY="\"type\":\"sftp\",\"server\":\"$ORVO_SFTP_HOST\",\"port\":\"$ORVO_SFTP_PORT\",
      \"username\":\"$ORVO_SFTP_USER\",\"password\":\"$ORVO_SFTP_PASS\",\"remotePath\":\"$REMOTE\",
      \"authMethods\":\"password\",\"hostKeyFingerprint\":\"$ORVO_SFTP_HOSTKEY\""
    ;;
  s3)
    [ -n "${ORVO_SWIFT_AUTH_URL:-}" ] || { echo "no loopback Swift: skipped"; exit 77; }
    TOKEN=$(curl -sfS -D - -o /dev/null -H "X-Auth-User: $ORVO_SWIFT_USER" -H "X-Auth-Key: $ORVO_SWIFT_KEY" \
      "$ORVO_SWIFT_AUTH_URL" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-auth-token"{print $2}')
    [ -n "$TOKEN" ] || fail "no token from the server"
    SURL=$ORVO_SWIFT_STORAGE_URL/$REMOTE
    curl -sf -X PUT -H "X-Auth-Token: $TOKEN" "$SURL" >/dev/null || fail "cannot make the container"
    ENTRY="\"type\":\"s3\",\"server\":\"$ORVO_S3_ENDPOINT\",\"username\":\"$ORVO_S3_ACCESS_KEY\",
      \"password\":\"$ORVO_S3_SECRET_KEY\",\"remotePath\":\"/$REMOTE\""
    ;;
  *) fail "unknown kind $KIND" ;;
esac

manifest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r md5sum); }
folders() { (cd "$1" && find . -mindepth 1 -type d | sort); }
# What the server holds, in the form of manifest (and, but for s3, its folders after a blank line).
server_state() {
  if [ "$KIND" != s3 ]; then
    manifest "$SERVER"
    echo
    folders "$SERVER"
    return
  fi
  # One jq per page: its first line is the page's last name (where the next page starts, "" after the last
  # page), the others the page's files.
  local marker="" page lines
  while :; do
    page=$(curl -sf -H "X-Auth-Token: $TOKEN" -G "$SURL" --data-urlencode format=json \
      --data-urlencode "marker=$marker") || return 1
    lines=$(jq -r '(.[-1].name // ""), (.[] | select(.name | endswith("/") | not) | "\(.hash)  ./\(.name)")' \
      <<<"$page")
    marker=${lines%%$'\n'*}
    [ -n "$marker" ] || break
    [ "$lines" = "$marker" ] || printf '%s\n' "${lines#*$'\n'}"
  done | LC_ALL=C sort -k2
}
# What a local folder holds, in the form of server_state (an object store holds no folders of its own).
local_state() {
  if [ "$KIND" != s3 ]; then
    manifest "$1"
    echo
    folders "$1"
  else
    manifest "$1" | LC_ALL=C sort -k2
  fi
}
# Removes the remote folder (an object store's container stays: the test's objects are gone by then).
remove_remote_folder() { [ -n "$SERVER" ] && [ "$KIND" != s3 ] && rm -rf "$SERVER"; }

# The drives file with the one drive "e2e", and the file-system driver installed.
install_drive() {
  cat >"$T/conf/favorites.json" <<JSON
[{"name":"e2e","id":"e2e$$","mountpoint":"$M",$ENTRY}]
JSON
  chmod 600 "$T/conf/favorites.json"
  . "$HERE/install_driver.sh"
}

DATA=${DATA:-$T/home}
STARTS=0
start() {
  STARTS=$((STARTS + 1))
  echo "---- start $STARTS" >>"$T/orvo.err"
  # The daemon leaves its objects alive at exit by design: no leak report from a sanitizer build.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  HOME=$T/home XDG_DATA_HOME=$DATA ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount e2e >>"$T/orvo.out" 2>>"$T/orvo.err" &
  PID=$!
  # The daemon ends a start it cannot finish by its own bound (ORVO_START_MAX_MS, a minute): the wait here
  # is only a last resort, long enough for a loaded machine.
  for _ in $(seq 1800); do
    # A dead mount of a killed daemon is still a mount point, but cannot be read.
    mountpoint -q "$M" && ls "$M" >/dev/null 2>&1 && return 0
    kill -0 "$PID" 2>/dev/null || fail "the daemon ended before mounting"
    sleep 0.1
  done
  fail "no mount after 180 s"
}
stop() {
  local code=0
  kill -TERM "$PID"
  for _ in $(seq 1800); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$PID" 2>/dev/null && fail "the daemon did not end within 180 s"
  wait "$PID" || code=$?
  PID=""
  [ "$code" = 0 ] || fail "the daemon ended with $code"
}

# Waits until server_state prints the given state: as long as it keeps changing (a loaded machine slows the
# drive), and two minutes more once it stayed as it is. True when it came.
wait_for_server_state() {
  local now last="" quiet=0
  while [ "$quiet" -lt 600 ]; do
    now=$(server_state 2>/dev/null)
    [ "$now" = "$1" ] && return 0
    if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; last=$now; fi
    sleep 0.2
  done
  return 1
}
