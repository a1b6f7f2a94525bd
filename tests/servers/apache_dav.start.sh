#!/usr/bin/env bash
# Starts Apache httpd with mod_dav and mod_dav_fs on loopback for the WebDAV backend's tests and benchmarks:
# one data folder served at /basic/ (Basic authentication) and /digest/ (Digest authentication), at
# /flaky/ (Basic), where every tenth request is answered 503 without reaching the data, and at /small/ (Basic),
# which refuses request bodies over 1 MiB (413). Config,
# data, locks and logs live under $ORVO_TEST_TMP/apache_dav. Appends the variables the tests read to
# $ORVO_TEST_TMP/servers.env.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
PORT=${ORVO_DAV_APACHE_PORT:-18391}
NAME=apache_dav
. "$(dirname "$0")/dav_lib.sh"
S=$(server_dir apache_dav)
mkdir -p "$S/data" "$S/logs" "$S/lock"

dav_port_free

dav_accounts

# Counts the requests to /flaky/ and fails every tenth one (Apache asks it one line per request).
cat > "$S/flaky.sh" <<'SH'
#!/bin/sh
n=0
while read -r _; do
  n=$((n + 1))
  if [ $((n % 10)) = 0 ]; then echo fail; else echo ok; fi
done
SH
chmod 755 "$S/flaky.sh"

M=/usr/lib/apache2/modules
RUNAS=""
if [ "$(id -u)" = 0 ]; then
  RUNAS="User www-data
Group www-data"
  chown -R www-data: "$S/data" "$S/lock"
fi
cat > "$S/httpd.conf" <<CONF
ServerRoot "$S"
ServerName localhost
Listen 127.0.0.1:$PORT
PidFile "$S/apache.pid"
ErrorLog "$S/logs/error.log"
LogLevel warn
$RUNAS
LoadModule mpm_event_module $M/mod_mpm_event.so
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule authz_user_module $M/mod_authz_user.so
LoadModule authn_core_module $M/mod_authn_core.so
LoadModule authn_file_module $M/mod_authn_file.so
LoadModule auth_basic_module $M/mod_auth_basic.so
LoadModule auth_digest_module $M/mod_auth_digest.so
LoadModule alias_module $M/mod_alias.so
LoadModule mime_module $M/mod_mime.so
LoadModule dav_module $M/mod_dav.so
LoadModule dav_fs_module $M/mod_dav_fs.so
LoadModule rewrite_module $M/mod_rewrite.so
TypesConfig /etc/mime.types
CustomLog "$S/logs/access.log" "%h \"%r\" %>s %b"
DavLockDB "$S/lock/DavLock"
DocumentRoot "$S/data"
KeepAliveTimeout 30
MaxKeepAliveRequests 0
EnableSendfile On
ThreadsPerChild 64
MaxRequestWorkers 256
<Directory />
  AllowOverride None
  Require all denied
</Directory>
Alias /basic "$S/data"
Alias /digest "$S/data"
Alias /flaky "$S/data"
Alias /small "$S/data"
RewriteEngine On
RewriteMap flaky "prg:$S/flaky.sh"
RewriteCond %{REQUEST_URI} ^/flaky/
RewriteCond \${flaky:request} =fail
RewriteRule ^ - [R=503]
<Directory "$S/data">
  Dav On
  Options None
</Directory>
<Location /small>
  LimitRequestBody 1048576
</Location>
<LocationMatch "^/(basic|flaky|small)">
  AuthType Basic
  AuthName "$REALM"
  AuthBasicProvider file
  AuthUserFile "$S/htpasswd"
  Require valid-user
</LocationMatch>
<Location /digest>
  AuthType Digest
  AuthName "$REALM"
  AuthDigestDomain /digest/
  AuthDigestProvider file
  AuthUserFile "$S/htdigest"
  Require valid-user
</Location>
CONF
/usr/sbin/apache2 -f "$S/httpd.conf" -k start || die "apache2 failed to start, see $S/logs/error.log"
dav_wait "$S/apache.pid"

env_add ORVO_DAV_APACHE_URL="http://127.0.0.1:$PORT" ORVO_DAV_APACHE_DATA="$S/data" ORVO_DAV_USER="$USER_" \
  ORVO_DAV_PASS="$PASS_"
echo "apache_dav: http://127.0.0.1:$PORT/basic/ and /digest/, data $S/data"
