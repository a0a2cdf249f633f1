#!/usr/bin/env bash
# Runs the hostile-peer attacks against one release-build relay on loopback
# and prints the figures: the honest client's CREATE latency before, during
# and after each attack, and the relay's resident memory. Every attack is
# bounded in count and time (the whole run takes a few minutes); only the
# relay started here is stopped, by its PID.
#
# Usage: tools/attack-bench.sh [BUILD_DIR]   (default: build, made with make build)
set -euo pipefail
BUILD=${1:-build}
KIV=$(realpath "$BUILD/kiv")
ATTACK=$(realpath "$BUILD/kiv_attack")
[ -x "$KIV" ] && [ -x "$ATTACK" ] || { echo "build first: make build"; exit 1; }
work=$(mktemp -d)
relay=""
cleanup() {
  if [ -n "$relay" ]; then kill -TERM "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true; fi
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
or_port=$(free_port)
socks_port=$(free_port)
mkdir -p "$work/data"
cat >"$work/kivrc" <<CONF
Nickname attacked
Address 127.0.0.1
ORPort $or_port
ORBindAddress 127.0.0.1
SocksPort $socks_port
SocksBindAddress 127.0.0.1
DirPort 0
DataDirectory $work/data
RouterFile $work/routers
NumCpus 1
MaxConn 900
LogLevel info
LogFile $work/kiv.log
CONF
# The relay may hold MaxConn connections and this client as many again.
ulimit -n 4096 2>/dev/null || true
start_relay() {
  (cd "$work" && exec "$KIV" -f "$work/kivrc") >>"$work/stdout.log" 2>&1 &
  relay=$!
}
# First start: the relay makes its keys and descriptor, then is stopped; the
# second start reads that descriptor as its router list (itself only).
start_relay
for _ in $(seq 200); do
  grep -q "router-signature" "$work/data/router.desc" 2>/dev/null && break
  sleep 0.1
done
grep -q "router-signature" "$work/data/router.desc" || { echo "relay wrote no descriptor"; cat "$work/stdout.log"; exit 1; }
kill -TERM "$relay" 2>/dev/null || true
wait "$relay" 2>/dev/null || true
cp "$work/data/router.desc" "$work/routers"
: >"$work/kiv.log"
start_relay
for _ in $(seq 100); do
  grep -q "type OR listener" "$work/kiv.log" 2>/dev/null && break
  sleep 0.1
done
sleep 1
status=0
"$ATTACK" "$relay" "$or_port" "$socks_port" "$work/data/router.desc" || status=$?
kill -0 "$relay" 2>/dev/null && echo "relay still running" || { echo "relay died"; status=1; }
echo "warnings logged by the relay: $(grep -c '\[warn\]' "$work/kiv.log" || true) lines"
exit $status
