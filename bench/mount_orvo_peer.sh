#!/bin/bash
# Peer script of the side-by-side mount benchmark (a harness that calls PEER mount|umount|pid|mnt|serverdir):
# orvo mounting a WebDAV drive on the harness's loopback Apache (127.0.0.1:$DAV_PORT, no authentication,
# server data in $ANCH/data). Every mount starts with an empty cache and database (cold).
#
#   ORVO=/path/to/orvo bench/mount_orvo_peer.sh mount|umount|pid|mnt|serverdir
set -u
ANCH=${ANCH:-/tmp/anch}
DAV_PORT=${DAV_PORT:-38080}
ORVO=${ORVO:-$(cd "$(dirname "$0")/.." && pwd)/build/orvo}
NAME=orvo
MNT=$ANCH/mnt/$NAME
STATE=$ANCH/run/$NAME
PIDF=$STATE/pid
mkdir -p "$ANCH/run" "$ANCH/logs" "$ANCH/mnt"

do_mount() {
  rm -rf "$STATE/home"
  mkdir -p "$STATE/home" "$STATE/conf" "$MNT"
  chmod 700 "$STATE/conf"
  cat > "$STATE/conf/favorites.json" <<JSON
[{"name":"bench","type":"webdav","server":"http://127.0.0.1:$DAV_PORT/","username":"bench","password":"bench",
  "id":"bench","mountpoint":"$MNT"}]
JSON
  chmod 600 "$STATE/conf/favorites.json"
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

do_umount() {
  local pid
  pid=$(cat "$PIDF" 2>/dev/null)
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
  serverdir) echo "$ANCH/data" ;;
  *) echo "usage: $0 mount|umount|pid|mnt|serverdir" >&2; exit 2 ;;
esac
