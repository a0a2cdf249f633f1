#!/usr/bin/env bash
# kiv starts, logs its start-up notice, keeps running its loop, and stops in
# order on SIGTERM and on SIGINT: with nothing to flush it exits 0 at once.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
work=$(mktemp -d)
cleanup() {
  proc_stop -s KILL
  rm -rf "$work"
}
trap cleanup EXIT

for sig in TERM INT; do
  log="$work/kiv-$sig.log"
  # A client on a free loopback port, so that nothing here depends on the
  # machine's /etc/kiv/kivrc or on port 9050 being free.
  printf 'SocksPort %s\nSocksBindAddress 127.0.0.1\n' "$(free_port)" >"$work/kivrc"
  proc_start -C "$work" "$log" "$KIV" -f "$work/kivrc"
  pid=$PROC_PID
  wait_text 5 "$log" 'notice' || true
  grep -Eq '^[A-Z][a-z]{2} [0-9]{2} [0-9:]{8}\.[0-9]{3} \[notice\] Kiv v0\.0\.7\. This is experimental software\. Do not use it if you need anonymity\.$' "$log" \
    || { echo "no start-up notice:"; cat "$log"; exit 1; }
  sleep 1.5
  kill -0 "$pid" || { echo "kiv exited on its own:"; cat "$log"; exit 1; }
  kill -"$sig" "$pid"
  status=0
  proc_wait "$pid" 20 || status=$?
  [ "$status" -eq 0 ] || { echo "SIG$sig: exit status $status, want 0"; cat "$log"; exit 1; }
  grep -q 'Interrupt: stopping in order.' "$log" && grep -q 'Everything flushed; exiting.' "$log" ||
    { echo "SIG$sig: no orderly stop in the log:"; cat "$log"; exit 1; }
  echo "SIG$sig stopped kiv in order (status $status)"
done
