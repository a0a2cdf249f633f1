#!/usr/bin/env bash
# Application streams end to end: three kiv relays (each also an exit for
# 127.0.0.1 only) and a kiv client with a SOCKS port, all on loopback, in
# front of a local HTTP server. Real clients (curl in every SOCKS flavour, a
# raw SOCKS client in python) fetch pages through three hops:
#   - SOCKS 4, 4a, 5 and 5 with host names all work;
#   - a destination no exit allows, a closed port and a name that does not
#     resolve each get a SOCKS failure reply, never a hang;
#   - 100 MB arrive byte-identical, and 100 concurrent downloads complete;
#   - SOCKS garbage after the request, and a client closing mid-stream, leave
#     the circuit serving other streams;
#   - an exit refuses malformed BEGINs with an END and keeps serving
#     (kiv_circuit_probe);
#   - killing the middle relay of a download's circuit ends that download
#     with an error, and a new request succeeds on a new circuit.
# Every wait is bounded; only the processes started here are killed.
set -euo pipefail
KIV=$(realpath "$1")
PROBE="$(dirname "$KIV")/kiv_circuit_probe"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_for() {  # file pattern seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
fail() {
  echo "FAIL: $*"
  for n in alpha beta gamma client; do
    echo "---- $n"; grep -v '\[debug\]' "$work/$n/kiv.log" 2>/dev/null | tail -n 25 || true
    tail -n 5 "$work/$n/stdout.log" 2>/dev/null || true
  done
  exit 1
}

names=(alpha beta gamma)
declare -A port pid
for n in "${names[@]}"; do port[$n]=$(free_port); done
socks=$(free_port)
http=$(free_port)
closed=$(free_port)  # nothing listens here

write_config() {  # name routerfile
  local n=$1
  mkdir -p "$work/$n"
  cat >"$work/$n/kivrc" <<CONF
Nickname $n
Address 127.0.0.1
ORPort ${port[$n]}
ORBindAddress 127.0.0.1
SocksPort 0
DirPort 0
DataDirectory $work/$n/data
RouterFile $2
NumCpus 1
ExitPolicy accept 127.0.0.1:*,reject *:*
BandwidthRate 1000000000
BandwidthBurst 2000000000
LogLevel info
LogFile $work/$n/kiv.log
CONF
}
start() {  # name
  (cd "$work/$1" && exec "$KIV" -f "$work/$1/kivrc") >>"$work/$1/stdout.log" 2>&1 &
  pid[$1]=$!
  pids+=("${pid[$1]}")
}

# 1. Keys and descriptors, then one router file made of the three.
: >"$work/empty-routers"
for n in "${names[@]}"; do
  write_config "$n" "$work/empty-routers"
  start "$n"
  wait_for "$work/$n/data/router.desc" "router-signature" 20 || fail "$n wrote no descriptor"
  sleep 0.3
  kill -KILL "${pid[$n]}" 2>/dev/null || true
  wait "${pid[$n]}" 2>/dev/null || true
done
routers="$work/routers"
for n in "${names[@]}"; do cat "$work/$n/data/router.desc"; echo; done >"$routers"
for n in "${names[@]}"; do
  write_config "$n" "$routers"
  : >"$work/$n/kiv.log"
  start "$n"
  wait_for "$work/$n/kiv.log" "type OR listener" 10 || fail "$n did not start"
done

# 2. The destination: a local HTTP server with a page, a 100 MB file and a
#    file for the concurrent downloads.
mkdir -p "$work/www"
echo "hello through three hops" >"$work/www/index.html"
head -c 100000000 /dev/urandom >"$work/www/big"
head -c 200000 /dev/urandom >"$work/www/small"
(cd "$work/www" && exec python3 -m http.server "$http" --bind 127.0.0.1) >"$work/http.log" 2>&1 &
pids+=($!)

# 3. The client: a SOCKS port and the same router file.
mkdir -p "$work/client"
cat >"$work/client/kivrc" <<CONF
SocksPort $socks
SocksBindAddress 127.0.0.1
RouterFile $routers
DataDirectory $work/client/data
BandwidthRate 1000000000
BandwidthBurst 2000000000
LogLevel info
LogFile $work/client/kiv.log
CONF
start client
wait_for "$work/client/kiv.log" "Kiv has successfully opened a circuit. Looks like it's working." 60 ||
  fail "the client opened no circuit"
wait_for "$work/www/../http.log" "" 1 || true
[ "$(grep -c "Looks like it's working" "$work/client/kiv.log")" -eq 1 ] || fail "notice not once"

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
expect_refusal "a destination no exit allows" --socks5 "127.0.0.1:$socks" "http://127.0.0.2:$http/"
expect_refusal "a closed port" --socks4 "127.0.0.1:$socks" "http://127.0.0.1:$closed/"
expect_refusal "a name that does not resolve" --socks5-hostname "127.0.0.1:$socks" \
  "http://no-such-host.invalid:$http/"
grep -q "No Kiv server exists that allows exit to 127.0.0.2:$http. Rejecting." "$work/client/kiv.log" ||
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
  curl -s --max-time 120 --socks5 "127.0.0.1:$socks" -o "$work/small.$i" "http://127.0.0.1:$http/small" &
  cpids+=($!)
done
failed=0
for p in "${cpids[@]}"; do wait "$p" || failed=$((failed + 1)); done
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
  "$PROBE" "$routers" "" 1 "$http" >"$work/probe.out" 2>"$work/probe.err" || true
  grep -q "BEGINS ok" "$work/probe.out" || { cat "$work/probe.out" "$work/probe.err"; fail "bad BEGINs"; }
  echo "malformed BEGINs: $(sed -n 's/^BEGINS refused //p' "$work/probe.out") refused with END, the exit still serves"
fi
for n in "${names[@]}"; do kill -0 "${pid[$n]}" || fail "$n died"; done

# 10. The middle relay of a download's circuit dies: the download ends with an
#     error, and the next request gets a new circuit.
built_before=$(grep -c "circuit built!" "$work/client/kiv.log" || true)
curl -s --max-time 120 --limit-rate 2M --socks5 "127.0.0.1:$socks" -o "$work/big.partial" \
  "http://127.0.0.1:$http/big" &
dl=$!
for _ in $(seq 300); do
  [ -s "$work/big.partial" ] && break
  sleep 0.1
done
[ -s "$work/big.partial" ] || fail "the download did not start"
route=$(grep "Address/port sent" -B2 "$work/client/kiv.log" | grep -o "circ (length 3, exit [a-z]*): .*" | tail -n 1)
middle=$(awk '{print $6}' <<<"$route" | sed 's/(.*//')
[ -n "$middle" ] && [ -n "${pid[$middle]:-}" ] || fail "no middle relay in '$route'"
kill -KILL "${pid[$middle]}"
rc=0
wait "$dl" || rc=$?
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
built_after=$(grep -c "circuit built!" "$work/client/kiv.log" || true)
[ "$built_after" -gt "$built_before" ] || fail "no new circuit was built"
echo "a new request succeeded on a new circuit"

for n in client "${names[@]}"; do
  if grep -E '\[err\]|Assertion|Bug\.' "$work/$n/kiv.log"; then fail "$n logged a failure"; fi
done
echo "streams end to end: ok"
