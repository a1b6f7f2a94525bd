# Shared steps of the WebDAV servers' start scripts (sourced, not run): the account, port checks and waits.
# The callers set NAME (for messages), S (the server's folder) and PORT.
USER_=davuser PASS_='dav pass:1' REALM=orvo-dav

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Moves PORT to the next free port when something listens on it already.
dav_port_free() {
  PORT=$(free_port "$PORT")
}

# The account in $S/htpasswd (Basic) and $S/htdigest (Digest, realm $REALM).
dav_accounts() {
  htpasswd -bc "$S/htpasswd" "$USER_" "$PASS_" >/dev/null 2>&1
  printf '%s:%s:%s\n' "$USER_" "$REALM" "$(printf '%s' "$USER_:$REALM:$PASS_" | md5sum | cut -d' ' -f1)" \
    > "$S/htdigest"
}

# Waits until the server listens and has written its pid file ($1).
dav_wait() { server_wait "$PORT" "$1"; }
