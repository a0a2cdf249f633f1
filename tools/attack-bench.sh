#!/usr/bin/env bash
# Runs the hostile-peer attacks against one release-build relay on loopback
# and prints the figures: the honest client's CREATE latency before, during
# and after each attack, and the relay's resident memory. Every attack is
# bounded in count and time (the whole run takes a few minutes); only the
# relay started here is stopped, by its PID.
#
# Usage: tools/attack-bench.sh [BUILD_DIR]   (default: build, made with make build)
# ATTACKS=extend,worker (say) runs only those (flood, extend, garbage, socks,
# handshakes, table, address, worker); KEEP=1 keeps the work directory with the relay's log.
# The honest client connects from 127.0.0.1; the attackers from 127.0.0.2 (one
# address) or from 127.0.2.x (many), all on this machine's loopback.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/kiv-lib.sh"
BUILD=${1:-build}
KIV=$(realpath "$BUILD/kiv")
ATTACK=$(realpath "$BUILD/kiv_attack")
[ -x "$KIV" ] && [ -x "$ATTACK" ] || { echo "build first: make build"; exit 1; }
work=$(mktemp -d)
relay=""
cleanup() {
  proc_stop
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

or_port=$(free_port)
socks_port=$(free_port)
mallory_port=$(free_port)
mkdir -p "$work/data" "$work/mallory"
# A second router identity, listed beside the relay, that the attacker
# proves to be; nothing listens on its OR port. (Like the relay's first
# start, it names a router file that does not exist yet: it writes its
# keys and descriptor and stops, without contacting any directory.)
cat >"$work/malloryrc" <<CONF
Nickname aaamallory
Address 127.0.0.1
ORPort $mallory_port
ORBindAddress 127.0.0.1
DirPort 0
DataDirectory $work/mallory
RouterFile $work/routers
LogLevel warn
LogFile $work/mallory.log
CONF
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
  proc_start -C "$work" "$work/stdout.log" "$KIV" -f "${1:-$work/kivrc}"
  relay=$PROC_PID
}
# First starts: the relay, then the second identity, each make their keys
# and descriptor and are stopped; the relay's next start reads both
# descriptors as its router list.
make_descriptor() {  # config, data directory
  start_relay "$1"
  wait_text 20 "$2/router.desc" "router-signature" || { echo "no descriptor in $2"; cat "$work/stdout.log"; exit 1; }
  proc_stop "$relay"
  relay=""
}
make_descriptor "$work/kivrc" "$work/data"
make_descriptor "$work/malloryrc" "$work/mallory"
cat "$work/data/router.desc" "$work/mallory/router.desc" >"$work/routers"
: >"$work/kiv.log"
start_relay
wait_text -q 10 "$work/kiv.log" "type OR listener" || true
sleep 1
status=0
"$ATTACK" "$relay" "$or_port" "$socks_port" "$work/data/router.desc" "$work/kiv.log" \
  "$work/mallory/keys/identity.key" aaamallory "$mallory_port" "${ATTACKS:-all}" || status=$?
proc_alive "$relay" && echo "relay still running" || { echo "relay died"; status=1; }
echo "warnings logged by the relay: $(grep -c '\[warn\]' "$work/kiv.log" || true) lines"
echo "handler calls over 10 ms logged by the relay: $(grep -c 'That call just took' "$work/kiv.log" || true)"
exit $status
