#!/usr/bin/env bash
# End-to-end test of a small cache limit on a WebDAV drive mounted on the loopback Apache: the drive's entry
# sets "cacheSize" to 2 MB, and files several times that size are copied onto the mount faster than the
# queue sends them. Changes not sent yet take the cache past its limit (the disk has room): no write is
# refused, and every byte reaches the server.
#
# Usage: cache_limit_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env)
# or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: cache_limit_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

sed -i 's/"mountpoint"/"cacheSize":"2000000","mountpoint"/' "$T/conf/favorites.json"
start
grep -q "Max cache size \[bytes\]: 2000000" "$T/orvo.out" "$T/orvo.err" || fail "the drive's cacheSize is not its limit"
log "mounted at $M with a cache of 2 MB"

head -c 8M /dev/urandom >"$L/big.bin"
for i in 1 2 3; do head -c 1M /dev/urandom >"$L/f$i.bin"; done
cp "$L/big.bin" "$M/big.bin" || fail "the copy of an 8 MiB file into a 2 MB cache was refused"
cp "$L"/f?.bin "$M/" || fail "the copies past the cache's limit were refused"
grep -q "not written" "$T/orvo.out" && fail "the UI heard of a refused write"
log "12 MiB written into a cache of 2 MB"

server_matches "$L" "the server does not hold every byte written"
log "every byte reached the server"
stop
log "passed"
