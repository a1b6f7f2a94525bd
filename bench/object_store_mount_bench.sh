#!/usr/bin/env bash
# Benchmark of an S3 drive through the mount, on the loopback Swift's S3 API (tests/servers/swift.start.sh):
#   1. a cold read of a 256 MiB object (empty cache) with dd, its bytes checked afterwards, against curl of the same object signed with
#      AWS signature version 4 (curl --aws-sigv4), and
#   2. 2,000 files of 4 KiB copied into the mount, timed until all of them are on the server.
# Prints the figures; asserts nothing. Uses the running Swift of servers.env, or starts its own.
#
#   bench/object_store_mount_bench.sh [path of orvo]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ORVO=$(readlink -f "${1:-$HERE/../build/orvo}")
T=$(mktemp -d /tmp/orvo-bench-s3.XXXXXX)
chmod 755 "$T"
M=$T/mnt
mkdir -p "$M" "$T/conf" "$T/home" "$T/files"
chmod 700 "$T/conf"
PID=""
OWN=""
cleanup() {
  set +e
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && sleep 1
  fusermount3 -u -z "$M" 2>/dev/null
  [ -n "$OWN" ] && ORVO_TEST_TMP=$T/servers "$HERE/../tests/servers/swift.stop.sh"
  rm -rf "$T"
}
trap cleanup EXIT
if [ -z "${ORVO_SWIFT_AUTH_URL:-}" ]; then
  mkdir -p "$T/servers"
  ORVO_TEST_TMP=$T/servers "$HERE/../tests/servers/swift.start.sh" >/dev/null
  OWN=1
  set -a; . "$T/servers/servers.env"; set +a
fi
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b-a}'; }

TOKEN=$(curl -sfS -D - -o /dev/null -H "X-Auth-User: $ORVO_SWIFT_USER" -H "X-Auth-Key: $ORVO_SWIFT_KEY" \
  "$ORVO_SWIFT_AUTH_URL" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-auth-token"{print $2}')
BUCKET=orvo-bench-$$
curl -sf -X PUT -H "X-Auth-Token: $TOKEN" "$ORVO_SWIFT_STORAGE_URL/$BUCKET" >/dev/null
head -c $((256 << 20)) /dev/urandom >"$T/big"
curl -sf -X PUT -H "X-Auth-Token: $TOKEN" -T "$T/big" "$ORVO_SWIFT_STORAGE_URL/$BUCKET/big" >/dev/null
WANT=$(sha256sum <"$T/big" | cut -d' ' -f1)

# curl, signed with version 4 (the access key holds ':', so the credentials go URL-encoded in the URL).
KEY=$(jq -rn --arg k "$ORVO_S3_ACCESS_KEY" '$k|@uri')
HOSTPORT=${ORVO_S3_ENDPOINT#http://}
t0=$(now)
curl -sf --aws-sigv4 "aws:amz:us-east-1:s3" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
  "http://$KEY:$ORVO_S3_SECRET_KEY@$HOSTPORT/$BUCKET/big" -o "$T/curl.out"
t1=$(now)
[ "$(sha256sum <"$T/curl.out" | cut -d' ' -f1)" = "$WANT" ] || { echo "curl read other bytes" >&2; exit 1; }
rm -f "$T/curl.out"

cat >"$T/conf/favorites.json" <<JSON
[{"name":"bench","type":"s3","server":"$ORVO_S3_ENDPOINT","username":"$ORVO_S3_ACCESS_KEY",
  "password":"$ORVO_S3_SECRET_KEY","id":"bench$$","remotePath":"/$BUCKET","mountpoint":"$M"}]
JSON
chmod 600 "$T/conf/favorites.json"
# The drive mounts through the file-system driver, installed once on a stand-in machine of its own.
export ORVO_DRIVES_ROOT=$T/drives
HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" orvo=true orvoinstall=true >"$T/install.out" 2>&1
HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount bench >"$T/orvo.out" 2>"$T/orvo.err" &
PID=$!
for _ in $(seq 300); do mountpoint -q "$M" && ls "$M" >/dev/null 2>&1 && break; sleep 0.1; done
mountpoint -q "$M" || { echo "no mount:" >&2; tail -n 5 "$T/orvo.err" >&2; exit 1; }
ls -l "$M" >/dev/null
t2=$(now)
dd if="$M/big" of=/dev/null bs=1M status=none
t3=$(now)
# The bytes are checked from the cache once the read is timed (hashing 256 MiB takes as long as the read).
GOT=$(sha256sum <"$M/big" | cut -d' ' -f1)
[ "$GOT" = "$WANT" ] || { echo "the mount read other bytes" >&2; exit 1; }
RSS=$(awk '/VmHWM/{print $2}' "/proc/$PID/status")

for i in $(seq 2000); do head -c 4096 /dev/urandom >"$T/files/f$i"; done
mkdir "$M/small"
t4=$(now)
cp "$T/files/"* "$M/small/"
t5=$(now)
for _ in $(seq 6000); do
  n=$(curl -sfI -H "X-Auth-Token: $TOKEN" "$ORVO_SWIFT_STORAGE_URL/$BUCKET" | tr -d '\r' |
    awk -F': ' 'tolower($1)=="x-container-object-count"{print $2}')
  [ "${n:-0}" -ge 2002 ] && break  # the 2,000 files, the marker "small/" and big
  sleep 0.1
done
t6=$(now)

echo "cold read of 256 MiB: curl (signed v4) $(secs "$t0" "$t1") s, through the mount $(secs "$t2" "$t3") s"
echo "daemon peak RSS after the read: $((RSS / 1024)) MiB"
echo "2,000 files of 4 KiB: cp into the mount $(secs "$t4" "$t5") s, all on the server after $(secs "$t4" "$t6") s"
kill -TERM "$PID"
wait "$PID" || true
PID=""
