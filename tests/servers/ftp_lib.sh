# Shared steps of the FTP servers' start scripts (sourced, not run): the test CA's server pair, the
# passive port range and waits. The callers set NAME (for messages) and S (the server's folder).
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

die() { echo "$NAME.start.sh: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "the FTP test servers need root (they change to their users and chroot)"

# The test CA and its server pair under $ORVO_TEST_TMP/tls (made as apache.start.sh makes them when no
# other script has yet). Sets T.
ftp_tls_pair() {
  T="$ORVO_TEST_TMP/tls"
  mkdir -p "$T"
  [ -f "$T/server.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=orvo test CA" \
    -keyout "$T/ca.key" -out "$T/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$T/server.key" -out "$T/server.csr" \
    >/dev/null 2>&1
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" > "$T/ftp-san.ext"
  openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 30 \
    -extfile "$T/ftp-san.ext" -out "$T/server.pem" >/dev/null 2>&1
  chmod 644 "$T/server.key" "$T/server.pem" "$T/ca.pem"
}

# unpacked_root <package>: a folder holding the files of the Debian package, taken from the package file
# (apt-get download, dpkg-deb -x) into a cache folder once: for servers whose packages conflict with
# proftpd's. Prints the folder.
unpacked_root() {
  local cache="${ORVO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo}/$1"
  if [ ! -e "$cache/root/.unpacked" ]; then
    mkdir -p "$cache"
    (cd "$cache" && rm -f "$1"_*.deb && apt-get download "$1" >/dev/null 2>&1) ||
      die "apt-get download $1 failed (run apt-get update?)"
    dpkg-deb -x "$cache/$1"_*.deb "$cache/root" || die "cannot unpack $(ls "$cache/$1"_*.deb)"
    touch "$cache/root/.unpacked"
  fi
  echo "$cache/root"
}

# block_listens <first> <last>: whether anything listens on a loopback TCP port of the block (one look with
# ss where it exists: a probe per port takes seconds on a loaded machine).
block_listens() {
  local k
  if command -v ss >/dev/null; then
    [ -n "$(ss -Htln "sport >= :$1 and sport <= :$2")" ]
    return
  fi
  for k in $(seq "$1" "$2"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$k") 2>/dev/null && return 0
  done
  return 1
}

# passive_range: sets PMIN and PMAX to a block of 200 loopback ports (below the system's ephemeral ports)
# that no other test run holds. A busy server needs many: each transfer takes one, which then lingers in
# TIME_WAIT. Nothing listens on a passive range until a transfer asks for one of its ports, so a probe alone
# cannot tell that another run's server uses it: a block is held by the file $PASSIVE_HOLDS/<first port>,
# which names the holder's server folder and pid file, and passive_release (the stop scripts) lets it go. A
# hold whose server folder is gone, or whose server is no longer running, is stale and taken over. The
# holds are looked at and taken under a lock; each run starts at a block of its own (from its scratch
# folder's name). Needs S (the server's folder) and PIDFILE (where the server writes its pid).
PASSIVE_HOLDS=/tmp/orvo-ftp-passive
passive_range() {
  local first=30000 size=200 blocks=13 start i p k hold owner pidfile
  mkdir -p "$PASSIVE_HOLDS"
  exec 9>"$PASSIVE_HOLDS/lock"
  flock -w 30 9 || die "$PASSIVE_HOLDS/lock stays locked"
  start=$(($(printf '%s' "$ORVO_TEST_TMP" | cksum | cut -d' ' -f1) % blocks))
  for i in $(seq 0 $((blocks - 1))); do
    p=$((first + (start + i) % blocks * size))
    hold="$PASSIVE_HOLDS/$p"
    if { read -r owner && read -r pidfile; } 2>/dev/null < "$hold" && [ -d "$owner" ] &&
      ! { [ -s "$pidfile" ] && ! kill -0 "$(cat "$pidfile")" 2>/dev/null; }; then
      continue
    fi
    block_listens "$p" $((p + size - 1)) && continue
    printf '%s\n%s\n' "$S" "$PIDFILE" > "$hold"
    echo "$p" > "$S/passive-hold"
    exec 9>&-
    PMIN=$p PMAX=$((p + size - 1))
    return 0
  done
  exec 9>&-
  die "no block of $size passive ports in $first-$((first + blocks * size - 1)) is free (holds in $PASSIVE_HOLDS)"
}

# passive_release <server folder>: lets go the block of passive ports that server's start held.
passive_release() {
  local p owner=""
  p=$(cat "$1/passive-hold" 2>/dev/null) || return 0
  (
    flock -w 30 9
    read -r owner 2>/dev/null < "$PASSIVE_HOLDS/$p" || true
    [ "$owner" != "$1" ] || rm -f "$PASSIVE_HOLDS/$p"
  ) 9>"$PASSIVE_HOLDS/lock"
  rm -f "$1/passive-hold"
  return 0
}

# ftp_stop <pid file>: the stop scripts' step: ends the server by its pid file and lets go its passive ports.
ftp_stop() {
  server_stop "$1"
  passive_release "$S"
}

# ftp_wait <port> <log file>: waits until the server answers on the port.
ftp_wait() {
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  die "the server did not listen on $1: $(tail -5 "$2" 2>/dev/null)"
}
