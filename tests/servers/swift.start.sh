#!/usr/bin/env bash
# Starts a single-node OpenStack Swift (Debian's swift packages) on loopback for the object-store backends:
# proxy (tempauth v1 sign-in, the s3api middleware so AWS signatures v2 and v4 are checked for real, object
# versioning, server-side copy), account, container and object servers, the container and object updaters
# and the memcached that tempauth keeps its tokens in. Rings are built here (one device, one replica) and the data
# lives in a plain folder with user xattrs. Listing limits are low (100 names per Swift page, 50 keys per S3
# page) so that paging shows with a few hundred objects; the S3 multipart minimum part is 1 MiB.
#
# Everything lives under $ORVO_TEST_TMP/swift; the processes run in their own sessions (Swift's daemons
# signal their whole process group on shutdown) and swift.stop.sh ends them by their pid files. Appends the
# variables the tests read to $ORVO_TEST_TMP/servers.env. Fails with a message when a package is missing or
# the file system refuses user xattrs.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
. "$(dirname "$0")/lib.sh"
die() { echo "swift.start.sh: $*" >&2; exit 1; }

PPORT=$(free_port "${ORVO_SWIFT_PORT:-18480}")
OPORT=$(free_port $((PPORT + 1)))
CPORT=$(free_port $((OPORT + 1)))
APORT=$(free_port $((CPORT + 1)))
MPORT=$(free_port $((APORT + 1)))
LIMIT=${ORVO_SWIFT_LISTING_LIMIT:-100}
S3LIMIT=${ORVO_SWIFT_S3_LISTING_LIMIT:-50}
S3MINSEG=${ORVO_SWIFT_S3_MIN_SEGMENT:-1048576}
ACCT=test USER_=tester KEY_=testing
# s3api asks the container for max-keys + 1 names; above the container's own limit the proxy answers 412.
[ "$S3LIMIT" -lt "$LIMIT" ] || die "the S3 listing limit must be below the Swift listing limit"

# Debian's interpreter: a python3 earlier on PATH (pyenv, venv) has no swift modules.
PY=/usr/bin/python3
for b in swift-proxy-server swift-account-server swift-container-server swift-object-server memcached $PY; do
  command -v "$b" >/dev/null || die "$b missing: install the packages of tests/servers/packages.txt"
done
$PY -c 'import swift.common.middleware.s3api, swift.common.middleware.versioned_writes' 2>/dev/null ||
  die "swift's python modules (s3api, versioned_writes) are missing: install swift-proxy"

S="$ORVO_TEST_TMP/swift"
mkdir -p "$S/etc" "$S/data/d1" "$S/cache" "$S/log"
chmod 755 "$ORVO_TEST_TMP" "$S" "$S/etc" "$S/log"

# Object metadata lives in user.swift.metadata* xattrs, cut in 254-byte pieces.
$PY - "$S/data/d1" <<'EOF' || die "$S/data does not take user xattrs (Swift's object server needs them)"
import os, sys
p = os.path.join(sys.argv[1], '.xattr-probe')
open(p, 'w').close()
try:
    os.setxattr(p, 'user.swift.probe', b'x' * 254)
    assert os.getxattr(p, 'user.swift.probe') == b'x' * 254
finally:
    os.unlink(p)
EOF

if [ "$(id -u)" = 0 ] && id swift >/dev/null 2>&1; then RUNUSER=swift; else RUNUSER=$(id -un); fi
chown -R "$RUNUSER:" "$S/data" "$S/cache" "$S/log"

# The servers read swift.conf only from /etc/swift; the launcher below points them at this copy.
cat > "$S/etc/swift.conf" <<EOF
[swift-hash]
swift_hash_path_suffix = orvo-suffix
swift_hash_path_prefix = orvo-prefix

[storage-policy:0]
name = Policy-0
default = yes

[swift-constraints]
container_listing_limit = $LIMIT
account_listing_limit = $LIMIT
EOF

# Launcher: our swift.conf, a log file instead of syslog, privileges dropped here (with workers = 0 Swift
# never drops them itself), then what /usr/bin/swift-<x>-server does.
cat > "$S/etc/launch.py" <<'EOF'
import logging, logging.handlers, os, sys, time
from swift.common import utils
server, conf_file, log_file, user = sys.argv[1:5]
del sys.argv[1:5]
utils.SWIFT_CONF_FILE = os.path.join(os.path.dirname(os.path.abspath(conf_file)), 'swift.conf')
utils.HASH_PATH_SUFFIX = utils.HASH_PATH_PREFIX = b''
utils.validate_hash_conf()
from swift.common import constraints, storage_policy  # noqa: E402
constraints.reload_constraints()
storage_policy.reload_storage_policies()
class FileLog(logging.handlers.WatchedFileHandler):
    def format(self, record):
        return '%s.%03dZ %s' % (time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(record.created)),
                                record.msecs, super().format(record))
utils.ThreadSafeSysLogHandler = lambda *a, **kw: FileLog(log_file)
# Nothing here outlives a crash of the machine: no syncs to the disk, neither of objects nor of the
# databases, whose waits (and the object server's thread hand-offs for them) slowed every write.
os.fsync = os.fdatasync = lambda fd: None
from swift.common import db  # noqa: E402
_connect = db.get_db_connection
def get_db_connection(*args, **kwargs):
    conn = _connect(*args, **kwargs)
    conn.execute('PRAGMA synchronous = OFF')
    return conn
db.get_db_connection = get_db_connection
if os.geteuid() == 0 and user != 'root':
    utils.drop_privileges(user)
if server in ('container-updater', 'object-updater'):
    from swift.common.daemon import run_daemon
    if server == 'container-updater':
        from swift.container.updater import ContainerUpdater as Stock
    else:
        from swift.obj.updater import ObjectUpdater as Stock
    class Updater(Stock):
        # The stock loop forks a child for every pass, and the child's exit (the interpreter tearing down
        # its copy of the heap) takes seconds of CPU however little the pass met: a tenth of a core all
        # along at one pass in 30 s. The same pass run in this process takes milliseconds.
        def run_forever(self, *args, **kwargs):
            while True:
                self.run_once()
                time.sleep(self.interval)
    run_daemon(Updater, conf_file, section_name=server, once=False)
else:
    from swift.common.wsgi import run_wsgi
    sys.exit(run_wsgi(conf_file, server))
EOF

# Rings: part power 8, one replica, one device (built in one python run; the CLI takes nine).
rm -f "$S/etc/"*.builder "$S/etc/"*.ring.gz
$PY - "$S/etc" "$APORT" "$CPORT" "$OPORT" <<'EOF' || die "building the rings failed"
import os, sys
from swift.common.ring import RingBuilder
etc, ports = sys.argv[1], sys.argv[2:]
for name, port in zip(('account', 'container', 'object'), ports):
    b = RingBuilder(8, 1, 1)
    b.add_dev({'id': 0, 'region': 1, 'zone': 1, 'ip': '127.0.0.1', 'port': int(port), 'device': 'd1',
               'weight': 100})
    b.rebalance()
    b.save(os.path.join(etc, name + '.builder'))
    b.get_ring().save(os.path.join(etc, name + '.ring.gz'))
EOF

common() { # the [DEFAULT] section of a storage server: common PORT NAME
  cat <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $1
workers = 0
user = $RUNUSER
swift_dir = $S/etc
devices = $S/data
mount_check = false
log_name = $2
log_level = WARNING
recon_cache_path = $S/cache
EOF
}
{ common "$APORT" account-server; cat <<EOF

[pipeline:main]
pipeline = account-server

[app:account-server]
use = egg:swift#account
EOF
} > "$S/etc/account-server.conf"
{ common "$CPORT" container-server; cat <<EOF

[pipeline:main]
pipeline = container-server

[app:container-server]
use = egg:swift#container
allow_versions = true

[container-updater]
# Nothing here reads the account's counts. A pass walks every container the tests made (a deleted one's
# database stays for a week) at up to 50 a second by default: with the thousands a run makes, the passes ran
# back to back and took half a core all along. A few a second keep the counts coming at a tiny cost.
interval = 30
containers_per_second = 2
concurrency = 1
log_name = container-updater
EOF
} > "$S/etc/container-server.conf"
{ common "$OPORT" object-server; cat <<EOF

[pipeline:main]
pipeline = object-server

[app:object-server]
use = egg:swift#object
# An object's PUT or DELETE answers only once its container's listing has it: by default the server waits 1 s
# for that and then answers anyway, and leaves an update that takes longer to the object updater. On a loaded
# machine a listing right after a write then misses it.
container_update_timeout = 60
node_timeout = 60
conn_timeout = 5

[object-updater]
# An update the container server still refused (a busy database) waits in the object server's queue: it is
# sent again within a second or two, so that the listing catches up.
interval = 1
concurrency = 1
log_name = object-updater
EOF
} > "$S/etc/object-server.conf"

cat > "$S/etc/proxy-server.conf" <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $PPORT
workers = 0
user = $RUNUSER
swift_dir = $S/etc
log_name = proxy-server
# Not a line per request: no test reads the access log, and on a two-core machine writing it costs.
log_level = WARNING

[pipeline:main]
pipeline = catch_errors gatekeeper proxy-logging cache listing_formats s3api tempauth copy slo dlo versioned_writes symlink proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
# A loaded machine is not a failed node: no storage server is skipped for a slow connect.
conn_timeout = 5
account_autocreate = true
allow_account_management = true

[filter:tempauth]
use = egg:swift#tempauth
reseller_prefix = AUTH
token_life = 86400
user_${ACCT}_${USER_} = $KEY_ .admin

[filter:s3api]
use = egg:swift#s3api
location = us-east-1
dns_compliant_bucket_names = true
max_bucket_listing = $S3LIMIT
max_parts_listing = $S3LIMIT
min_segment_size = $S3MINSEG
allow_multipart_uploads = true
s3_acl = false
allowable_clock_skew = 900

[filter:versioned_writes]
use = egg:swift#versioned_writes
allow_versioned_writes = true
allow_object_versioning = true

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$MPORT

[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
[filter:symlink]
use = egg:swift#symlink
EOF
chmod 644 "$S/etc/"*

# memcached: tempauth issues no v1 token without it. UDP off, loopback only.
MUSER=()
[ "$(id -u)" = 0 ] && MUSER=(-u "$(id memcache >/dev/null 2>&1 && echo memcache || echo nobody)")
setsid memcached -l 127.0.0.1 -p "$MPORT" -U 0 -m 64 "${MUSER[@]}" >>"$S/log/memcached.log" 2>&1 </dev/null &
echo $! >"$S/memcached.pid"

# Own session each: not a group leader after '&', so setsid execs in place and $! is the server's pid.
start_server() { # start_server TYPE CONF NAME
  setsid $PY "$S/etc/launch.py" "$1" "$S/etc/$2" "$S/log/$3.log" "$RUNUSER" >>"$S/log/$3.stderr" 2>&1 </dev/null &
  echo $! >"$S/$3.pid"
}
start_server account-server account-server.conf account
start_server container-server container-server.conf container
start_server object-server object-server.conf object
start_server proxy-server proxy-server.conf proxy
start_server container-updater container-server.conf container-updater
start_server object-updater object-server.conf object-updater

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$MPORT" "$APORT" "$CPORT" "$OPORT" "$PPORT"; do
  for _ in $(seq 300); do
    listening "$p" && break
    for f in "$S"/*.pid; do kill -0 "$(cat "$f")" 2>/dev/null || break 3; done
    sleep 0.1
  done
  listening "$p" || { tail -n 20 "$S"/log/*.stderr >&2; die "nothing listens on $p, logs in $S/log"; }
done
# End to end: a token, then the account answers (proxy -> account server).
H=$(curl -sS -m 10 -D - -o /dev/null -H "X-Auth-User: $ACCT:$USER_" -H "X-Auth-Key: $KEY_" \
  "http://127.0.0.1:$PPORT/auth/v1.0") || die "the v1 sign-in failed, logs in $S/log"
TOKEN=$(printf '%s' "$H" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-auth-token"{print $2}')
SURL=$(printf '%s' "$H" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-storage-url"{print $2}')
[ -n "$TOKEN" ] && [ -n "$SURL" ] || die "no token from tempauth: $H"
code=000
for _ in $(seq 100); do
  code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' -I -H "X-Auth-Token: $TOKEN" "$SURL") || true
  case $code in 2??) break ;; esac
  sleep 0.1
done
case $code in 2??) ;; *) die "HEAD of the account answered $code, logs in $S/log" ;; esac

cat >>"$ORVO_TEST_TMP/servers.env" <<ENV
ORVO_SWIFT_AUTH_URL=http://127.0.0.1:$PPORT/auth/v1.0
ORVO_SWIFT_USER=$ACCT:$USER_
ORVO_SWIFT_KEY=$KEY_
ORVO_SWIFT_STORAGE_URL=$SURL
ORVO_SWIFT_LISTING_LIMIT=$LIMIT
ORVO_S3_ENDPOINT=http://127.0.0.1:$PPORT
ORVO_S3_ACCESS_KEY=$ACCT:$USER_
ORVO_S3_SECRET_KEY=$KEY_
ORVO_S3_LISTING_LIMIT=$S3LIMIT
ORVO_S3_MIN_PART=$S3MINSEG
ENV
echo "swift: http://127.0.0.1:$PPORT (v1 sign-in /auth/v1.0, S3 at /), data $S/data"
