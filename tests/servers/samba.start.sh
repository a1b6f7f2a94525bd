#!/usr/bin/env bash
# Starts Samba's smbd on loopback for the "smb" drives' tests: one share for one account, its own smb.conf,
# password database, state, lock, cache and log folders under $ORVO_TEST_TMP/samba, no NetBIOS, no other
# Samba daemon. Appends the variables the tests read to $ORVO_TEST_TMP/servers.env.
# smbd must run as root (it switches to the account for file access, which must be a local one). Without
# root or without smbd the tests of the share cannot run: the reason goes to the env file instead
# (ORVO_SMB_UNAVAILABLE) and the tests skip with it.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
NAME=samba
. "$(dirname "$0")/lib.sh"
unavailable() {
  echo "samba: $*, the share tests will skip" >&2
  env_add ORVO_SMB_UNAVAILABLE="$*"
  exit 0
}
[ "$(id -u)" = 0 ] || unavailable "smbd needs root (it switches to a local account)"
[ -x /usr/sbin/smbd ] || unavailable "/usr/sbin/smbd is missing (package samba, tests/servers/packages.txt)"

S=$(server_dir samba)
PORT=$(free_port "${ORVO_SMB_PORT:-14450}")
USER_=orvosmb PASS_='orvo smb pass' SHARE=orvoshare
mkdir -p "$S/share" "$S/private" "$S/lock" "$S/state" "$S/cache" "$S/run" "$S/logs" "$S/bind-dns"
chmod 700 "$S/private"
# The account is the machine's (every run sets the same password); its files live in this run's share.
if ! id "$USER_" >/dev/null 2>&1; then
  useradd -M -d /nonexistent -s /usr/sbin/nologin "$USER_" 2>/dev/null || id "$USER_" >/dev/null 2>&1 ||
    die "cannot add the account $USER_"
fi
echo "$USER_:$PASS_" | chpasswd
chown "$USER_:" "$S/share"

cat > "$S/smb.conf" <<CONF
[global]
  workgroup = ORVOTEST
  netbios name = ORVOTEST
  server role = standalone server
  smb ports = $PORT
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  private dir = $S/private
  lock directory = $S/lock
  state directory = $S/state
  cache directory = $S/cache
  pid directory = $S
  ncalrpc dir = $S/run/ncalrpc
  binddns dir = $S/bind-dns
  passdb backend = tdbsam:$S/private/passdb.tdb
  log file = $S/logs/log.%m
  max log size = 0
  log level = 1
  map to guest = never
  restrict anonymous = 2
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  usershare max shares = 0
  server min protocol = SMB2_02
[$SHARE]
  path = $S/share
  read only = no
  guest ok = no
  valid users = $USER_
CONF
testparm -s "$S/smb.conf" >"$S/logs/testparm.out" 2>&1 || die "testparm rejects $S/smb.conf: $(tail -n 5 "$S/logs/testparm.out")"
printf '%s\n%s\n' "$PASS_" "$PASS_" | smbpasswd -c "$S/smb.conf" -s -a "$USER_" >"$S/logs/smbpasswd.out" 2>&1 ||
  die "smbpasswd failed: $(cat "$S/logs/smbpasswd.out")"
# -D: smbd forks itself away and writes $S/smbd.pid (its "pid directory").
rm -f "$S/smbd.pid"
/usr/sbin/smbd -D -s "$S/smb.conf" || die "smbd failed to start, see $S/logs/log.smbd"
server_wait "$PORT" "$S/smbd.pid" 150

env_add ORVO_SMB_HOST=127.0.0.1 ORVO_SMB_PORT="$PORT" ORVO_SMB_SHARE="$SHARE" ORVO_SMB_USER="$USER_" \
  ORVO_SMB_PASS="$PASS_" ORVO_SMB_DATA="$S/share"
echo "samba: smb://127.0.0.1:$PORT/$SHARE/ for $USER_, data $S/share"
