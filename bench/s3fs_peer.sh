#!/bin/bash
# Peer script of the side-by-side mount benchmark (a harness that calls PEER mount|umount|pid|mnt|serverdir):
# s3fs-fuse with its defaults (no local cache), path-style requests, on the same object store as the S3 drive
# of mount_orvo_peer.sh: S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY and the bucket S3_BUCKET, e.g. the
# loopback Swift of tests/servers/swift.start.sh with its S3 API, so that both read and write the same server.
# (The npm s3rver does not check a version 2 signature by its Date header, so the S3 drive cannot sign in
# there.) No server-side folder: the harness takes no "until the server holds it" figures for it.
#
#   S3_ENDPOINT=http://127.0.0.1:18480 S3_ACCESS_KEY=test:tester S3_SECRET_KEY=testing S3_BUCKET=bench \
#     ../shared/bench/run.sh bench/s3fs_peer.sh 3
set -u
ANCH=${ANCH:-/tmp/anch}
MNT=$ANCH/mnt/s3fs-$(basename "${S3_BUCKET:-bench}")
PIDF=$ANCH/run/s3fs-peer.pid
mkdir -p "$ANCH/run" "$ANCH/logs" "$MNT"

do_mount() {
  AWSACCESSKEYID=${S3_ACCESS_KEY:?} AWSSECRETACCESSKEY=${S3_SECRET_KEY:?} \
    s3fs "${S3_BUCKET:-bench}" "$MNT" -f -o "url=${S3_ENDPOINT:?},use_path_request_style,dbglevel=warn" \
    >>"$ANCH/logs/s3fs-peer.log" 2>&1 &
  echo $! >"$PIDF"
  for _ in $(seq 200); do
    mountpoint -q "$MNT" && return 0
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
  serverdir) echo ;;
  *) echo "usage: $0 mount|umount|pid|mnt|serverdir" >&2; exit 2 ;;
esac
