#!/usr/bin/env bash
# Starts nginx with its WebDAV modules (dav and dav_ext) on loopback, the third real WebDAV server of the
# backend's tests: one data folder served at /basic/ (Basic authentication; nginx has no Digest). Its own
# manners: PROPFIND with Depth infinity is refused (403), COPY and MOVE answer 204 also for a new name, and a
# folder's name must end in "/" for MKCOL, DELETE, COPY and MOVE. Config, data, temporary files and logs live
# under $ORVO_TEST_TMP/nginx_dav. Appends the variables the tests read to $ORVO_TEST_TMP/servers.env.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
PORT=${ORVO_DAV_NGINX_PORT:-18394}
NAME=nginx_dav
. "$(dirname "$0")/dav_lib.sh"
S=$(server_dir nginx_dav)
mkdir -p "$S/data" "$S/logs" "$S/tmp"
MODULE=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
[ -x /usr/sbin/nginx ] && [ -f "$MODULE" ] || die "nginx or its dav_ext module is missing (packages.txt)"

dav_port_free

dav_accounts

RUNAS=""
if [ "$(id -u)" = 0 ]; then
  RUNAS="user www-data www-data;"
  chown -R www-data: "$S/data" "$S/tmp"
fi
cat > "$S/nginx.conf" <<CONF
load_module $MODULE;
$RUNAS
worker_processes 2;
daemon on;
pid $S/nginx.pid;
error_log $S/logs/error.log warn;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  access_log $S/logs/access.log;
  client_body_temp_path $S/tmp/body;
  proxy_temp_path $S/tmp/proxy;
  fastcgi_temp_path $S/tmp/fastcgi;
  uwsgi_temp_path $S/tmp/uwsgi;
  scgi_temp_path $S/tmp/scgi;
  client_max_body_size 0;
  dav_ext_lock_zone zone=davlock:1m;
  server {
    listen 127.0.0.1:$PORT;
    server_name localhost;
    location /basic/ {
      alias $S/data/;
      auth_basic "$REALM";
      auth_basic_user_file $S/htpasswd;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;
      dav_ext_lock zone=davlock;
      dav_access user:rw group:rw all:r;
    }
  }
}
CONF
/usr/sbin/nginx -p "$S" -c "$S/nginx.conf" -e "$S/logs/error.log" || die "nginx failed, see $S/logs/error.log"
dav_wait "$S/nginx.pid"

# The account is the one every WebDAV server of the tests shares.
env_add ORVO_DAV_NGINX_URL="http://127.0.0.1:$PORT" ORVO_DAV_NGINX_DATA="$S/data" ORVO_DAV_USER="$USER_" \
  ORVO_DAV_PASS="$PASS_"
echo "nginx_dav: http://127.0.0.1:$PORT/basic/, data $S/data"
