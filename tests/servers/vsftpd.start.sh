#!/usr/bin/env bash
# Starts vsftpd on loopback for the FTP backend's tests: a server without MLSD (listings come from
# "LIST -a"), with explicit TLS (AUTH TLS, optional) from the test CA's server pair. One local account
# ("orvoftp", made once, no shell) whose login folder is this run's data folder (local_root, not "/", and
# not chrooted). Debian's vsftpd package conflicts with proftpd's, so its binary is taken from the package
# file (apt-get download, dpkg-deb -x) into a cache folder. Config, data and logs live under
# $ORVO_TEST_TMP/vsftpd. Appends the variables the tests read to $ORVO_TEST_TMP/servers.env.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
NAME=vsftpd
. "$(dirname "$0")/ftp_lib.sh"
S="$ORVO_TEST_TMP/vsftpd"
mkdir -p "$S/data" "$S/logs" "$S/empty"
chmod 755 "$ORVO_TEST_TMP" "$S"

BIN=$(command -v vsftpd || true)
[ -n "$BIN" ] || BIN="$(unpacked_root vsftpd)/usr/sbin/vsftpd"
[ -x "$BIN" ] || die "no vsftpd binary"

PORT=$(free_port "${ORVO_VSFTPD_PORT:-18021}")
PIDFILE="$S/vsftpd.pid"
passive_range
ftp_tls_pair
USER_=orvoftp PASS_='orvo-ftp:pass'
# Its home is "/" (vsftpd changes there before it moves to local_root), the same for every run.
if ! id "$USER_" >/dev/null 2>&1; then
  useradd -M -d / -s /usr/sbin/nologin "$USER_" 2>/dev/null || id "$USER_" >/dev/null 2>&1 ||
    die "cannot add the account $USER_"
fi
[ "$(getent passwd "$USER_" | cut -d: -f6)" = / ] || usermod -d / "$USER_"
echo "$USER_:$PASS_" | chpasswd
chown "$USER_:" "$S/data"
chown root: "$S/empty"

# vsftpd 3.0.3 with TLS 1.3 fails a good part of its TLS transfers ("426 Failure reading network stream"):
# the server is held to TLS 1.2 through its own OpenSSL configuration.
printf '%s\n' "openssl_conf = default_conf" "[default_conf]" "ssl_conf = ssl_sect" "[ssl_sect]" \
  "system_default = system_default_sect" "[system_default_sect]" "MaxProtocol = TLSv1.2" > "$S/openssl.cnf"

cat > "$S/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
background=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$S/empty
pam_service_name=orvo-test-vsftpd-none
nopriv_user=nobody
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$S/data
chroot_local_user=NO
pasv_enable=YES
pasv_min_port=$PMIN
pasv_max_port=$PMAX
pasv_address=127.0.0.1
port_enable=NO
dirmessage_enable=NO
use_localtime=NO
xferlog_enable=YES
xferlog_file=$S/logs/xfer.log
vsftpd_log_file=$S/logs/vsftpd.log
dual_log_enable=YES
log_ftp_protocol=YES
max_clients=60
max_per_ip=60
ssl_enable=YES
rsa_cert_file=$T/server.pem
rsa_private_key_file=$T/server.key
ssl_tlsv1=NO
ssl_sslv2=NO
ssl_sslv3=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
force_local_logins_ssl=NO
force_local_data_ssl=NO
CONF
OPENSSL_CONF="$S/openssl.cnf" setsid "$BIN" "$S/vsftpd.conf" > "$S/logs/stdout.log" 2>&1 < /dev/null &
echo $! > "$PIDFILE"
ftp_wait "$PORT" "$S/logs/stdout.log"

cat >> "$ORVO_TEST_TMP/servers.env" <<ENV
ORVO_VSFTPD_PORT=$PORT
ORVO_VSFTPD_USER=$USER_
ORVO_VSFTPD_PASS=$PASS_
ORVO_VSFTPD_DATA=$S/data
ENV
echo "vsftpd: 127.0.0.1:$PORT (TLS optional), passive $PMIN-$PMAX, data $S/data"
