#!/usr/bin/env bash
# Crash test: the real daemon on a loopback server (WebDAV on Apache, SFTP on OpenSSH, S3 on Swift's S3 API)
# under a seeded writer that creates, overwrites, appends to, saves over (a new file renamed onto the old
# one), renames and deletes files through the mount, and logs each operation only once it returned success;
# the daemon is killed with SIGKILL at random moments (during the writer's operations, the quiet time of the
# queue, its uploads) and started again each time. An operation a kill cut short proves nothing: its names
# are set again, after the restart, to what the log says. At the end, once the queue has drained, the server
# must hold byte for byte what the log implies (a reference folder the logged operations were applied to).
#
# First, the case of a file of the server whose folder was listed again, changed and not yet sent when the
# daemon is killed: after the restart its deletion and its rename reach the server.
#
# Usage: crash.sh <path of orvo> <webdav|sftp|s3> [first seed] [count]. ORVO_E2E_CRASH_SEEDS sets the count
# (1), ORVO_E2E_CRASH_OPS the operations of a seed (60), ORVO_E2E_CRASH_KILLS its kills (2),
# ORVO_E2E_KEEP=1 keeps the scratch folder (the daemon's logs, the operations' log). A failure prints the
# seed. Uses the running servers of scripts/test.sh (servers.env); exits 77 (skipped) without FUSE or
# without the server's variables.
set -euo pipefail
ORVO=${1:?usage: crash.sh <path of orvo> <webdav|sftp|s3> [first seed] [count]}
KIND=${2:?usage: crash.sh <path of orvo> <webdav|sftp|s3> [first seed] [count]}
FIRST=${3:-1}
COUNT=${4:-${ORVO_E2E_CRASH_SEEDS:-1}}
OPS=${ORVO_E2E_CRASH_OPS:-60}
KILLS=${ORVO_E2E_CRASH_KILLS:-2}
ORVO=$(readlink -f "$ORVO")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e-crash.XXXXXX)
chmod 755 "$T"
M=$T/mnt
L=$T/local
mkdir -p "$M" "$L" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""
KILLER=""
SEED=""
REMOTE=crash-$$-$RANDOM

log() { echo "e2e-crash-$KIND: $*"; }
fail() {
  [ -f "$T/orvo.err" ] && grep -v "column already" "$T/orvo.err" | tail -20 >&2
  [ -f "$T/ops.log" ] && { echo "last operations:"; tail -15 "$T/ops.log"; } >&2
  echo "e2e-crash-$KIND: FAILED (seed ${SEED:-none}; rerun: ORVO_E2E_CRASH_OPS=$OPS ORVO_E2E_CRASH_KILLS=$KILLS" \
    "crash.sh <orvo> $KIND ${SEED:-1} 1): $*" >&2
  exit 1
}
cleanup() {
  set +e
  [ -n "$KILLER" ] && kill "$KILLER" 2>/dev/null
  drive_cleanup
}
trap cleanup EXIT

. "$HERE/drive_kind.sh"
install_drive

killed() {
  kill -KILL "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=""
}

# Waits until the server holds what the reference folder holds, and the mount shows it too.
server_holds_log() {
  local want
  want=$(local_state "$L")
  wait_for_server_state "$want" || true
  if [ "$(server_state)" != "$want" ]; then
    diff <(echo "$want") <(server_state) >&2 || true
    fail "$1: the server does not hold what the logged operations imply"
  fi
  if [ "$(manifest "$M")" != "$(manifest "$L")" ]; then
    diff <(manifest "$L") <(manifest "$M") >&2 || true
    fail "$1: the mount does not show what the logged operations imply"
  fi
}

# ---------------------------------------------------------------- a listed file changed, killed, removed
listed_file_changed_then_killed() {
  mkdir "$M/listed" "$L/listed"
  for n in 1 2; do
    head -c 3000 /dev/urandom >"$L/listed/f$n"
    cp "$L/listed/f$n" "$M/listed/f$n"
  done
  server_holds_log "the files of the listed folder"
  sleep 5.5  # past the window of the folder's listing: the next look lists it again
  ls "$M/listed" >/dev/null
  sleep 1.5  # the listing runs once the looks are quiet for a second
  ls "$M/listed" >/dev/null
  for n in 1 2; do
    printf 'changed' >>"$M/listed/f$n"
    printf 'changed' >>"$L/listed/f$n"
  done
  killed  # within the queue's quiet time: the changes are not sent yet
  start
  rm "$M/listed/f1" && rm "$L/listed/f1"
  mv "$M/listed/f2" "$M/listed/f3" && mv "$L/listed/f2" "$L/listed/f3"
  server_holds_log "a listed file changed, killed before it was sent, then deleted or renamed"
  rm -r "$M/listed" "$L/listed"
  log "a listed file changed and killed before it was sent: its deletion and its rename reach the server (at ${SECONDS}s)"
}

# ---------------------------------------------------------------- the seeded writer
# Every draw sets R instead of printing: a command substitution would run in a subshell, whose draws do not
# advance the seeded sequence of this shell.
pick() { R=$((RANDOM % $1)); }
FOLDERS=(/w /w/d0 /w/d1)
NAMES=(a b c d e f g h)
FILES=()  # the reference folder's files, as the logged operations left them
forget_file() {
  local kept=() f
  for f in "${FILES[@]}"; do [ "$f" = "$1" ] || kept+=("$f"); done
  FILES=("${kept[@]}")
}
# Follows a logged operation in FILES.
note_files() {
  case $1 in
    write) [ -e "$L$2" ] && forget_file "$2"; FILES+=("$2") ;;
    mv) forget_file "$2"; forget_file "$3"; FILES+=("$3") ;;
    rm) forget_file "$2" ;;
  esac
}
# P: a path of a folder drawn and a name drawn (taken or not).
any_path() {
  pick ${#FOLDERS[@]}
  local dir=${FOLDERS[$R]}
  pick ${#NAMES[@]}
  P=$dir/${NAMES[$R]}
}
# Writes the next contents to $T/blob: mostly small, now and then up to about 1 MiB.
next_blob() {
  pick 10
  local size
  if [ "$R" = 0 ]; then pick 1000000; size=$R; else pick 60000; size=$R; fi
  head -c "$size" /dev/urandom >"$T/blob"
}

# Does one operation on a root (the mount or the reference folder); its status is the operation's.
apply() {
  local root=$1 op=$2 a=$3 b=${4:-}
  case $op in
    write) cp "$T/blob" "$root$a" ;;
    append) cat "$T/blob" >>"$root$a" ;;
    save) cp "$T/blob" "$root$a.tmp~" && mv -f "$root$a.tmp~" "$root$a" ;;
    mv) mv -f "$root$a" "$root$b" ;;
    rm) rm "$root$a" ;;
  esac
}

# The names an operation touches are set again to what the reference folder holds (after a kill cut the
# operation short: it may have happened on the drive in part, wholly or not at all).
set_again() {
  local p
  for p in "$@"; do
    if [ -f "$L$p" ]; then
      cp "$L$p" "$M$p" || fail "setting $p again after a restart"
    else
      rm -f "$M$p" || fail "removing $p again after a restart"
    fi
  done
}

# Kills the daemon after a delay drawn from the seed, behind the writer; the file "killed" says it is done.
arm_killer() {
  pick 3000
  local ms=$R
  rm -f "$T/killed"
  ( sleep "$((ms / 1000)).$(printf %03d $((ms % 1000)))"; kill -KILL "$PID" 2>/dev/null; touch "$T/killed" ) &
  KILLER=$!
}
# When the killer has killed the daemon (waiting up to `grace` seconds for it): starts the daemon again and
# sets the names of the operation that was cut short (none when the kill fell between two operations).
restart_if_killed() {
  local grace=$1
  shift
  [ -n "$KILLER" ] || return 1
  for _ in $(seq $((grace * 10))); do [ -e "$T/killed" ] && break; sleep 0.1; done
  [ -e "$T/killed" ] || return 1
  wait "$KILLER" 2>/dev/null || true
  KILLER=""
  killed
  KILLED=$((KILLED + 1))
  start
  [ $# -gt 0 ] && set_again "$@"
  return 0
}

run_seed() {
  local op a b done_ops=0 planned=() i rc touched
  RANDOM=$SEED
  KILLED=0
  # The operations after which a kill is armed.
  for _ in $(seq "$KILLS"); do pick "$OPS"; planned+=("$R"); done
  mkdir -p "$M/w/d0" "$M/w/d1" "$L/w/d0" "$L/w/d1"
  FILES=()
  : >"$T/ops.log"
  i=0
  while [ "$i" -lt "$OPS" ] || [ "$KILLED" -lt "$KILLS" ]; do
    i=$((i + 1))
    for k in "${!planned[@]}"; do
      if [ -z "$KILLER" ] && [ "${planned[$k]}" -le "$i" ]; then
        unset 'planned[k]'
        arm_killer
      fi
    done
    pick 20
    op="" a="" b=""
    case $R in
      0 | 1 | 2 | 3 | 4) any_path; [ -e "$L$P" ] || { op=write; a=$P; } ;;
      5 | 6 | 7) [ ${#FILES[@]} -gt 0 ] && { pick ${#FILES[@]}; op=write; a=${FILES[$R]}; } ;;
      8 | 9 | 10) [ ${#FILES[@]} -gt 0 ] && { pick ${#FILES[@]}; op=append; a=${FILES[$R]}; } ;;
      11 | 12) [ ${#FILES[@]} -gt 0 ] && { pick ${#FILES[@]}; op=save; a=${FILES[$R]}; } ;;
      13 | 14 | 15) [ ${#FILES[@]} -gt 0 ] && { pick ${#FILES[@]}; a=${FILES[$R]}; any_path; [ "$P" != "$a" ] && { op=mv; b=$P; }; } ;;
      16 | 17) [ ${#FILES[@]} -gt 0 ] && { pick ${#FILES[@]}; op=rm; a=${FILES[$R]}; } ;;
      18) pick 25; sleep "$((R / 10)).$((R % 10))" ;;  # up to 2.5 s: past the queue's quiet time
      19) ;;
    esac
    if [ -z "$op" ]; then
      restart_if_killed 0 || true
      continue
    fi
    case $op in write | append | save) next_blob ;; esac
    touched=("$a")
    [ -n "$b" ] && touched+=("$b")
    [ "$op" = save ] && touched+=("$a.tmp~")
    rc=0
    apply "$M" "$op" "$a" "$b" 2>"$T/op.err" || rc=$?
    if [ "$rc" != 0 ]; then
      restart_if_killed 2 "${touched[@]}" && continue
      fail "operation $i ($op $a $b) failed on the mount with the daemon running: $(cat "$T/op.err")"
    fi
    note_files "$op" "$a" "$b"
    apply "$L" "$op" "$a" "$b" || fail "operation $i ($op $a $b) failed on the reference folder"
    echo "$i $op $a $b" >>"$T/ops.log"
    done_ops=$((done_ops + 1))
    restart_if_killed 0 || true
  done
  if [ -n "$KILLER" ]; then
    wait "$KILLER" 2>/dev/null || true
    restart_if_killed 1 || true
  fi
  server_holds_log "seed $SEED"
  log "seed $SEED: $done_ops operations, $KILLED kills: the server holds what the log implies (at ${SECONDS}s)"
  rm -r "$M/w" "$L/w"
}

start
log "mounted at $M"
listed_file_changed_then_killed
for SEED in $(seq "$FIRST" $((FIRST + COUNT - 1))); do run_seed; done
server_holds_log "the end"
stop
log "passed"
