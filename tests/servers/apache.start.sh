#!/usr/bin/env bash
# Starts Apache httpd on loopback for the HTTP transport tests and benchmarks: plain HTTP and HTTPS (a server
# certificate signed by a test CA made here with openssl), WebDAV (PUT with and without length, chunked
# uploads, locks), Basic and Digest areas, a redirect and fixed error statuses. Config, data and logs live
# under $ORVO_TEST_TMP/apache; the test CA and the server key pair under $ORVO_TEST_TMP/tls (the tests' fake
# servers use the same pair). Appends the variables the tests read to $ORVO_TEST_TMP/servers.env.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
NAME=apache
. "$(dirname "$0")/lib.sh"
HTTP_PORT=${ORVO_APACHE_HTTP_PORT:-$(free_port 18180)}
HTTPS_PORT=${ORVO_APACHE_HTTPS_PORT:-$(free_port 18543)}
USER_=orvo PASS_=orvo-pass REALM=orvo
S=$(server_dir apache)
T=$(server_dir tls)
mkdir -p "$S/data" "$S/logs" "$S/lock"
for p in "$HTTP_PORT" "$HTTPS_PORT"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then die "port $p is already in use"; fi
done

# The test CA and a server certificate for loopback and the fixed service hosts the tests route to loopback.
if [ ! -f "$T/server.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=orvo test CA" \
    -keyout "$T/ca.key" -out "$T/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$T/server.key" -out "$T/server.csr" \
    >/dev/null 2>&1
  cat > "$T/san.ext" <<SAN
subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:*.orvo.test,DNS:api.backblazeb2.com,DNS:api.hubic.com,DNS:identity.api.rackspacecloud.com,DNS:oauth2.googleapis.com,DNS:www.googleapis.com,DNS:*.s3.amazonaws.com,DNS:s3.amazonaws.com,DNS:kms.us-east-1.amazonaws.com,DNS:*.amazonaws.com,DNS:api.onedrive.com,DNS:login.live.com,DNS:login.microsoftonline.com,DNS:*.sharepoint.com,DNS:*.box.com,DNS:*.boxcloud.com,DNS:*.dropboxapi.com,DNS:api.amazon.com,DNS:quillstore.local
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
SAN
  openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 30 \
    -extfile "$T/san.ext" -out "$T/server.pem" >/dev/null 2>&1
  chmod 644 "$T/server.key" "$T/server.pem" "$T/ca.pem"
fi

htpasswd -bc "$S/htpasswd" "$USER_" "$PASS_" >/dev/null 2>&1
printf '%s:%s:%s\n' "$USER_" "$REALM" "$(printf '%s' "$USER_:$REALM:$PASS_" | md5sum | cut -d' ' -f1)" > "$S/htdigest"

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
Listen 127.0.0.1:$HTTP_PORT
Listen 127.0.0.1:$HTTPS_PORT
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
LoadModule dav_lock_module $M/mod_dav_lock.so
LoadModule rewrite_module $M/mod_rewrite.so
LoadModule headers_module $M/mod_headers.so
LoadModule socache_shmcb_module $M/mod_socache_shmcb.so
LoadModule ssl_module $M/mod_ssl.so
TypesConfig /etc/mime.types
CustomLog "$S/logs/access.log" "%h \"%r\" %>s %b"
DavLockDB "$S/lock/DavLock"
DocumentRoot "$S/data"
KeepAliveTimeout 30
MaxKeepAliveRequests 0
EnableSendfile On
<Directory />
  AllowOverride None
  Require all denied
</Directory>
Alias /dav "$S/data"
Alias /basic "$S/data"
Alias /digest "$S/data"
<Directory "$S/data">
  Dav On
  Options None
  Require all granted
</Directory>
<Location /basic>
  AuthType Basic
  AuthName "$REALM"
  AuthBasicProvider file
  AuthUserFile "$S/htpasswd"
  Require valid-user
</Location>
<Location /digest>
  AuthType Digest
  AuthName "$REALM"
  AuthDigestDomain /digest/
  AuthDigestProvider file
  AuthUserFile "$S/htdigest"
  Require valid-user
</Location>
RewriteEngine On
# /status/NNN answers NNN; a 429 carries Retry-After.
RewriteRule "^/status/429$" - [R=429,L]
RewriteRule "^/status/423$" - [R=423,L]
RewriteRule "^/status/500$" - [R=500,L]
RewriteRule "^/status/503$" - [R=503,L]
Header always set Retry-After "1" "expr=%{REQUEST_URI} =~ m#^/status/429#"
Redirect 302 /redirect/ /dav/
SSLSessionCache "shmcb:$S/ssl_scache(512000)"
<VirtualHost 127.0.0.1:$HTTPS_PORT>
  SSLEngine on
  SSLCertificateFile "$T/server.pem"
  SSLCertificateKeyFile "$T/server.key"
  RewriteEngine On
  RewriteOptions Inherit
</VirtualHost>
CONF
/usr/sbin/apache2 -f "$S/httpd.conf" -k start || die "apache2 failed to start, see $S/logs/error.log"
server_wait "$HTTPS_PORT" "$S/apache.pid"

env_add ORVO_APACHE_HTTP_PORT="$HTTP_PORT" ORVO_APACHE_HTTPS_PORT="$HTTPS_PORT" ORVO_APACHE_DATA="$S/data" \
  ORVO_APACHE_USER="$USER_" ORVO_APACHE_PASS="$PASS_" ORVO_TEST_CA="$T/ca.pem" ORVO_TEST_CERT="$T/server.pem" \
  ORVO_TEST_KEY="$T/server.key"
echo "apache: http 127.0.0.1:$HTTP_PORT, https 127.0.0.1:$HTTPS_PORT, data $S/data"
