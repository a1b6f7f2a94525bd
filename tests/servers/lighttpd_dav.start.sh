#!/usr/bin/env bash
# Starts lighttpd with mod_webdav on loopback, the second real WebDAV server of the backend's tests: one
# data folder served at /basic/ (Basic authentication) and /digest/ (Digest authentication), properties and
# locks in its own SQLite file. Config, data and logs live under $ORVO_TEST_TMP/lighttpd_dav. Appends the
# variables the tests read to $ORVO_TEST_TMP/servers.env.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
PORT=${ORVO_DAV_LIGHTTPD_PORT:-18392}
NAME=lighttpd_dav
. "$(dirname "$0")/dav_lib.sh"
S=$(server_dir lighttpd_dav)
mkdir -p "$S/data" "$S/logs" "$S/db" "$S/upload"

dav_port_free

dav_accounts

RUNAS=""
if [ "$(id -u)" = 0 ]; then
  RUNAS='server.username = "www-data"
server.groupname = "www-data"'
  chown -R www-data: "$S/data" "$S/db" "$S/logs" "$S/upload"
fi
cat > "$S/lighttpd.conf" <<CONF
server.modules = ( "mod_auth", "mod_authn_file", "mod_alias", "mod_webdav", "mod_accesslog" )
server.document-root = "$S/data"
server.bind = "127.0.0.1"
server.port = $PORT
server.pid-file = "$S/lighttpd.pid"
server.errorlog = "$S/logs/error.log"
server.upload-dirs = ( "$S/upload" )
server.max-request-size = 0
accesslog.filename = "$S/logs/access.log"
$RUNAS
webdav.sqlite-db-name = "$S/db/webdav.db"
alias.url = ( "/basic/" => "$S/data/", "/digest/" => "$S/data/" )
\$HTTP["url"] =~ "^/(basic|digest)/" {
  webdav.activate = "enable"
  webdav.is-readonly = "disable"
}
auth.backend.htpasswd.userfile = "$S/htpasswd"
auth.backend.htdigest.userfile = "$S/htdigest"
\$HTTP["url"] =~ "^/basic/" {
  auth.backend = "htpasswd"
  auth.require = ( "" => ( "method" => "basic", "realm" => "$REALM", "require" => "valid-user" ) )
}
\$HTTP["url"] =~ "^/digest/" {
  auth.backend = "htdigest"
  auth.require = ( "" => ( "method" => "digest", "realm" => "$REALM", "require" => "valid-user" ) )
}
CONF
/usr/sbin/lighttpd -tt -f "$S/lighttpd.conf" >/dev/null || die "lighttpd config test failed"
/usr/sbin/lighttpd -f "$S/lighttpd.conf" || die "lighttpd failed to start, see $S/logs/error.log"
dav_wait "$S/lighttpd.pid"

env_add ORVO_DAV_LIGHTTPD_URL="http://127.0.0.1:$PORT" ORVO_DAV_LIGHTTPD_DATA="$S/data"
echo "lighttpd_dav: http://127.0.0.1:$PORT/basic/ and /digest/, data $S/data"
