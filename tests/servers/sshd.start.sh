#!/usr/bin/env bash
# Starts OpenSSH's sshd on loopback for the SFTP backend's tests and benchmarks: its own host keys, config,
# log and users' homes under $ORVO_TEST_TMP/sshd, the SFTP subsystem in-process (internal-sftp).
#   orvosftp   password, keyboard-interactive (PAM) and public key (an ed25519 key with a pass phrase, and a
#              plain one that an ssh-agent of our own holds)
#   orvosftp2  must pass a public key and then a password (a partial success in between)
# Needs root (local accounts, PAM reads /etc/shadow). Appends the variables the tests read to
# $ORVO_TEST_TMP/servers.env.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
NAME=sshd
die() { echo "$NAME.start.sh: $*" >&2; exit 1; }
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || die "needs root: it makes local accounts for password and PAM logins"
[ -x /usr/sbin/sshd ] || die "/usr/sbin/sshd is missing: install openssh-server (tests/servers/packages.txt)"

PORT=$(free_port "${ORVO_SFTP_PORT:-18522}")
S="$ORVO_TEST_TMP/sshd"
mkdir -p "$S/keys" "$S/home"
chmod 755 "$ORVO_TEST_TMP" "$S" "$S/home"

USER1=orvosftp USER2=orvosftp2
# The accounts are the machine's: every instance (a test run, an e2e run of its own) uses the same password,
# and each session starts in this instance's folder (internal-sftp -d), whatever home the account has.
PASS="orvo sftp pass"
KEYPASS="key phrase $RANDOM"
account() {  # name: makes or updates the account, home under $S/home
  local home="$S/home/$1"
  if id "$1" >/dev/null 2>&1; then usermod -d "$home" "$1" >/dev/null 2>&1 || true
  else useradd -M -d "$home" -s /bin/sh "$1"; fi
  echo "$1:$PASS" | chpasswd
  mkdir -p "$home"
  chown "$1:" "$home"
  chmod 755 "$home"
}
account "$USER1"
account "$USER2"

ssh-keygen -q -t ed25519 -N '' -f "$S/ssh_host_ed25519_key"
ssh-keygen -q -t ed25519 -N '' -C orvo-agent -f "$S/keys/id_agent"
ssh-keygen -q -t ed25519 -N "$KEYPASS" -C orvo-pass -f "$S/keys/id_pass"
cat "$S/keys/id_agent.pub" "$S/keys/id_pass.pub" > "$S/authorized_keys"
chmod 644 "$S/authorized_keys"
mkdir -p /run/sshd && chmod 755 /run/sshd  # Debian's sshd wants its privilege-separation folder

cat > "$S/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $S/ssh_host_ed25519_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
UsePAM yes
PermitRootLogin no
AllowUsers $USER1 $USER2
Subsystem sftp internal-sftp -d $S/home/%u
LogLevel VERBOSE
MaxStartups 100:30:200
MaxSessions 50
PrintMotd no
ClientAliveInterval 0
Match User $USER2
  AuthenticationMethods publickey,password
CONF
/usr/sbin/sshd -t -f "$S/sshd_config" || die "the generated sshd_config does not pass sshd -t"
/usr/sbin/sshd -f "$S/sshd_config" -E "$S/sshd.log" || die "sshd failed to start, see $S/sshd.log"
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && [ -s "$S/sshd.pid" ] && break
  sleep 0.1
done
[ -s "$S/sshd.pid" ] || die "sshd did not listen on $PORT, see $S/sshd.log"

# An agent of our own that holds the plain key.
rm -f "$S/agent.sock"
eval "$(ssh-agent -s -a "$S/agent.sock")" >/dev/null
echo "$SSH_AGENT_PID" > "$S/agent.pid"
SSH_AUTH_SOCK="$S/agent.sock" ssh-add -q "$S/keys/id_agent" 2>/dev/null || die "ssh-add failed"

cat >> "$ORVO_TEST_TMP/servers.env" <<ENV
ORVO_SFTP_HOST=127.0.0.1
ORVO_SFTP_PORT=$PORT
ORVO_SFTP_USER=$USER1
ORVO_SFTP_USER2=$USER2
ORVO_SFTP_PASS='$PASS'
ORVO_SFTP_HOME=$S/home/$USER1
ORVO_SFTP_HOME2=$S/home/$USER2
ORVO_SFTP_KEY=$S/keys/id_pass
ORVO_SFTP_KEY_PASS='$KEYPASS'
ORVO_SFTP_AGENT_SOCK=$S/agent.sock
ORVO_SFTP_PIDFILE=$S/sshd.pid
ORVO_SFTP_HOSTKEY=$(ssh-keygen -lf "$S/ssh_host_ed25519_key.pub" | awk '{print $2}')
ENV
echo "sshd: sftp://127.0.0.1:$PORT/ users $USER1 and $USER2, agent $S/agent.sock"
