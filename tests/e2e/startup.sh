#!/usr/bin/env bash
# kiv starts, logs its start-up notice, keeps running its loop, and is ended
# by SIGTERM and by SIGINT with their default behaviour.
set -euo pipefail
KIV=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

for sig in TERM INT; do
  log="$work/kiv-$sig.log"
  # A client on a free loopback port, so that nothing here depends on the
  # machine's /etc/kiv/kivrc or on port 9050 being free.
  printf 'SocksPort %s\nSocksBindAddress 127.0.0.1\n' "$(free_port)" >"$work/kivrc"
  (cd "$work" && exec "$KIV" -f "$work/kivrc") >"$log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 50); do
    grep -q 'notice' "$log" && break
    sleep 0.1
  done
  grep -Eq '^[A-Z][a-z]{2} [0-9]{2} [0-9:]{8}\.[0-9]{3} \[notice\] Kiv v0\.0\.7\. This is experimental software\. Do not use it if you need anonymity\.$' "$log" \
    || { echo "no start-up notice:"; cat "$log"; exit 1; }
  sleep 1.5
  kill -0 "$pid" || { echo "kiv exited on its own:"; cat "$log"; exit 1; }
  kill -"$sig" "$pid"
  status=0
  wait "$pid" || status=$?
  want=$((128 + $(kill -l "$sig")))
  [ "$status" -eq "$want" ] || { echo "SIG$sig: exit status $status, want $want"; exit 1; }
  echo "SIG$sig stopped kiv (status $status)"
done
