#!/usr/bin/env bash
# Streams through a real Kiv network on this machine, one run, figures side
# by side. It starts a testnet (tools/kiv-testnet.sh: an authority and three
# relays that are exits for loopback destinations, one client; BandwidthRate
# and BandwidthBurst raised so that the buckets do not cap anything), a local
# HTTP server and microsocks (a plain SOCKS5 proxy), and measures:
#
#   1. bulk throughput of one download through three Kiv hops, against the
#      same download through microsocks and direct (target: Kiv at least
#      0.32 x microsocks);
#   2. the time to build a three-hop circuit against the time the
#      cryptography of its three handshakes takes on this machine, both in
#      this run (kiv_circuit_probe, 50 of each, means and medians; target:
#      at most 1.5 x);
#   3. 100 concurrent downloads through Kiv: aggregate throughput and the
#      resident memory of every Kiv process;
#   4. 100 idle streams held open on the client: its memory per stream
#      (target: at most 30 kB).
#
#   bash bench/streams_bench.sh [PATH-TO-KIV] [MEGABYTES]
#
# Everything listens on loopback; every process started is stopped by PID.
# Absolute figures depend on the machine and its load; the ratios are the
# point.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/kiv-lib.sh"
KIV=$(realpath "${1:-$KIV_SRC/build/kiv}")
MB=${2:-200}
PROBE=$(dirname "$KIV")/kiv_circuit_probe
[[ -x $KIV && -x $PROBE ]] || { echo "streams_bench: build kiv and kiv_circuit_probe first (make build)"; exit 2; }
command -v microsocks >/dev/null || bash "$KIV_LIB_DIR/install-deps.sh" >/dev/null
command -v microsocks >/dev/null || { echo "streams_bench: microsocks is missing"; exit 2; }

testnet_scratch streams-bench
scratch_in_memory www streams-www
die() { echo "streams_bench: $*"; exit 1; }

# --- the network, the server, the plain proxy ---------------------------------
echo "Starting a testnet (authority, 3 exit relays, 1 client) in $work ..."
export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
testnet start -n 3 -e 3 -c 1 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; die "no network"; }
declare -A pid
while read -r name _ _ _ _ _ p; do pid[$name]=$p; done < <(net_nodes "$NET")
socks=$(net_get "$NET" client1 socks)
# (start -w returns once the client has opened a circuit.)
grep -q "Kiv has successfully opened a circuit" "$NET/client1/kiv.log" || die "the client built no circuit"

head -c $((MB * 1000000)) /dev/urandom >"$www/big"
head -c 5000000 /dev/urandom >"$www/five"
web_serve "$www" "$work/http.log" || die "the web server did not start"
http=$WEB_PORT
msocks=$(free_port)
proc_start "$work/microsocks.log" microsocks -i 127.0.0.1 -p "$msocks"
wait_port 10 "$msocks" || die "microsocks did not start"

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# --- 1. one bulk download three ways -------------------------------------------
speed() {  # curl args... -> MB/s
  curl -s --max-time 600 -o /dev/null -w '%{speed_download}' "$@" | awk '{printf "%.1f", $1 / 1e6}'
}
url="http://127.0.0.1:$http/big"
curl -s -o /dev/null --socks5 "127.0.0.1:$socks" "http://127.0.0.1:$http/five" || die "no stream through Kiv"
direct=$(speed "$url")
plain=$(speed --socks5 "127.0.0.1:$msocks" "$url")
kiv=$(speed --socks5 "127.0.0.1:$socks" "$url")
echo
echo "1. One ${MB} MB download (MB/s)"
printf '   %-22s %10s %10s\n' direct microsocks "Kiv 3 hops"
printf '   %-22s %10s %10s\n' "$direct" "$plain" "$kiv"
awk -v k="$kiv" -v m="$plain" -v d="$direct" 'BEGIN {
  printf "   Kiv / microsocks = %.2f (target >= 0.32); Kiv / direct = %.2f\n", k / m, k / d }'

# --- 2. circuit build time against its cryptography ----------------------------
routers=$work/routers
net_descriptors "$NET" >"$routers"
"$PROBE" "$routers" "" 30 time:50 >"$work/probe.out" 2>"$work/probe.err" || { cat "$work/probe.out"; die "probe"; }
build=$(sed -n 's/^BUILD_MS //p' "$work/probe.out")
crypto=$(sed -n 's/^CRYPTO_MS //p' "$work/probe.out")
build_median=$(sed -n 's/^BUILD_MEDIAN_MS //p' "$work/probe.out")
crypto_median=$(sed -n 's/^CRYPTO_MEDIAN_MS //p' "$work/probe.out")
echo
echo "2. A three-hop circuit (50 builds one after another, over open links)"
printf '   %-22s %10s %10s\n' "" "build (ms)" "crypto (ms)"
printf '   %-22s %10s %10s\n' mean "$build" "$crypto"
printf '   %-22s %10s %10s\n' median "$build_median" "$crypto_median"
# About one build in ten takes twice as long as the rest, when a hand-off
# waits for a core that another process holds: the mean carries those, the
# median is the typical build.
awk -v b="$build" -v c="$crypto" -v bm="$build_median" -v cm="$crypto_median" 'BEGIN {
  printf "   build / crypto = %.2f (means), %.2f (medians) (target <= 1.5)\n", b / c, bm / cm }'

# --- 3. 100 concurrent downloads -------------------------------------------------
declare -A peak
sample() { for n in auth relay1 relay2 relay3 client1; do
  r=$(rss_kb "${pid[$n]}"); ((r > ${peak[$n]:-0})) && peak[$n]=$r; done; }
sample
start=$(date +%s.%N)
cpids=()
# The bodies go to /dev/null and each curl reports its byte count: 500 MB
# written to this machine's disk held up the nodes' log writes for seconds
# at a time behind the file system's journal.
for i in $(seq 100); do
  curl -s --max-time 600 --socks5 "127.0.0.1:$socks" -o /dev/null -w '%{size_download}\n' \
    "http://127.0.0.1:$http/five" >"$work/c.$i" &
  cpids+=($!)
done
while :; do
  sample
  alive=0
  for p in "${cpids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
  ((alive)) || break
  sleep 0.2
done
failed=0
for p in "${cpids[@]}"; do wait "$p" || failed=$((failed + 1)); done
end=$(date +%s.%N)
bytes=0
for i in $(seq 100); do bytes=$((bytes + $(cat "$work/c.$i" 2>/dev/null || echo 0))); rm -f "$work/c.$i"; done
echo
echo "3. 100 concurrent 5 MB downloads through Kiv ($failed failed)"
awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "   aggregate %.1f MB/s (%.0f MB in %.1f s)\n", b / 1e6 / (e - s), b / 1e6, e - s }'
printf '   peak RSS (kB):'
for n in auth relay1 relay2 relay3 client1; do printf ' %s %s' "$n" "${peak[$n]}"; done
echo

# --- 4. 100 idle streams on the client ------------------------------------------
hold=$(free_port)
proc_start -i - "$work/hold.log" python3 - "$hold" <<'PY'
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(256)
held = []
s.settimeout(120)
try:
    while True:
        c, _ = s.accept(); held.append(c)
except Exception:
    pass
PY
wait_port 10 "$hold" || die "the holding server did not start"
before=$(rss_kb "${pid[client1]}")
proc_start -i - /dev/null python3 - "$socks" "$hold" "$work/idle.ready" <<'PY'
import socket, sys, time
socks, hold, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for _ in range(100):
    c = socket.create_connection(("127.0.0.1", socks), timeout=60)
    c.sendall(b"\x05\x01\x00"); c.recv(2)
    c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + hold.to_bytes(2, "big"))
    conns.append(c)
for c in conns:
    r = b""
    while len(r) < 10:
        r += c.recv(10 - len(r))
    assert r[1] == 0, r
open(ready, "w").write("ok")
time.sleep(60)
PY
wait_file 60 "$work/idle.ready" || die "the idle streams did not open"
sleep 1
after=$(rss_kb "${pid[client1]}")
echo
echo "4. 100 idle open streams on the client"
awk -v a="$after" -v b="$before" 'BEGIN {
  printf "   client RSS %d kB -> %d kB: %.1f kB per idle stream (target <= 30)\n", b, a, (a - b) / 100 }'
