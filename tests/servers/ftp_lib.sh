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

# passive_range <preferred first port>: sets PMIN and PMAX to 200 free loopback ports in a row (below the
# system's ephemeral ports). A busy server needs many: each transfer takes one, which then lingers in
# TIME_WAIT.
passive_range() {
  local p=$1 k
  while :; do
    for k in $(seq 0 199); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$((p + k))") 2>/dev/null; then p=$((p + k + 1)); continue 2; fi
    done
    break
  done
  PMIN=$p PMAX=$((p + 199))
}

# ftp_wait <port> <log file>: waits until the server answers on the port.
ftp_wait() {
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  die "the server did not listen on $1: $(tail -5 "$2" 2>/dev/null)"
}
