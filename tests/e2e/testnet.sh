#!/usr/bin/env bash
# A testnet of one authority and five relays forms by itself
# (tools/kiv-testnet.sh): every relay uploads its descriptor, is admitted and
# listed as running, and a client's router list comes from a directory that
# names all six routers. The signed directory fetched with curl verifies
# against the authority's key with openssl. The live authority answers
# malformed, unknown, oversized and slow requests as it should, and keeps
# answering good clients meanwhile. One node stops and starts again by name.
# Only the processes the launcher started are stopped, by the launcher.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
D=$(mktemp -d /tmp/kiv-testnet-e2e.XXXXXX)
net() { testnet "$@" -d "$D"; }
cleanup() {
  proc_stop
  net stop >/dev/null 2>&1
  rm -rf "$D"
}
trap cleanup EXIT
show_logs() { log_tail -n 10 -e '\[(warn|err)\]' "$D"/*/kiv.log; }
FAIL_HOOK=show_logs

# 1. The network forms: every relay listed as running in the directory.
net start -n 5 -e 2 -c 1 -p 3 -w 150 -k "$KIV" || fail "the network did not form"
AUTH_ADDR=$(net_get "$D" authority addr)
DIR_PORT=$(net_get "$D" authority dir)
read -ra NAMES < <(net_nodes "$D" routers | awk '{ printf "%s ", $1 }')
[[ ${NAMES[*]} == "auth relay1 relay2 relay3 relay4 relay5" ]] || fail "the routers are ${NAMES[*]}"

# 2. The client's router list: the last directory it read names all six and
# was merged ("updated routers.").
client_has_all() {
  local log=$D/client1/kiv.log last n
  last=$(awk '/Received directory \(size/ { buf = "" } { buf = buf $0 "\n" } /updated routers\./ { done = buf } END { printf "%s", done }' "$log")
  [[ -n $last ]] || return 1
  for n in "${NAMES[@]}"; do grep -q "^router $n " <<<"$last" || return 1; done
}
wait_until 60 client_has_all || fail "the client's router list does not hold all six routers"

# 3. The signed directory over plain HTTP/1.0, checked with openssl.
work=$D/check
mkdir -p "$work"
curl -s -0 --max-time 10 -o "$work/dir" -D "$work/headers" "http://$AUTH_ADDR:$DIR_PORT/" ||
  fail "curl could not fetch the directory"
head -n 1 "$work/headers" | grep -q '^HTTP/1.0 200 OK' || fail "status: $(head -n 1 "$work/headers")"
grep -qi '^Content-Type: text/plain' "$work/headers" || fail "no text/plain content type"
[[ $(tr -d '\r' <"$work/headers" | sed -n 's/^Content-Length: //Ip') == $(wc -c <"$work/dir") ]] ||
  fail "Content-Length does not match the body"
for n in "${NAMES[@]}"; do
  grep -q "^router $n " "$work/dir" || fail "the directory lacks $n"
done
sed -n '/^signed-directory/,/^directory-signature /p' "$work/dir" >"$work/signed"
sed -n '/^directory-signature /,$p' "$work/dir" |
  sed -n '/^-----BEGIN SIGNATURE-----/,/^-----END SIGNATURE-----/p' | sed '1d;$d' |
  base64 -d >"$work/sig" || fail "the signature is not base64"
openssl rsa -in "$D/auth/data/keys/identity.key" -pubout -out "$work/auth.pub" 2>/dev/null
# A PKCS#1 v1.5 signature over a bare SHA-1 digest: recovering it gives the
# digest itself.
recovered=$(openssl pkeyutl -verifyrecover -pubin -inkey "$work/auth.pub" -in "$work/sig" \
  -pkeyopt rsa_padding_mode:pkcs1 2>/dev/null | od -An -tx1 | tr -d ' \n')
digest=$(sha1sum <"$work/signed" | cut -c1-40)
[[ -n $recovered && $recovered == "$digest" ]] ||
  fail "the signature does not verify (recovered '$recovered', digest $digest)"
# A key that is not the authority's does not verify it.
openssl genrsa -traditional 1024 2>/dev/null | openssl rsa -pubout -out "$work/other.pub" 2>/dev/null
other=$(openssl pkeyutl -verifyrecover -pubin -inkey "$work/other.pub" -in "$work/sig" \
  -pkeyopt rsa_padding_mode:pkcs1 2>/dev/null | od -An -tx1 | tr -d ' \n')
[[ $other != "$digest" ]] || fail "another key verified the signature"

# 4. Bad and slow requests against the live authority.
ask() {  # request-bytes (printf format) -> the raw answer; "<closed>" when none
  python3 - "$AUTH_ADDR" "$DIR_PORT" "$1" <<'EOF'
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
data = sys.argv[3].encode().decode('unicode_escape').encode('latin-1')
try:
    s.sendall(data)
except OSError:
    pass
out = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
except OSError:
    pass
sys.stdout.write(out[:40].decode("latin-1").replace("\r\n", "|") if out else "<closed>")
EOF
}
expect_answer() {  # name request expected-pattern
  local got
  got=$(ask "$2")
  # shellcheck disable=SC2053 # the expected answer is a pattern
  [[ $got == $3 ]] || fail "$1: expected $3, got $got"
}
# The slow client: one byte a second, started first, answered at the end.
proc_start -i - "$work/slow" python3 - "$AUTH_ADDR" "$DIR_PORT" <<'EOF'
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
for b in b"GET / HTTP/1.0\r\n\r\n":
    s.sendall(bytes([b]))
    time.sleep(1)
out = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    out += chunk
print(out.split(b"\r\n")[0].decode())
EOF
slow_pid=$PROC_PID
expect_answer "no version" 'GET /\r\n\r\n' "HTTP/1.0 400 Bad request||"
expect_answer "unknown URL" 'GET /nothing-here HTTP/1.0\r\n\r\n' "HTTP/1.0 404 Not found||"
expect_answer "unknown method" 'DELETE / HTTP/1.0\r\n\r\n' "<closed>"
expect_answer "body too large" 'POST / HTTP/1.0\r\nContent-Length: 600000\r\n\r\n' "<closed>"
expect_answer "not a descriptor" 'POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\njunk' \
  "HTTP/1.0 400 Bad request||"
expect_answer "lower-case method" 'get / HTTP/1.0\r\n\r\n' "HTTP/1.0 200 OK|Content-Length: *"
# A relay's own descriptor, changed after signing, is refused and changes
# nothing in the directory.
python3 - "$D/relay3/data/router.desc" "$work/tampered" <<'EOF'
import sys
d = open(sys.argv[1]).read()
open(sys.argv[2], "w").write(d.replace("reject *:*", "accept *:*", 1))
EOF
code=$(curl -s -0 --max-time 10 -o /dev/null -w '%{http_code}' --data-binary @"$work/tampered" \
  "http://$AUTH_ADDR:$DIR_PORT/")
[[ $code == 400 ]] || fail "a tampered descriptor got HTTP $code"
curl -s -0 --max-time 10 "http://$AUTH_ADDR:$DIR_PORT/" |
  awk '/^router relay3 /{f=1} f && /^router-signature/{f=0} f' | grep -q '^reject \*:\*' ||
  fail "the tampered descriptor changed the directory"
grep -q "Couldn't parse descriptor" "$D/auth/kiv.log" || fail "the refusal was not logged"
# Good clients are served throughout, while the slow one is still sending.
for _ in 1 2 3 4 5; do
  [[ $(curl -s -0 --max-time 10 -o /dev/null -w '%{http_code}' "http://$AUTH_ADDR:$DIR_PORT/") == 200 ]] ||
    fail "a good client was not served"
done
proc_alive "$slow_pid" || fail "the slow client finished too early to show anything"
proc_wait "$slow_pid" 60 || fail "the slow client failed or did not finish"
[[ $(cat "$work/slow") == "HTTP/1.0 200 OK" ]] || fail "the slow client got '$(cat "$work/slow")'"

# 5. Everything still runs; status shows every router in the directory and
# linked to the five others (the relays link once they have the directory;
# links from the client's circuits come on top).
meshed() {
  net status >"$work/status" || return 1
  [[ $(awk '$2 != "client" && $2 != "ROLE" && $NF + 0 >= 5' "$work/status" | wc -l) -eq 6 ]]
}
wait_until -q 30 meshed
cat "$work/status"
meshed || fail "the routers are not all linked to each other"
[[ $(grep -c ' running yes, running ' "$work/status") -eq 6 ]] || fail "status does not list six running routers"
grep -q 'client1 .* running ' "$work/status" || fail "the client is not running"

# 6. One node stops and starts again by name; the others are left alone.
net stop relay5 >/dev/null || fail "stop relay5 failed"
net_alive "$D" relay5 && fail "relay5 still runs after 'stop relay5'"
for n in auth relay1 relay2 relay3 relay4 client1; do
  net_alive "$D" "$n" || fail "'stop relay5' stopped $n too"
done
net restart relay5 >/dev/null || fail "relay5 did not start again"
net_alive "$D" relay5 || fail "relay5 does not run after 'restart relay5'"

net stop || fail "stop failed"
while read -r name _ _ _ _ _ pid; do
  proc_alive "$pid" && fail "$name (pid $pid) still runs after stop"
done < <(net_nodes "$D")
echo "testnet formed; directory verified; bad and slow requests answered"
