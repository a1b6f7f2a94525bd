#!/bin/bash
# Peer script of the side-by-side mount benchmark (a harness that calls PEER mount|umount|pid|mnt|serverdir):
# orvo mounting a drive on the harness's loopback servers, server data in $ANCH/data. ORVO_DRIVE_TYPE picks
# the drive: webdav (the default: Apache on 127.0.0.1:$DAV_PORT, no authentication) or sftp (OpenSSH on
# 127.0.0.1:$SSH_PORT, user $SSH_USER, the harness's client key), s3 or swift (an object store named by
# S3_ENDPOINT/S3_ACCESS_KEY/S3_SECRET_KEY or SWIFT_AUTH_URL/SWIFT_USER/SWIFT_KEY, bucket S3_BUCKET).
# Every mount starts with an empty cache and database (cold); an unmount first waits until the drive has
# sent every queued change (deletions and renames included), so that nothing queued is thrown away with the
# database and the next run measures the server as the last one left it.
#
#   ORVO=/path/to/orvo bench/mount_orvo_peer.sh mount|umount|pid|mnt|serverdir
set -u
ANCH=${ANCH:-/tmp/anch}
DAV_PORT=${DAV_PORT:-38080}
SSH_PORT=${SSH_PORT:-38022}
SSH_USER=${SSH_USER:-anchbench}
TYPE=${ORVO_DRIVE_TYPE:-webdav}
ORVO=${ORVO:-$(cd "$(dirname "$0")/.." && pwd)/build/orvo}
NAME=orvo; [ "$TYPE" = webdav ] || NAME=orvo-$TYPE
MNT=$ANCH/mnt/$NAME
STATE=$ANCH/run/$NAME
PIDF=$STATE/pid
mkdir -p "$ANCH/run" "$ANCH/logs" "$ANCH/mnt"
# The drive mounts through the file-system driver, installed once on a stand-in machine of the peer's own.
export ORVO_DRIVES_ROOT=$STATE/drives

do_mount() {
  rm -rf "$STATE/home"
  mkdir -p "$STATE/home" "$STATE/conf" "$MNT"
  chmod 700 "$STATE/conf"
  case "$TYPE" in
    webdav) cat > "$STATE/conf/favorites.json" <<JSON
[{"name":"bench","type":"webdav","server":"http://127.0.0.1:$DAV_PORT/","username":"bench","password":"bench",
  "id":"bench","mountpoint":"$MNT"}]
JSON
      ;;
    sftp)
      # A key of PEM format, which every libssh2 reads (the harness's own key is of OpenSSH's format).
      [ -f "$ANCH/ssh/orvokey" ] || ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f "$ANCH/ssh/orvokey"
      grep -qF "$(cut -d' ' -f2 "$ANCH/ssh/orvokey.pub")" "$ANCH/ssh/home/.ssh/authorized_keys" ||
        cat "$ANCH/ssh/orvokey.pub" >>"$ANCH/ssh/home/.ssh/authorized_keys"
      local hostkey
      hostkey=$(ssh-keygen -l -E sha256 -f "$ANCH/ssh/hostkey.pub" | awk '{print $2}')
      cat > "$STATE/conf/favorites.json" <<JSON
[{"name":"bench","type":"sftp","server":"127.0.0.1","port":"$SSH_PORT","username":"$SSH_USER",
  "authMethods":"publickey","hostKeyFingerprint":"$hostkey","keyFile":"$ANCH/ssh/orvokey","remotePath":"$ANCH/data",
  "id":"bench","mountpoint":"$MNT"}]
JSON
      ;;
    s3|swift)
      # An object store: S3_ENDPOINT (or SWIFT_AUTH_URL), its keys and the bucket (container) S3_BUCKET,
      # e.g. the loopback Swift of tests/servers/swift.start.sh with its S3 API.
      local server=${S3_ENDPOINT:-} user=${S3_ACCESS_KEY:-} pass=${S3_SECRET_KEY:-}
      [ "$TYPE" = swift ] && server=${SWIFT_AUTH_URL:-} user=${SWIFT_USER:-} pass=${SWIFT_KEY:-}
      cat > "$STATE/conf/favorites.json" <<JSON
[{"name":"bench","type":"$TYPE","server":"$server","username":"$user","password":"$pass",
  "id":"bench","remotePath":"/${S3_BUCKET:-bench}","mountpoint":"$MNT"}]
JSON
      ;;
    *) echo "unknown ORVO_DRIVE_TYPE $TYPE" >&2; return 1 ;;
  esac
  chmod 600 "$STATE/conf/favorites.json"
  HOME=$STATE/home XDG_DATA_HOME=$STATE/home ORVO_CONFIG_DIR=$STATE/conf \
    "$ORVO" orvo=true orvoinstall=true >>"$ANCH/logs/$NAME.out" 2>>"$ANCH/logs/$NAME.log"
  HOME=$STATE/home XDG_DATA_HOME=$STATE/home ORVO_CONFIG_DIR=$STATE/conf \
    "$ORVO" --mount bench >>"$ANCH/logs/$NAME.out" 2>>"$ANCH/logs/$NAME.log" &
  echo $! > "$PIDF"
  for _ in $(seq 300); do
    mountpoint -q "$MNT" && ls "$MNT" >/dev/null 2>&1 && return 0
    kill -0 "$(cat "$PIDF")" 2>/dev/null || break
    sleep 0.1
  done
  echo "mount of $MNT failed" >&2
  return 1
}

# Pending changes in the drive's database (rows with a change still to send); 0 when there is none.
pending() {
  local db
  db=$(find "$STATE/home" -name orvo_files.db 2>/dev/null | head -1)
  [ -n "$db" ] || { echo 0; return; }
  sqlite3 "file:$db?mode=ro" "select count(*) from FILES where dirty > 0 or operation <> ''" 2>/dev/null || echo 1
}

do_umount() {
  local pid
  pid=$(cat "$PIDF" 2>/dev/null)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    for _ in $(seq 1200); do [ "$(pending)" = 0 ] && break; sleep 0.5; done
    [ "$(pending)" = 0 ] || echo "the drive still had changes to send after 600 s" >&2
  fi
  mountpoint -q "$MNT" && fusermount3 -u "$MNT"
  if [ -n "$pid" ]; then
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$PIDF"
}

case "${1:-}" in
  mount) do_mount ;;
  umount) do_umount ;;
  pid) cat "$PIDF" 2>/dev/null ;;
  mnt) echo "$MNT" ;;
  serverdir) case "$TYPE" in s3|swift) echo ;; *) echo "$ANCH/data" ;; esac ;;
  *) echo "usage: $0 mount|umount|pid|mnt|serverdir" >&2; exit 2 ;;
esac
