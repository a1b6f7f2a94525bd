#!/usr/bin/env bash
# Starts Pure-FTPd on loopback, the third real FTP server of the FTP backend's tests: MLSD listings in its
# own style (dot files show there, not in LIST) and explicit TLS (AUTH TLS, optional) from the test CA's
# server pair. One virtual account ("orvopure", in its own password database under this run's folder)
# mapped to a local user of the same name (made once, no shell), chrooted to this run's data folder.
# Debian's pure-ftpd package conflicts with proftpd's, so its binaries are taken from the package file
# (ftp_lib.sh's unpacked_root). Config, data and logs live under $ORVO_TEST_TMP/pureftpd. Appends the
# variables the tests read to $ORVO_TEST_TMP/servers.env.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
NAME=pureftpd
. "$(dirname "$0")/ftp_lib.sh"
S="$ORVO_TEST_TMP/pureftpd"
mkdir -p "$S/data" "$S/logs"
chmod 755 "$ORVO_TEST_TMP" "$S"

BIN=$(command -v pure-ftpd || true)
[ -n "$BIN" ] || BIN="$(unpacked_root pure-ftpd)/usr/sbin/pure-ftpd"
PW=$(dirname "$(dirname "$BIN")")/bin/pure-pw  # beside it: /usr/sbin/pure-ftpd, /usr/bin/pure-pw
[ -x "$BIN" ] && [ -x "$PW" ] || die "no pure-ftpd binaries"

PORT=$(free_port "${ORVO_PUREFTPD_PORT:-18041}")
PIDFILE="$S/pure-ftpd.pid"
passive_range
ftp_tls_pair
# The server reads its certificate and key from one file.
cat "$T/server.key" "$T/server.pem" > "$S/tls.pem"
chmod 600 "$S/tls.pem"
USER_=orvopure PASS_='orvo-pure:pass'
if ! id "$USER_" >/dev/null 2>&1; then
  useradd -M -d / -s /usr/sbin/nologin "$USER_" 2>/dev/null || id "$USER_" >/dev/null 2>&1 ||
    die "cannot add the account $USER_"
fi
chown "$USER_:" "$S/data"
rm -f "$S/passwd" "$S/passwd.pdb"
# The account line as pure-pw writes it, with a SHA-512 crypt hash: pure-pw's own Argon2 hash costs seconds
# of CPU at every login. "/./" ends the folder the account is chrooted to.
printf '%s:%s:%s:%s::%s/./::::::::::::\n' "$USER_" "$(openssl passwd -6 "$PASS_")" "$(id -u "$USER_")" \
  "$(id -g "$USER_")" "$S/data" > "$S/passwd"
"$PW" mkdb "$S/passwd.pdb" -f "$S/passwd"

# -l puredb: the virtual account only (chrooted to its home); -Y 1: TLS on request; -H: no name look-ups;
# -E: no anonymous logins; -O: the transfer log in the run's folder.
setsid "$BIN" -S "127.0.0.1,$PORT" -l "puredb:$S/passwd.pdb" -E -H -4 -Y 1 -2 "$S/tls.pem" \
  -p "$PMIN:$PMAX" -P 127.0.0.1 -c 60 -C 60 -U 022:022 -O "clf:$S/logs/xfer.log" \
  > "$S/logs/stdout.log" 2>&1 < /dev/null &
echo $! > "$PIDFILE"
ftp_wait "$PORT" "$S/logs/stdout.log"

env_add ORVO_PUREFTPD_PORT="$PORT" ORVO_PUREFTPD_USER="$USER_" ORVO_PUREFTPD_PASS="$PASS_" \
  ORVO_PUREFTPD_DATA="$S/data" ORVO_PUREFTPD_CA="$T/ca.pem"
echo "pureftpd: 127.0.0.1:$PORT (TLS optional), passive $PMIN-$PMAX, data $S/data"
