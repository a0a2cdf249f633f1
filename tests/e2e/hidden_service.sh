#!/usr/bin/env bash
# A hidden service on a loopback testnet (an authority, five relays, two
# clients): a separate service node publishes a local HTTP server, and curl
# on a client reaches it by its .onion name through the client's SOCKS port.
# Checked: the page arrives (also to a client that half-closes); the client
# never connects to the service's own ports; an unknown .onion name gets a
# SOCKS failure quickly, and malformed
# .onion names are refused by the client itself; with the
# service's first introduction point (a relay) killed, a fresh client still
# gets the page; a service restarted from its directory keeps its name and
# is reached again. Every wait is bounded; only processes started here (and
# by the launcher, tools/kiv-testnet.sh, which stops its own) are ended, by
# PID.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
D=$(mktemp -d /tmp/kiv-hs-e2e.XXXXXX)
SVC=$D/service
WAIT_STEP=0.5
cleanup() {
  proc_stop
  testnet stop -d "$D" >/dev/null 2>&1
  [[ -n ${KIV_KEEP:-} ]] || rm -rf "$D"
}
trap cleanup EXIT
show_logs() {
  log_tail -n 8 -e '\[(warn|err)\]' "$D"/*/kiv.log
  echo "---- service (info, last lines)"
  tail -n 40 "$SVC/kiv.log" 2>/dev/null
}
FAIL_HOOK=show_logs

testnet start -n 5 -e 2 -c 2 -p 3 -w 150 -k "$KIV" -d "$D" >/dev/null || fail "the network did not form"
SOCKS1=$(net_get "$D" client1 socks)
SOCKS2=$(net_get "$D" client2 socks)

# The local service: a small HTTP server on loopback.
mkdir -p "$D/www"
PAGE="hidden page $RANDOM$RANDOM"
echo "$PAGE" >"$D/www/index.html"
web_serve "$D/www" || fail "the web server did not start"
HTTP_PORT=$WEB_PORT

# The network carries ordinary streams first (links between the relays take
# a little while to form after the directory lists them all).
direct() { [[ $(curl -s --max-time 20 --socks5-hostname "127.0.0.1:$1" "http://127.0.0.1:$HTTP_PORT/") == "$PAGE" ]]; }
wait_until 150 direct "$SOCKS1" || fail "client1 cannot reach the web server through an exit"

# The service node: a client-only node hosting the service.
testnet add service -t "127.0.0.1:$HTTP_PORT" -d "$D" >/dev/null || fail "the service node did not start"
SVC_SOCKS=$(net_get "$D" service socks)
wait_file 20 "$SVC/hs/hostname" || fail "the service wrote no hostname file"
ONION=$(cat "$SVC/hs/hostname")
[[ $ONION =~ ^[a-z2-7]{16}\.onion$ ]] || fail "hostname file holds '$ONION'"
[[ $(stat -c %a "$SVC/hs") == 700 && $(stat -c %a "$SVC/hs/private_key") == 600 &&
   $(stat -c %a "$SVC/hs/hostname") == 600 ]] || fail "service files are not private"

fetch() {  # socks-port [max-time]
  curl -s --max-time "${2:-30}" --socks5-hostname "127.0.0.1:$1" "http://$ONION/" 2>/dev/null
}
got_page() { [[ $(fetch "$1") == "$PAGE" ]]; }

# 1. The page, by name, through client1.
wait_until 150 got_page "$SOCKS1" || fail "client1 could not fetch the page from $ONION"
grep -q "Successfully stored rend desc '${ONION%.onion}'" "$D/client1/kiv.log" ||
  fail "client1 never fetched the descriptor"

# 1b. A client that shuts down its sending side at the end of its request
# (ncat's default) still gets the answer: the service carries the
# half-close.
out=$(printf 'GET / HTTP/1.0\r\n\r\n' | timeout 60 ncat --proxy "127.0.0.1:$SOCKS1" \
  --proxy-type socks5 --proxy-dns remote "$ONION" 80 2>/dev/null | tail -n 1)
[[ $out == "$PAGE" ]] || fail "ncat (half-closing) got '$out' from $ONION"

# 2. The client never connected to the service's own ports, and never
# learned them.
client1_pid=$(net_get "$D" client1 pid)
if ss -Htnp 2>/dev/null | grep "pid=$client1_pid," | grep -qE ":($HTTP_PORT|$SVC_SOCKS)\b"; then
  fail "client1 has a connection to the service's ports"
fi
grep -qE "[:]($HTTP_PORT|$SVC_SOCKS)\b" "$D/client1/kiv.log" && fail "client1's log names a service port"

# 3. An unknown service: a SOCKS failure, soon.
start=$(date +%s)
curl -s --max-time 90 --socks5-hostname "127.0.0.1:$SOCKS1" "http://aaaaaaaaaaaaaaaa.onion/" >/dev/null 2>&1
rc=$?
took=$(($(date +%s) - start))
[[ $rc == 97 ]] || fail "an unknown .onion name gave curl status $rc (expected a SOCKS failure, 97)"
((took <= 60)) || fail "the SOCKS failure for an unknown name took $took s"

# 3b. Malformed .onion names (a short ID, a name below a valid ID, an ID
# with a character outside base32, one in upper case) are refused
# by the client itself with a SOCKS failure: never sent to an exit, whose
# resolver would see them.
tag=q$RANDOM$RANDOM
for name in "$tag.onion" "$tag.${ONION%.onion}.onion" "${tag}xxxxxxxxxxxx01.onion" "$tag.ONION"; do
  start=$(date +%s)
  curl -s --max-time 30 --socks5-hostname "127.0.0.1:$SOCKS1" "http://$name/" >/dev/null 2>&1
  rc=$?
  [[ $rc == 97 ]] || fail "the malformed name $name gave curl status $rc (expected a SOCKS failure, 97)"
  (($(date +%s) - start <= 5)) || fail "the refusal of $name was not immediate"
  grep -qF "Refusing request for '$name': not a valid hidden-service address" "$D/client1/kiv.log" ||
    fail "client1 did not log its refusal of $name"
done
for f in "$D"/*/kiv.log; do
  [[ $f == "$D/client1/kiv.log" ]] && continue
  grep -q "$tag" "$f" && fail "a malformed .onion name reached $f"
done

# 4. The first introduction point that is a relay is killed; a fresh client
# still reaches the service.
victim=""
for n in $(sed -n 's/.*Picked router \([A-Za-z0-9]*\) as an intro point.*/\1/p' "$SVC/kiv.log"); do
  [[ $n == relay* ]] && { victim=$n; break; }
done
[[ -n $victim ]] || fail "the service picked no relay as introduction point"
net_signal "$D" "$victim" TERM || fail "$victim's recorded PID is not running it"
wait_until 150 got_page "$SOCKS2" || fail "with intro point $victim gone, client2 could not fetch the page"

# 5. A restarted service keeps its name and is reached again.
testnet restart service -d "$D" >/dev/null || fail "the service did not restart"
[[ $(grep -c 'Loading hidden-service keys' "$SVC/kiv.log") -eq 2 ]] || fail "the service did not load its keys again"
[[ $(cat "$SVC/hs/hostname") == "$ONION" ]] || fail "the restarted service changed its name"
wait_until 150 got_page "$SOCKS1" || fail "client1 could not reach the restarted service"
echo "ok: $ONION served its page, refused an unknown name in $took s, survived losing $victim and a restart"
