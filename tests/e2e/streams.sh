#!/usr/bin/env bash
# Application streams end to end: a testnet of an authority, three relays
# (exits for loopback destinations only) and a client with a SOCKS port
# (tools/kiv-testnet.sh), all on loopback, in front of a local HTTP server. Real clients (curl in every SOCKS flavour,
# OpenBSD nc, ncat, socat, proxychains4, a raw SOCKS client in python) fetch pages through three hops:
#   - SOCKS 4, 4a, 5 and 5 with host names all work, from every client;
#   - ncat and socat shut down their sending side at the end of their
#     input (their default) and still get the answer (the half-close);
#   - a destination no exit allows (127.0.0.2, which the exits' policy
#     refuses), a closed port and a name that does not resolve each get a
#     SOCKS failure reply, never a hang;
#   - 100 MB arrive byte-identical, and 100 concurrent downloads complete;
#   - SOCKS garbage after the request, and a client closing mid-stream, leave
#     the circuit serving other streams;
#   - an exit refuses malformed BEGINs with an END and keeps serving
#     (kiv_circuit_probe);
#   - killing the middle relay of a download's circuit ends that download
#     with an error, and a new request succeeds on a new circuit.
# Every wait is bounded; only the processes started here are killed.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
PROBE="$(dirname "$KIV")/kiv_circuit_probe"
testnet_scratch streams-e2e -s KILL
show_logs() { log_tail -n 10 -e '\[(warn|err)\]' "$NET"/*/kiv.log; }
FAIL_HOOK=show_logs

# 1. The network: an authority and three relays that are exits for loopback
#    destinations, and one client, with bandwidth limits out of the way.
export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
# Loopback but for 127.0.0.2: the destination no exit allows stays on this
# machine whatever the policy says.
export KIV_TESTNET_EXIT_POLICY='reject 127.0.0.2:*,accept 127.0.0.0/8:*,reject *:*'
testnet start -n 3 -e 3 -c 1 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }
socks=$(net_get "$NET" client1 socks)
client_log=$NET/client1/kiv.log
routers="$work/routers"
net_descriptors "$NET" >"$routers"
closed=$(free_port)  # nothing listens here

# 2. The destination: a local HTTP server with a page, a 100 MB file and a
#    file for the concurrent downloads.
mkdir -p "$work/www"
echo "hello through three hops" >"$work/www/index.html"
head -c 100000000 /dev/urandom >"$work/www/big"
head -c 200000 /dev/urandom >"$work/www/small"
web_serve "$work/www" "$work/http.log" || fail "the web server did not start"
http=$WEB_PORT

# 3. The client has built a circuit (start -w returns once it has).
grep -q "Kiv has successfully opened a circuit. Looks like it's working." "$client_log" ||
  fail "the client opened no circuit"

url="http://127.0.0.1:$http/index.html"
fetch() { curl -s --max-time 60 "$@"; }

# 4. Every SOCKS flavour.
for flavour in --socks4 --socks4a --socks5 --socks5-hostname; do
  out=$(fetch "$flavour" "127.0.0.1:$socks" "$url") || fail "curl $flavour failed"
  [ "$out" = "hello through three hops" ] || fail "curl $flavour got '$out'"
done
out=$(fetch --socks5-hostname "127.0.0.1:$socks" "http://localhost:$http/index.html") ||
  fail "a host name resolved at the exit failed"
[ "$out" = "hello through three hops" ] || fail "host name fetch got '$out'"
echo "socks4, socks4a, socks5, socks5-hostname: ok"
[ "$(grep -c "Kiv has successfully opened a circuit. Looks like it's working." "$client_log")" -eq 1 ] ||
  fail "the first-circuit notice did not appear exactly once"

# 4b. The other SOCKS clients people use, each sending a plain HTTP request
#     from a pipe. ncat and socat shut down their sending side at the end of
#     their input, as they do by default: the exits carry the half-close and
#     the answer comes back (socat is only given time to wait for it). OpenBSD
#     nc and proxychains keep their side open.
request=$'GET /index.html HTTP/1.0\r\n\r\n'
via() {  # what command... : the answer's body must arrive
  local what=$1 out
  shift
  out=$(printf '%s' "$request" | timeout 60 "$@" 2>/dev/null | tail -n 1) || true
  [ "$out" = "hello through three hops" ] || fail "$what got '$out'"
}
via "nc SOCKS 4" nc.openbsd -X 4 -x "127.0.0.1:$socks" 127.0.0.1 "$http"
via "nc SOCKS 5, name resolved at the exit" nc.openbsd -X 5 -x "127.0.0.1:$socks" localhost "$http"
via "ncat SOCKS 4" ncat --proxy "127.0.0.1:$socks" --proxy-type socks4 127.0.0.1 "$http"
via "ncat SOCKS 5, name resolved at the exit" ncat --proxy "127.0.0.1:$socks" \
  --proxy-type socks5 --proxy-dns remote localhost "$http"
via "socat SOCKS 4" socat -t 30 - "SOCKS4:127.0.0.1:127.0.0.1:$http,socksport=$socks"
via "socat SOCKS 4a" socat -t 30 - "SOCKS4A:127.0.0.1:localhost:$http,socksport=$socks"
printf 'strict_chain\nproxy_dns\n[ProxyList]\nsocks5 127.0.0.1 %s\n' "$socks" >"$work/proxychains.conf"
out=$(timeout 60 proxychains4 -q -f "$work/proxychains.conf" curl -s --max-time 50 "$url") || true
[ "$out" = "hello through three hops" ] || fail "curl under proxychains4 got '$out'"
echo "nc, ncat, socat (SOCKS 4, 4a, 5) and proxychains4: ok"

# 5. Refusals come back as SOCKS failures, quickly.
expect_refusal() {  # what curl-args...
  local what=$1 start rc=0
  shift
  start=$(date +%s)
  curl -s --max-time 60 -o /dev/null "$@" || rc=$?
  [ "$rc" -ne 0 ] || fail "$what: curl succeeded"
  [ "$rc" -ne 28 ] || fail "$what: curl timed out instead of getting a SOCKS failure"
  echo "$what: refused (curl status $rc after $(($(date +%s) - start)) s)"
}
# (No exit lets anything out to 127.0.0.2: the client refuses this one
# itself, and nothing is sent anywhere.)
expect_refusal "a destination no exit allows" --socks5 "127.0.0.1:$socks" "http://127.0.0.2:$http/"
expect_refusal "a closed port" --socks4 "127.0.0.1:$socks" "http://127.0.0.1:$closed/"
expect_refusal "a name that does not resolve" --socks5-hostname "127.0.0.1:$socks" \
  "http://no-such-host.invalid:$http/"
grep -q "No Kiv server exists that allows exit to 127.0.0.2:$http. Rejecting." "$client_log" ||
  fail "the client did not reject the refused destination itself"

# 6. 100 MB, byte for byte.
start_s=$(date +%s)
fetch --socks5 "127.0.0.1:$socks" -o "$work/big.got" "http://127.0.0.1:$http/big" --max-time 240 ||
  fail "the 100 MB download failed"
cmp -s "$work/www/big" "$work/big.got" || fail "the 100 MB download differs"
echo "100 MB byte-identical in $(($(date +%s) - start_s)) s"
rm -f "$work/big.got"

# 7. 100 concurrent downloads.
cpids=()
for i in $(seq 100); do
  proc_start /dev/null curl -s --max-time 120 --socks5 "127.0.0.1:$socks" -o "$work/small.$i" \
    "http://127.0.0.1:$http/small"
  cpids+=("$PROC_PID")
done
failed=0
for p in "${cpids[@]}"; do proc_wait "$p" 130 || failed=$((failed + 1)); done
[ "$failed" -eq 0 ] || fail "$failed of 100 concurrent downloads failed"
for i in $(seq 100); do cmp -s "$work/www/small" "$work/small.$i" || fail "concurrent download $i differs"; done
echo "100 concurrent downloads: ok"

# 8. Garbage after the SOCKS request goes to the destination as data (which
#    answers it as a bad request), and a client that closes mid-stream; the
#    circuit keeps serving.
python3 - "$socks" "$http" <<'PY' || fail "raw SOCKS client"
import socket, sys
socks, http = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", socks), timeout=60)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + http.to_bytes(2, "big") + b"\x00\xff garbage \x01\r\n\r\n")
reply = b""
while len(reply) < 10:
    chunk = s.recv(10 - len(reply))
    assert chunk, "closed before the reply"
    reply += chunk
assert reply[:2] == b"\x05\x00", reply
s.close()
# A download abandoned after its first bytes.
s = socket.create_connection(("127.0.0.1", socks), timeout=60)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + http.to_bytes(2, "big"))
assert len(s.recv(10)) == 10
s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
assert s.recv(4096)
s.close()
PY
out=$(fetch --socks5 "127.0.0.1:$socks" "$url") || fail "fetch after garbage and an abandoned download"
[ "$out" = "hello through three hops" ] || fail "fetch after garbage got '$out'"
echo "garbage after the request and a client closing mid-stream: circuit still serves"

# 9. Malformed BEGINs at an exit.
if [ -x "$PROBE" ]; then
  "$PROBE" "$routers" relay1 1 "$http" >"$work/probe.out" 2>"$work/probe.err" || true
  grep -q "BEGINS ok" "$work/probe.out" || { cat "$work/probe.out" "$work/probe.err"; fail "bad BEGINs"; }
  echo "malformed BEGINs: $(sed -n 's/^BEGINS refused //p' "$work/probe.out") refused with END, the exit still serves"
fi
for n in auth relay1 relay2 relay3; do net_alive "$NET" "$n" || fail "$n died"; done

# 10. The middle relay of a download's circuit dies: the download ends with an
#     error, and the next request gets a new circuit.
slow_download "$socks" "http://127.0.0.1:$http/big" "$work/big.partial" || fail "the download did not start"
dl=$DL_PID
route=$(last_route "$client_log")
middle=$(middle_of "$route")
[ -n "$middle" ] && net_signal "$NET" "$middle" KILL || fail "no middle relay in '$route'"
rc=0
proc_wait "$dl" 130 || rc=$?
[ "$rc" -ne 0 ] || fail "the download survived its middle relay"
[ "$rc" -ne 28 ] || fail "the download hung until curl's time-out"
echo "killing $middle ended the download (curl status $rc)"
ok=0
for _ in 1 2 3; do
  if out=$(fetch --socks5 "127.0.0.1:$socks" "$url") && [ "$out" = "hello through three hops" ]; then
    ok=1
    break
  fi
done
[ "$ok" -eq 1 ] || fail "no request succeeded after the middle relay died"
# It went through a circuit without the dead relay (built before or after).
route=$(last_route "$client_log")
[ -n "$route" ] && ! grep -q "$middle(" <<<"$route" || fail "the new request went through $middle: $route"
echo "a new request succeeded on a new circuit ($route)"

for f in "$NET"/*/kiv.log; do
  if grep -E '\[err\]|Assertion|Bug\.' "$f"; then fail "$f logged a failure"; fi
done
echo "streams end to end: ok"
