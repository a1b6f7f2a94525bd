#!/usr/bin/env bash
# Starts ProFTPD on loopback for the FTP backend's tests: MLSD listings, explicit TLS (AUTH TLS, optional)
# with the test CA's server pair on one port, and a second port without TLS at all (a server that refuses
# it). One virtual user from its own password file (no system account), chrooted to its data folder, so
# the login folder is "/". Config, data and logs live under $ORVO_TEST_TMP/proftpd. Appends the variables the
# tests read to $ORVO_TEST_TMP/servers.env.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
NAME=proftpd
. "$(dirname "$0")/ftp_lib.sh"
[ -x /usr/sbin/proftpd ] || die "proftpd is not installed (package proftpd-core, see packages.txt)"
S="$ORVO_TEST_TMP/proftpd"
mkdir -p "$S/data" "$S/logs" "$S/run"
chmod 755 "$ORVO_TEST_TMP" "$S"
PORT=$(free_port "${ORVO_PROFTPD_PORT:-18031}")
PLAIN_PORT=$(free_port $((PORT + 1)))
PIDFILE="$S/run/proftpd.pid"
passive_range
ftp_tls_pair
USER_=orvoftp PASS_='orvo-ftp:pass'
# The virtual user runs as nobody and owns its data.
UID_=$(id -u nobody) GID_=$(id -g nobody)
chown "$UID_:$GID_" "$S/data"
printf '%s:%s:%s:%s::%s:/bin/false\n' "$USER_" "$(openssl passwd -6 "$PASS_")" "$UID_" "$GID_" "$S/data" \
  > "$S/passwd"
chmod 600 "$S/passwd"
cat > "$S/proftpd.conf" <<CONF
ServerName "orvo test proftpd"
ServerType standalone
DefaultServer on
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
Port $PORT
User nobody
Group nogroup
Umask 022
MaxInstances 60
PidFile $S/run/proftpd.pid
ScoreboardFile $S/run/proftpd.scoreboard
DelayTable none
WtmpLog off
UseReverseDNS off
TimesGMT on
RequireValidShell off
AuthOrder mod_auth_file.c
AuthUserFile $S/passwd
AuthPAM off
SystemLog $S/logs/proftpd.log
TransferLog $S/logs/xfer.log
PassivePorts $PMIN $PMAX
AllowOverwrite on
AllowRetrieveRestart on
AllowStoreRestart on
DefaultRoot ~
ListOptions "-a"
<IfModule mod_tls.c>
  TLSEngine on
  TLSLog $S/logs/tls.log
  TLSProtocol TLSv1.2 TLSv1.3
  TLSRSACertificateFile $T/server.pem
  TLSRSACertificateKeyFile $T/server.key
  TLSVerifyClient off
  TLSRenegotiate none
  TLSRequired off
  TLSOptions NoSessionReuseRequired
</IfModule>
<VirtualHost 127.0.0.1>
  Port $PLAIN_PORT
  RequireValidShell off
  AuthOrder mod_auth_file.c
  AuthUserFile $S/passwd
  DefaultRoot ~
  PassivePorts $PMIN $PMAX
  AllowOverwrite on
  AllowRetrieveRestart on
  AllowStoreRestart on
</VirtualHost>
CONF
# mod_tls and the password-file module are loadable modules in Debian's build.
MODS=""
for m in mod_tls mod_auth_file; do
  [ -f "/usr/lib/proftpd/$m.so" ] && MODS="$MODS
LoadModule $m.c"
done
printf 'ModulePath /usr/lib/proftpd%s\n' "$MODS" | cat - "$S/proftpd.conf" > "$S/proftpd.conf.new"
mv "$S/proftpd.conf.new" "$S/proftpd.conf"
/usr/sbin/proftpd -t -c "$S/proftpd.conf" > "$S/logs/configtest.log" 2>&1 ||
  die "config test failed: $(tail -5 "$S/logs/configtest.log")"
/usr/sbin/proftpd -c "$S/proftpd.conf" > "$S/logs/stdout.log" 2>&1 || die "failed: $(tail "$S/logs/stdout.log")"
ftp_wait "$PORT" "$S/logs/proftpd.log"
ftp_wait "$PLAIN_PORT" "$S/logs/proftpd.log"

cat >> "$ORVO_TEST_TMP/servers.env" <<ENV
ORVO_PROFTPD_PORT=$PORT
ORVO_PROFTPD_PLAIN_PORT=$PLAIN_PORT
ORVO_PROFTPD_USER=$USER_
ORVO_PROFTPD_PASS=$PASS_
ORVO_PROFTPD_DATA=$S/data
ORVO_PROFTPD_CA=$ORVO_TEST_TMP/tls/ca.pem
ENV
echo "proftpd: 127.0.0.1:$PORT (TLS optional), 127.0.0.1:$PLAIN_PORT (no TLS), passive $PMIN-$PMAX, data $S/data"
