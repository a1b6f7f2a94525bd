# Shared by the server start scripts: source it, then PORT=$(free_port 18180).
# free_port <preferred>: the preferred loopback port when nobody listens on it, else the next free one above
# it, so a server left running elsewhere never makes a test run fail.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}
