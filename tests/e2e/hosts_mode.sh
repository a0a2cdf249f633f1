#!/usr/bin/env bash
# Streams and a hidden service on separate hosts: the launcher's hosts mode
# (tools/kiv-testnet.sh start --hosts) puts an authority, four relays (two
# exits with the default exit policy), two clients, a hidden service and an
# origin web server each in a network namespace of its own, on addresses of
# 198.18.0.0/15 joined by a bridge and to nothing else. Checked:
#   - status shows each node's host address and every router running;
#   - from a client's host, curl through its SOCKS port reaches the origin
#     by name (resolved at the exit) and by address, in every SOCKS flavour;
#     10 MB arrive byte-identical, and 20 concurrent downloads complete;
#   - a closed port and a name that does not resolve get SOCKS failures;
#   - killing the middle relay of a download's circuit ends it with an
#     error, and the next request succeeds;
#   - the hidden service's page comes back by its .onion name on both
#     clients, an unknown name is refused, and a restarted service is reached
#     again under the same name;
#   - no host reaches anything outside the range; map draws the network;
#   - stop removes every namespace and process the network made, and a start
#     over the remains of a crashed run removes them first.
# Skips (status 77) only when network namespaces cannot be made here.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
testnet_scratch hosts-e2e
show_logs() { log_tail -n 8 -e '\[(warn|err)\]' "$NET"/*/kiv.log; }
FAIL_HOOK=show_logs
on() { testnet exec -d "$NET" "$@"; }

export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
rc=0
testnet start --hosts -n 4 -e 2 -c 2 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/start.out" 2>&1 || rc=$?
if ((rc == 4)); then
  echo "skipped: cannot create namespaces ($(tail -n 1 "$work/start.out"))"
  exit 77
fi
((rc == 0)) || { cat "$work/start.out"; fail "the network did not form on separate hosts"; }
tag=$(printf '%s' "$NET" | sha1sum | cut -c1-8)

# 1. Every node on its own host address.
testnet status -d "$NET" >"$work/status" || fail "status failed"
for n in auth relay1 relay2 relay3 relay4 client1 client2; do
  addr=$(net_get "$NET" "$n" addr)
  [[ $addr == 198.1[89].* ]] || fail "$n has address $addr"
  grep -q "^$n .* $addr " "$work/status" || fail "status does not show $n at $addr"
  [[ $(net_host "$NET" "$n") == "kivtn-$tag-$n" ]] || fail "$n has no host of its own"
  on "$n" ip -4 -o addr show dev eth0 | grep -q " $addr/15 " || fail "$n's host does not hold $addr"
done
grep -q "yes, running" "$work/status" || fail "no router is listed as running"
grep -E '^(auth|relay)' "$work/status" | grep -vq "yes, running" && fail "a router is not running: $(cat "$work/status")"
# Routers listen on their own address, never on a loopback one.
for n in auth relay1 relay3; do
  on "$n" ss -Hltn | grep -q "$(net_get "$NET" "$n" addr):9001" || fail "$n does not listen on its address"
  on "$n" ss -Hltn | grep -q '127\.0\.0\.' && fail "$n listens on a loopback address"
done
# Nothing beyond the range: no route out of any host.
on client1 ip route get 8.8.8.8 >/dev/null 2>&1 && fail "client1's host has a route out of the range"

# 2. The origin's files: a page, 10 MB and a file for concurrent downloads.
www=$NET/origin/www
echo "hello from the origin" >"$www/index.html"
head -c 10000000 /dev/urandom >"$www/big"
head -c 200000 /dev/urandom >"$www/small"
# shellcheck disable=SC2016 # expanded on the client's host
fetch() { on "$1" sh -c 'curl -s --max-time 60 '"$2"' $KIV_SOCKS '"$3"; }
page_ok() { [[ $(fetch client1 --socks5-hostname http://origin/index.html) == "hello from the origin" ]]; }
wait_until 120 page_ok || fail "client1 cannot reach the origin by name through the network"
for flavour in --socks4 --socks4a --socks5 --socks5-hostname; do
  out=$(fetch client1 "$flavour" http://198.18.2.1/index.html) || fail "curl $flavour failed"
  [[ $out == "hello from the origin" ]] || fail "curl $flavour by address got '$out'"
done
out=$(fetch client2 --socks4a http://origin/index.html)
[[ $out == "hello from the origin" ]] || fail "client2 by name (SOCKS 4a) got '$out'"
echo "socks4, socks4a, socks5, socks5-hostname, by name and by address: ok"

# 3. Refusals come back as SOCKS failures.
for what in "a closed port|http://198.18.2.1:81/" "a name that does not resolve|http://no-such-host.invalid/"; do
  rc=0
  # shellcheck disable=SC2016
  on client1 sh -c 'curl -s --max-time 60 -o /dev/null --socks5-hostname $KIV_SOCKS '"${what#*|}" || rc=$?
  ((rc != 0 && rc != 28)) || fail "${what%%|*}: curl status $rc"
done
echo "a closed port and an unknown name: refused"

# 4. 10 MB byte for byte; 20 concurrent downloads.
# shellcheck disable=SC2016
on client1 sh -c 'curl -s --max-time 120 --socks5-hostname $KIV_SOCKS -o '"$work/big.got"' http://origin/big' ||
  fail "the 10 MB download failed"
cmp -s "$www/big" "$work/big.got" || fail "the 10 MB download differs"
pids=()
for i in $(seq 20); do
  # shellcheck disable=SC2016
  proc_start /dev/null bash "$KIV_LIB_DIR/kiv-testnet.sh" exec -d "$NET" client2 sh -c \
    'curl -s --max-time 120 --socks5-hostname $KIV_SOCKS -o '"$work/small.$i"' http://origin/small'
  pids+=("$PROC_PID")
done
for p in "${pids[@]}"; do proc_wait "$p" 130 || fail "a concurrent download failed"; done
for i in $(seq 20); do cmp -s "$www/small" "$work/small.$i" || fail "concurrent download $i differs"; done
echo "10 MB byte-identical, 20 concurrent downloads: ok"

# 5. The middle relay of a download dies: the download ends with an error.
#    The download is slow enough (about 50 s) that the kill always lands
#    while it runs, however busy the machine.
log1=$NET/client1/kiv.log
sent_before=$(grep -c "Address/port sent" "$log1")
# shellcheck disable=SC2016
proc_start /dev/null bash "$KIV_LIB_DIR/kiv-testnet.sh" exec -d "$NET" client1 sh -c \
  'curl -s --max-time 120 --limit-rate 200K --socks5-hostname $KIV_SOCKS -o '"$work/big.partial"' http://origin/big'
dl=$PROC_PID
wait_file 30 "$work/big.partial" || fail "the download did not start"
# The download's circuit: the route the client logs as it attaches the
# stream, on the line before the one that says its BEGIN went out. (Not
# the route of a circuit found by its ID: IDs are per link, so two of the
# client's circuits through different first hops may share one.)
sent_now() { (($(grep -c "Address/port sent" "$log1") > sent_before)); }
wait_until 30 sent_now || fail "the download's stream was not sent"
route=$(grep -B2 "Address/port sent" "$log1" | grep -o "circ (length [0-9]*, exit [a-z0-9]*): .*" | tail -n 1)
# A relay of the circuit after its first hop: the middle one (the exit of a
# two-hop circuit), or the exit when the middle is the authority (which the
# hidden service below needs).
middle=$(awk '{ print ($7 ~ /^auth\(/ ? $8 : $7) }' <<<"$route" | sed 's/(.*//')
[[ -n $middle && $middle != auth ]] && net_signal "$NET" "$middle" KILL || fail "no relay to kill in '$route'"
rc=0
proc_wait "$dl" 130 || rc=$?
((rc != 0)) || fail "the download survived its middle relay ($route; $(stat -c %s "$work/big.partial") bytes)"
((rc != 28)) || fail "the download hung until curl's time-out"
wait_until 60 page_ok || fail "no request succeeded after $middle died"
echo "killing $middle ended the download (curl status $rc); the next request succeeded"
# The network is made whole again.
testnet restart "$middle" -d "$NET" >/dev/null || fail "$middle did not restart"

# 6. A hidden service for the origin, on a host of its own.
testnet add service -t 198.18.2.1:80 -d "$NET" >"$work/service.out" 2>&1 ||
  { cat "$work/service.out"; fail "the service node did not start"; }
ONION=$(cat "$NET/service/hs/hostname")
[[ $(net_get "$NET" service addr) == 198.18.1.* ]] || fail "the service is not on a host of its own"
# shellcheck disable=SC2016
onion_page() { [[ $(on "$1" sh -c 'curl -s --max-time 30 --socks5-hostname $KIV_SOCKS http://'"$ONION"'/index.html') == "hello from the origin" ]]; }
wait_until 150 onion_page client1 || fail "client1 could not fetch the page from $ONION"
wait_until 150 onion_page client2 || fail "client2 could not fetch the page from $ONION"
rc=0
# shellcheck disable=SC2016
on client1 sh -c 'curl -s --max-time 90 -o /dev/null --socks5-hostname $KIV_SOCKS http://aaaaaaaaaaaaaaaa.onion/' || rc=$?
((rc == 97)) || fail "an unknown .onion name gave curl status $rc (expected a SOCKS failure, 97)"
testnet restart service -d "$NET" >/dev/null || fail "the service did not restart"
[[ $(cat "$NET/service/hs/hostname") == "$ONION" ]] || fail "the restarted service changed its name"
wait_until 150 onion_page client1 || fail "client1 could not reach the restarted service"
echo "hidden service $ONION: served both clients, refused an unknown name, survived a restart"

# 7. The picture.
testnet map -d "$NET" -o "$work/map" >"$work/map.out" 2>&1 || { cat "$work/map.out"; fail "map failed"; }
[[ -s $work/map.png && -s $work/map.svg ]] || fail "map drew nothing"
grep -q '"relay1" -- \|-- "relay1"' "$work/map.dot" || fail "the map shows no link of relay1"

# 8. stop removes everything; a start over a crashed run's remains cleans
#    them first.
testnet stop -d "$NET" >/dev/null || fail "stop failed"
[[ -z $(ip netns list | grep "^kivtn-$tag-") ]] || fail "stop left namespaces: $(ip netns list | grep "^kivtn-$tag-")"
[[ ! -e /etc/netns/kivtn-$tag-auth && ! -e /run/kiv-testnet/$tag ]] || fail "stop left the hosts' files"
ip netns add "kivtn-$tag-relay9"  # what a crashed run leaves
ip netns exec "kivtn-$tag-relay9" sleep 600 &
stale=$!
rc=0
testnet start --hosts -n 1 -e 1 -c 0 -p 3 -k "$KIV" -d "$NET" >"$work/restart.out" 2>&1 || rc=$?
((rc == 0)) || { cat "$work/restart.out"; fail "the second start failed"; }
ip netns list | grep -q "^kivtn-$tag-relay9" && fail "the stale namespace survived a new start"
wait_until 5 _kiv_ended "$stale" || fail "the stale namespace's process survived"
wait "$stale" 2>/dev/null
testnet stop -d "$NET" >/dev/null
[[ -z $(ip netns list | grep "^kivtn-$tag-") ]] || fail "the second stop left namespaces"
for f in "$NET"/*/kiv.log; do
  if grep -E '\[err\]|Assertion' "$f"; then fail "$f logged a failure"; fi
done
echo "hosts mode: ok"
