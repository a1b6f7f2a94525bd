#!/usr/bin/env bash
# End-to-end test of uploads cut off half-way on an SFTP drive (loopback sshd) or an FTP drive (loopback
# ProFTPD), through the real orvo program and FUSE mount. A file below the streaming size, new or replacing
# an older version, is written and closed; once its upload is under way on the server the daemon is stopped
# (SIGINT) and started again, killed (SIGKILL) and started again, or its session is cut (the server's
# process for the session ended) while it runs on. The server's folder is sampled every 0.1 s from before
# the upload until the end: every sample shows under the name the whole old version, the whole new one, or
# (for a new file) nothing; at the end the server holds exactly the new version under the name and no other
# name (no staged part, no moved-aside copy).
#
# Usage: upload_cutoff.sh <path of orvo> <sftp|ftp>. Uses the running server of scripts/test.sh
# (servers.env) or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=$(readlink -f "${1:?usage: upload_cutoff.sh <path of orvo> <sftp|ftp>}")
KIND=${2:?usage: upload_cutoff.sh <path of orvo> <sftp|ftp>}
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }
TAG=cutoff
. "$HERE/file_protocol_drive.sh"
case $KIND in sftp) MIB=192 ;; ftp) MIB=384 ;; esac
SAMPLER=""
side_cleanup() { [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null; }

# Ends the daemon with a signal (a stop must end it with 0 within the grace) and unmounts.
end_with() {
  local code=0
  kill "-$1" "$PID"
  for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$PID" 2>/dev/null && fail "the daemon did not end within 10 s of SIG$1"
  { wait "$PID"; } 2>/dev/null || code=$?
  PID=""
  [ "$1" = KILL ] || [ "$code" = 0 ] || fail "the daemon ended with $code after SIG$1"
  fusermount3 -u -z "$M" 2>/dev/null || true
}
# Ends the server's processes of the daemon's sessions (the other end of each of its connections to the
# server's port).
cut_sessions() {
  local ports pids=""
  ports=$(ss -tnpH state established "( dport = :$SPORT )" | grep "pid=$PID," | awk '{print $3}' | sed 's/.*://')
  for p in $ports; do
    pids="$pids $(ss -tnpH state established "( sport = :$SPORT and dport = :$p )" | grep -o 'pid=[0-9]*' | cut -d= -f2)"
  done
  [ -n "${pids// /}" ] || fail "no server process found for the daemon's session"
  # shellcheck disable=SC2086
  kill -KILL $pids
}
# Samples the name in the server's folder every 0.1 s until $T/stop-sampling exists: "size:sha256 of its
# last MiB", or "-" while the name is absent, a line each.
sample() {
  python3 - "$SERVER/$1" "$T/samples" "$T/stop-sampling" <<'PY' &
import hashlib, os, sys, time
name, out, stop = sys.argv[1:4]
with open(out, "w") as o:
    while not os.path.exists(stop):
        try:
            with open(name, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                f.seek(max(0, size - (1 << 20)))
                o.write("%d:%s\n" % (size, hashlib.sha256(f.read()).hexdigest()))
        except FileNotFoundError:
            o.write("-\n")
        o.flush()
        time.sleep(0.1)
PY
  SAMPLER=$!
}
# Ends the sampling; every sample must be one of the (blank-separated) $1, else the test fails saying $2.
samples_within() {
  local bad=0 s
  touch "$T/stop-sampling"
  wait "$SAMPLER" || fail "the sampler failed"
  SAMPLER=""
  while read -r s; do case $1 in *" $s "*) ;; *) bad=$((bad + 1)); log "sample: $s" ;; esac; done <"$T/samples"
  [ "$bad" = 0 ] || fail "$bad of $(wc -l <"$T/samples") samples showed under $name $2"
}
mark() { echo "$(stat -c %s "$1"):$(tail -c $((1 << 20)) "$1" | sha256sum | cut -d' ' -f1)"; }
sum() { sha256sum <"$1" | cut -d' ' -f1; }
listing() { (cd "$SERVER" && stat -c '%n %s' -- * .[!.]* 2>/dev/null || true); }
# Waits until the server's folder holds exactly the names given, the first with the bytes of $2.
settled() {
  local name=$1 file=$2 want
  want=$(sum "$file")
  for _ in $(seq 1200); do
    if [ "$(cd "$SERVER" && ls -A | sort | tr '\n' ' ')" = "$(printf '%s\n' "${@:3}" | sort | tr '\n' ' ')" ] &&
      [ "$(stat -c %s "$SERVER/$name" 2>/dev/null)" = "$(stat -c %s "$file")" ] &&
      [ "$(sum "$SERVER/$name")" = "$want" ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "the server holds $(cd "$SERVER" && ls -lA | tail -n +2 | awk '{print $5, $9}' | tr '\n' ';') (wanted $name as written, $(stat -c %s "$file") bytes, and only ${*:3})"
}

# The file another client saves over while the drive replaces it: on the server before the start, so that the
# drive's listing gives it the version the replacement is checked against.
head -c $(((MIB - 1) << 20)) /dev/urandom >"$T/saved"
cp "$T/saved" "$SERVER/replace-save.bin"
chown --reference="$SERVER" "$SERVER/replace-save.bin"
NAMES=(replace-save.bin)
start
log "mounted $KIND at $M; files of $MIB MiB (below the streaming size)"
for target in new replace; do
  for how in INT KILL cut; do
    name=$target-$how.bin
    log "---- $name: a $target file, the upload cut off by ${how/cut/the end of its session}"
    head -c $((MIB << 20)) /dev/urandom >"$T/new"
    if [ "$target" = replace ]; then
      head -c $(((MIB - 1) << 20)) /dev/urandom >"$T/old"
      cp "$T/old" "$M/$name"
      settled "$name" "$T/old" "${NAMES[@]}" "$name"
      allowed=" $(mark "$T/old") $(mark "$T/new") "
    else
      allowed=" - $(mark "$T/new") "
    fi
    rm -f "$T/stop-sampling"
    sample "$name"
    # Under way: the server's folder shows a name it did not, or another size under the name.
    before="$(listing)"
    cp "$T/new" "$M/$name"
    for _ in $(seq 600); do [ "$(listing)" != "$before" ] && break; sleep 0.02; done
    [ "$(listing)" != "$before" ] || fail "the upload of $name did not start on the server"
    case $how in
      INT | KILL) end_with "$how"; start ;;
      cut) cut_sessions ;;
    esac
    NAMES+=("$name")
    settled "$name" "$T/new" "${NAMES[@]}"
    cmp -s "$M/$name" "$T/new" || fail "the mount does not show $name as written"
    samples_within "$allowed" "neither the old nor the new version"
    log "$name: $(wc -l <"$T/samples") samples, each the whole old or new version; the server holds the new one alone"
  done
done
# ---- another client's save while a replacement is under way: it stays under the name (every sample shows
# the old version or that save), and the drive's version goes to a conflict copy beside it.
name=replace-save.bin
log "---- $name: another client saves the file while its replacement is under way"
head -c $((MIB << 20)) /dev/urandom >"$T/new"
# The other client's file is made beside the folder beforehand: its save is one rename onto the name.
head -c $(((MIB - 2) << 20)) /dev/urandom >"$T/theirs"
cp "$T/theirs" "$SERVER.theirs"
chown --reference="$SERVER" "$SERVER.theirs"
allowed=" $(mark "$T/saved") $(mark "$T/theirs") "
rm -f "$T/stop-sampling"
sample "$name"
before="$(listing)"
cp "$T/new" "$M/$name"
for _ in $(seq 600); do [ "$(listing)" != "$before" ] && break; sleep 0.02; done
[ "$(listing)" != "$before" ] || fail "the upload of $name did not start on the server"
mv -f "$SERVER.theirs" "$SERVER/$name"
copy=""
for _ in $(seq 1200); do
  copy=""
  for f in "$SERVER/replace-save (conflicted copy "*; do [ -e "$f" ] && copy=$(basename "$f"); done
  [ -n "$copy" ] && [ "$(stat -c %s "$SERVER/$copy")" = "$(stat -c %s "$T/new")" ] &&
    [ "$(sum "$SERVER/$copy")" = "$(sum "$T/new")" ] && break
  sleep 0.1
done
[ -n "$copy" ] || fail "no conflict copy of $name on the server: $(cd "$SERVER" && ls -A | tr '\n' ';')"
settled "$copy" "$T/new" "${NAMES[@]}" "$copy"
[ "$(sum "$SERVER/$name")" = "$(sum "$T/theirs")" ] || fail "the other client's save of $name was replaced"
samples_within "$allowed" "neither the old version nor the other client's"
log "$name: the other client's save stays, the drive's version is in \"$copy\""
log "passed"
