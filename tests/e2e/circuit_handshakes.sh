#!/usr/bin/env bash
# The X25519 circuit handshake beside the 0.0.7 one, on one loopback testnet
# (an authority, four exit relays, three clients with pinned paths, one
# without, and a hidden service; tools/kiv-testnet.sh):
#   1. all modern: every router publishes "opt onion-key-x25519" and the
#      authority's directory carries it; every link is TLS 1.3 (status block
#      and metrics); every hop of every client's circuit
#      is x25519 (the route line says so), streams and the hidden service
#      work, and no node counts a single 0.0.7 handshake (status block of
#      SIGUSR1, and the metrics port of a client and a relay); the status
#      block names each hop's kind, "rend" for a rendezvous's joined hop;
#   2. mixed, after relay4 and the authority reload with ModernCrypto 0 and
#      client2 restarts with it: the directory (from a 0.0.7-mode authority)
#      still carries the other relays' keys but not theirs;
#        client1: relay1, relay4 (0.0.7-mode middle), relay2 -> x25519 tap x25519
#        client2 (0.0.7 mode): relay1, relay3, relay2  -> tap tap tap
#        client3: relay1, relay3, relay4 (0.0.7-mode exit) -> x25519 x25519 tap
#      and streams work through each; no handshake failed anywhere.
# Every wait is bounded; only the processes started here are stopped.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
testnet_scratch handshakes-e2e
show_logs() { log_tail -n 10 -e '\[(warn|err)\]' "$NET"/*/kiv.log; }
FAIL_HOOK=show_logs

# 0. A relay's X25519 key file that does not read back is reported by
#    --verify-config, as the other keys are.
mkdir -p -m 700 "$work/cfg/data/keys"
printf 'ORPort 9001\nNickname listed\nAddress 127.0.0.1\nDataDirectory %s/cfg/data\n' "$work" >"$work/cfg/relay"
"$KIV" --verify-config -f "$work/cfg/relay" >/dev/null 2>&1 || fail "a relay without keys yet failed --verify-config"
printf -- '-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n' >"$work/cfg/data/keys/onion-x25519.key"
out=$("$KIV" --verify-config -f "$work/cfg/relay" 2>&1) && fail "a broken X25519 key passed --verify-config: $out"
grep -qF "The key in '$work/cfg/data/keys/onion-x25519.key' cannot be read." <<<"$out" ||
  fail "--verify-config said: $out"
echo "--verify-config: a broken onion-x25519.key is reported"

# 1. The network. Each client's path is pinned (entry relay1, the exit named,
#    the middle the one router left), never through the authority.
export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
client1_metrics=$(free_port 127.0.0.1)
relay1_metrics=$(free_port 127.0.0.11)
export KIV_TESTNET_CONF_client1=$'EntryNodes relay1\nExitNodes relay2\nExcludeNodes auth,relay3\n'"MetricsPort 127.0.0.1:$client1_metrics"
export KIV_TESTNET_CONF_client2=$'EntryNodes relay1\nExitNodes relay2\nExcludeNodes auth,relay4'
export KIV_TESTNET_CONF_client3=$'EntryNodes relay1\nExitNodes relay4\nExcludeNodes auth,relay2'
export KIV_TESTNET_CONF_relay1="MetricsPort 127.0.0.11:$relay1_metrics"
testnet start -n 4 -e 4 -c 4 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }

mkdir -p "$work/www"
PAGE="through the handshakes $RANDOM$RANDOM"
echo "$PAGE" >"$work/www/index.html"
web_serve "$work/www" "$work/http.log" || fail "the web server did not start"

directory() {
  curl -sf --max-time 10 "http://$(net_get "$NET" auth addr):$(net_get "$NET" auth dir)/"
}
# keyed_routers: the routers whose descriptor in the directory has the line.
keyed_routers() {
  directory | awk '/^router /{name = $2} $1 == "opt" && $2 == "onion-key-x25519" && length($3) == 44 {print name}' |
    sort | tr '\n' ' ' | sed 's/ $//'
}
fetch() {  # client: the page through its SOCKS port
  [[ $(curl -s --max-time 30 --socks5-hostname "127.0.0.1:$(net_get "$NET" "$1" socks)" \
    "http://localhost:$WEB_PORT/index.html") == "$PAGE" ]]
}
# route_of client: the route of the client's last stream, from its log.
route_of() { last_route "$NET/$1/kiv.log" | sed 's/^circ ([^)]*): //'; }
expect_route() {  # client route
  fetch "$1" || wait_until 60 fetch "$1" || fail "$1 cannot fetch the page"
  local got
  got=$(route_of "$1")
  [[ $got == "$2" ]] || fail "$1's route is '$got', expected '$2'"
  echo "$1: $got"
}
# status node: the node's status block (SIGUSR1), its handshake lines.
status_of() {
  local log=$NET/$1/kiv.log before
  before=$(grep -c 'Status: up ' "$log" || true)
  net_signal "$NET" "$1" USR1
  # shellcheck disable=SC2317
  more() { [[ $(grep -c 'Status: up ' "$log" || true) -gt $before ]]; }
  wait_until 10 more || fail "$1 logged no status block"
  sleep 0.5
  # From the last block's first line to the end of the log.
  awk '/Status: up /{buf = ""} {buf = buf $0 "\n"} END {printf "%s", buf}' "$log"
}
metric() {  # address:port sample-name-and-labels
  curl -sf --max-time 10 "http://$1/metrics" | awk -v k="$2" '$1 == k {print $2}'
}

# 2. All modern.
[[ $(keyed_routers) == "auth relay1 relay2 relay3 relay4" ]] ||
  fail "routers with an X25519 key in the directory: '$(keyed_routers)'"
grep -qE '^opt onion-key-x25519 [A-Za-z0-9+/]{43}=$' "$NET/relay1/data/router.desc" ||
  fail "relay1's router.desc has no X25519 key line"
expect_route client1 "relay1(open) relay4(open) relay2(open) handshakes: x25519 x25519 x25519"
expect_route client2 "relay1(open) relay3(open) relay2(open) handshakes: x25519 x25519 x25519"
expect_route client3 "relay1(open) relay3(open) relay4(open) handshakes: x25519 x25519 x25519"

testnet add service -t "127.0.0.1:$WEB_PORT" -d "$NET" >"$work/service.out" 2>&1 ||
  { cat "$work/service.out"; fail "the service node did not start"; }
onion=$(cat "$NET/service/hs/hostname")
# From the client without a pinned path: an introduction takes four hops.
hs_fetch() {
  [[ $(curl -s --max-time 30 --socks5-hostname "127.0.0.1:$(net_get "$NET" client4 socks)" \
    "http://$onion/index.html") == "$PAGE" ]]
}
wait_until 120 hs_fetch || fail "client4 cannot reach the hidden service $onion"
echo "hidden service: $onion reached"

for node in auth relay1 relay2 relay3 relay4 client1 client2 client3 client4 service; do
  s=$(status_of "$node")
  grep -q 'Status: circuit handshakes as router: x25519 [0-9]* (0 failed), tap 0 (0 failed)\.' <<<"$s" ||
    fail "$node's status: $(grep 'handshakes as router' <<<"$s")"
  grep -q 'Status: circuit handshakes as client: x25519 [0-9]* (0 failed), tap 0 (0 failed)\.' <<<"$s" ||
    fail "$node's status: $(grep 'handshakes as client' <<<"$s")"
  # Every link between Kiv nodes runs TLS 1.3.
  grep -qE 'Status: open links by TLS version: 1\.3 [1-9][0-9]*, 1\.2 0, 1\.1 0, 1\.0 0\.' <<<"$s" ||
    fail "$node's status: $(grep 'open links by TLS' <<<"$s")"
done
for m in "127.0.0.1:$client1_metrics" "127.0.0.11:$relay1_metrics"; do
  [[ $(metric "$m" 'kiv_links_opened_total{tls="1.3"}') -ge 1 ]] || fail "$m counts no TLS 1.3 link"
  for v in 1.2 1.1 1.0; do
    [[ $(metric "$m" "kiv_links_opened_total{tls=\"$v\"}") == 0 ]] || fail "$m counts a TLS $v link"
  done
done
s=$(status_of client2)
grep -qE 'Status: circuit relay1:[0-9]+ \(open, general\): relay1 x25519, relay3 x25519, relay2 x25519\.' <<<"$s" ||
  fail "client2's status block lists no all-x25519 circuit: $(grep 'Status: circuit ' <<<"$s")"
s=$(status_of client4)
grep -qE 'Status: circuit .*\(open, client_rend_joined\): .* x25519, .* rend\.' <<<"$s" ||
  fail "client4's status block lists no joined rendezvous circuit: $(grep 'Status: circuit ' <<<"$s")"
# Every relay answered CREATEs, all of them X25519 ones.
for r in relay1 relay2 relay3 relay4; do
  grep -q 'handshakes as router: x25519 [1-9]' <<<"$(status_of "$r")" || fail "$r answered no X25519 CREATE"
done
n=$(metric "127.0.0.1:$client1_metrics" 'kiv_circuit_handshakes_total{kind="x25519",side="client"}')
[[ $n -ge 3 ]] || fail "client1's metrics count $n X25519 client handshakes"
[[ $(metric "127.0.0.1:$client1_metrics" 'kiv_circuit_handshakes_total{kind="tap",side="client"}') == 0 ]] ||
  fail "client1's metrics count 0.0.7 handshakes"
n=$(metric "127.0.0.11:$relay1_metrics" 'kiv_circuit_handshakes_total{kind="x25519",side="router"}')
[[ $n -ge 3 ]] || fail "relay1's metrics count $n X25519 router handshakes"
echo "all modern: every link TLS 1.3, every hop x25519, no 0.0.7 handshake counted anywhere"

# 3. Mixed: relay4 and the authority turn to exactly 0.0.7 by a reload.
for node in relay4 auth; do
  echo "ModernCrypto 0" >>"$NET/$node/kivrc"
  net_signal "$NET" "$node" HUP
  wait_text 20 "$NET/$node/kiv.log" "Rebuilt and uploaded this router's descriptor." ||
    fail "$node did not republish its descriptor after the reload"
done
relays_only() { [[ $(keyed_routers) == "relay1 relay2 relay3" ]]; }
wait_until 30 relays_only || fail "routers with an X25519 key in the directory: '$(keyed_routers)'"
echo "ModernCrypto 0 on relay4 and the authority: the directory carries relay1-3's keys only"

# Fresh clients take the new directory; client2 is exactly a 0.0.7 client.
echo "ModernCrypto 0" >>"$NET/client2/kivrc"
testnet restart client1 client2 client3 -d "$NET" >"$work/restart.out" 2>&1 ||
  { cat "$work/restart.out"; fail "the clients did not restart"; }
expect_route client1 "relay1(open) relay4(open) relay2(open) handshakes: x25519 tap x25519"
expect_route client2 "relay1(open) relay3(open) relay2(open) handshakes: tap tap tap"
expect_route client3 "relay1(open) relay3(open) relay4(open) handshakes: x25519 x25519 tap"
[[ $(metric "127.0.0.11:$relay1_metrics" 'kiv_circuit_handshakes_total{kind="tap",side="router"}') -ge 1 ]] ||
  fail "relay1 counted no 0.0.7 CREATE from client2"
for node in auth relay1 relay2 relay3 relay4 client1 client2 client3; do
  s=$(status_of "$node")
  if grep 'Status: circuit handshakes' <<<"$s" | grep -v '(0 failed), tap [0-9]* (0 failed)'; then
    fail "$node counted failed handshakes"
  fi
done
grep -q 'handshakes as router: x25519 [0-9]* (0 failed), tap [1-9]' <<<"$(status_of relay4)" ||
  fail "relay4 (0.0.7 mode) answered no 0.0.7 CREATE"

for f in "$NET"/*/kiv.log; do
  if grep -E '\[err\]|Assertion|Bug\.' "$f"; then fail "$f logged a failure"; fi
done
echo "circuit handshakes end to end: ok"
