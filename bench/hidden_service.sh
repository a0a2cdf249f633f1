#!/usr/bin/env bash
# End-to-end measurement of hidden-service connections on a loopback testnet
# (an authority, five relays, two exits among them, six clients, and a
# service node publishing a local HTTP server). One run, figures as ratios
# measured in the same run:
#
#   latency  time from the SOCKS request for the .onion name to the first
#            byte of the answer (a client that has never seen the service;
#            the median of five such clients, asked one after another),
#            against the sum of the circuit builds and cryptography the
#            request needs: the client's rendezvous circuit (three hops),
#            its introduction circuit (four hops) and the service's circuit
#            to the rendezvous point (four hops), each build measured on
#            this network with kiv_circuit_probe over open links (the median
#            of 20), plus the rendezvous handshake's own cryptography
#            (bounded by one circuit's handshake cryptography, also measured
#            by the probe, median of 20). Medians, so that a moment of
#            contention on a shared machine weighs on neither side alone.
#            The descriptor fetch and the streams ride circuits the client
#            keeps ready. Target: at most 1.5x.
#   bulk     throughput of one download through the six-hop rendezvous
#            circuit against the same download through a three-hop exit
#            stream.
#
# Every node runs with BandwidthRate and BandwidthBurst raised, so that the
# buckets cap neither figure.
#
# With HS_BENCH_KEEP=DIR the network runs in DIR, which is kept with every
# node's log (at HS_BENCH_LOGLEVEL, default debug, stamped to the
# microsecond) for a timeline of the request.
#
#   bench/hidden_service.sh [KIV] [SIZE_MB]
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/kiv-lib.sh"
KIV=$(realpath "${1:-$KIV_SRC/build/kiv}")
SIZE_MB=${2:-20}
BANDWIDTH=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
export KIV_TESTNET_CONF=$BANDWIDTH
KEEP=${HS_BENCH_KEEP:-}
SVC_LOGLEVEL=notice
if [[ -n $KEEP ]]; then
  SVC_LOGLEVEL=${HS_BENCH_LOGLEVEL:-debug}
  export KIV_TESTNET_LOGLEVEL=$SVC_LOGLEVEL KIV_LOG_MICROSECONDS=1
  D=$(realpath -m "$KEEP")
else
  D=$(mktemp -d /tmp/kiv-hs-bench.XXXXXX)
fi
cleanup() {
  proc_stop -s KILL
  testnet stop -d "$D" >/dev/null 2>&1
  if [[ -n $KEEP ]]; then echo "logs kept in $D" >&2; else rm -rf "$D"; fi
}
trap cleanup EXIT
die() { echo "bench: $*" >&2; exit 1; }

testnet start -n 5 -e 2 -c 6 -p 3 -w 150 -k "$KIV" -d "$D" >/dev/null || die "the network did not form"
ONION_SOCKS=()
for c in 1 2 3 4 5; do ONION_SOCKS+=("$(net_get "$D" "client$c" socks)"); done
EXIT_SOCKS=$(net_get "$D" client6 socks)

mkdir -p "$D/www"
echo small >"$D/www/small"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$D/www/big"
web_serve "$D/www" || die "the web server did not start"
HTTP_PORT=$WEB_PORT
# The service logs at its own level (notice unless the logs are kept).
KIV_TESTNET_LOGLEVEL=$SVC_LOGLEVEL testnet add service -t "127.0.0.1:$HTTP_PORT" -d "$D" >/dev/null ||
  die "the service node did not start"
ONION=$(cat "$D/service/hs/hostname") || die "no hostname"

# The service must have published before client1 asks: wait until the
# authority serves its descriptor (with introduction points listed).
AUTH=$(net_get "$D" authority addr):$(net_get "$D" authority dir)
ID=${ONION%.onion}
# The introduction points are routers of this network, named in the
# descriptor. (Its size says little: three of them take it to 295 bytes.)
ROUTER_NAMES=$(net_nodes "$D" routers | awk '{ print $1 }' | paste -sd '|')
published() { curl -s --max-time 5 "http://$AUTH/rendezvous/$ID" | grep -qaE "$ROUTER_NAMES"; }
WAIT_STEP=0.5 wait_until 150 published || die "the service's descriptor was not published"
sleep 2

t_first() {  # socks url -> seconds to the first byte
  curl -s -o /dev/null --max-time 120 -w '%{time_starttransfer}' --socks5-hostname "127.0.0.1:$1" "$2"
}
speed() {  # socks url -> bytes per second
  curl -s -o /dev/null --max-time 300 -w '%{speed_download}' --socks5-hostname "127.0.0.1:$1" "$2"
}

# The HTTP server's own first request pays for its lazy start-up (several
# milliseconds): not something the measured path should be charged with.
curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$HTTP_PORT/small" || die "the HTTP server does not answer"

PROBE=$(dirname "$KIV")/kiv_circuit_probe
routers=$D/routers
net_descriptors "$D" >"$routers"
"$PROBE" "$routers" "" 30 time:20 >"$D/probe.out" 2>"$D/probe.err" || die "the circuit probe failed"
build_ms=$(sed -n 's/^BUILD_MEDIAN_MS //p' "$D/probe.out")
build4_ms=$(sed -n 's/^BUILD4_MEDIAN_MS //p' "$D/probe.out")
crypto_ms=$(sed -n 's/^CRYPTO_MEDIAN_MS //p' "$D/probe.out")

onion_firsts=()
for s in "${ONION_SOCKS[@]}"; do
  onion_firsts+=("$(t_first "$s" "http://$ONION/small")")
done
exit_first=$(t_first "$EXIT_SOCKS" "http://127.0.0.1:$HTTP_PORT/small")
onion_bulk=$(speed "${ONION_SOCKS[0]}" "http://$ONION/big")
exit_bulk=$(speed "$EXIT_SOCKS" "http://127.0.0.1:$HTTP_PORT/big")

python3 - "${onion_firsts[*]}" "$exit_first" "$onion_bulk" "$exit_bulk" "$SIZE_MB" "$build_ms" \
  "$build4_ms" "$crypto_ms" <<'EOF'
import statistics, sys
firsts = [float(x) for x in sys.argv[1].split()]
ef, ob, eb, mb, build, build4, crypto = (float(x) for x in sys.argv[2:])
of = statistics.median(firsts)
floor = (build + 2 * build4 + crypto) / 1000
print(f".onion first byte (median):        {of * 1000:8.1f} ms  (runs: {', '.join(f'{x * 1000:.1f}' for x in firsts)})")
print(f"circuit builds (probe, medians):   {build:8.1f} ms three hops, {build4:.1f} ms four hops")
print(f"one circuit's handshake crypto:    {crypto:8.1f} ms (median)")
print(f"needed: 3 + 4 + 4 hops + crypto:   {floor * 1000:8.1f} ms")
print(f"latency ratio (target <= 1.5):     {of / floor if floor else float('nan'):8.2f}")
print(f"(exit stream first byte on a ready circuit: {ef * 1000:.1f} ms)")
print(f"bulk {mb:.0f} MiB, six-hop rendezvous:  {ob / 1e6:8.2f} MB/s")
print(f"bulk {mb:.0f} MiB, three-hop exit:      {eb / 1e6:8.2f} MB/s")
print(f"throughput ratio (rend / exit):    {ob / eb if eb else float('nan'):8.2f}")
EOF
