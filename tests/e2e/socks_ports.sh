#!/usr/bin/env bash
# The SOCKS port of a real kiv: a browser using it as an HTTP proxy gets the
# refusal page; SOCKS 4, 4a, 5 and 5-with-hostname requests from curl are
# framed and then wait for a circuit through the routers of the built-in
# directory, which are not running here (so curl times out), or are refused
# with the SOCKS failure reply once every one of them has failed; malformed
# and stalled clients are refused or dropped while a good client keeps being
# served; the node survives all of it.
# Usage: socks_ports.sh <path-to-kiv> <source-dir>
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$1

work=$(mktemp -d /tmp/kivsocksXXXXXX)
cleanup() {
  proc_stop
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
# Every problem is reported; the log's end once, at the end.
FAIL_CONTINUE=1
show_log() {
  echo "--- kiv log (last 80 lines)"
  tail -80 "$log"
}
FAIL_HOOK=show_log

port=$(free_port)
log="$work/kiv.log"
cat >"$work/kivrc" <<EOF
SocksPort $port
SocksPolicy reject 127.0.0.2, accept *:*
LogLevel debug
LogFile $log
EOF

proc_start "$work/stdout" "$KIV" -f "$work/kivrc"
kiv_pid=$PROC_PID
wait_text 10 "$log" "App listener listening on port $port." || {
  echo "kiv did not open its SOCKS port:"
  cat "$work/stdout" "$log" 2>/dev/null
  exit 1
}

count() { grep -cF -- "$1" "$log"; }

# Waits (up to 5 s) until the log holds more than $2 lines with text $1.
count_above() { [[ $(count "$1") -gt $2 ]]; }
wait_count_above() { wait_until -q 5 count_above "$@"; }

# --- A browser that takes the SOCKS port for an HTTP proxy.
code=$(curl -s -m 5 -x "http://127.0.0.1:$port" -o "$work/page" -w '%{http_code}' http://example.invalid/)
status=$?
[[ $status -eq 0 ]] || fail "curl through the SOCKS port as an HTTP proxy: exit status $status"
[[ $code == 501 ]] || fail "refusal page status $code, want 501"
grep -qF "<h1>Kiv is not an HTTP Proxy</h1>" "$work/page" || fail "refusal page body: $(cat "$work/page")"
grep -qF 'README.md#configuring-a-node' "$work/page" || fail "refusal page lacks its link"
grep -qF "Socks version 71 not recognized. (Kiv is not an http proxy.)" "$log" ||
  fail "no refusal logged for the GET"

# --- SOCKS requests from curl. Each is framed and then waits for a circuit
# (curl gives up after its time limit and the node drops the stream), or is
# refused with the SOCKS failure reply once no router is left to try.
curl_socks() {  # curl option, url, log text that shows the request was framed
  local before
  before=$(count "$3")
  curl -s -m 2 "$1" "127.0.0.1:$port" -o /dev/null "$2"
  local status=$?
  [[ $status -eq 28 || $status -eq 97 ]] ||
    fail "curl $1: exit status $status, want 28 (timed out waiting) or 97 (SOCKS failure)"
  wait_count_above "$3" "$before" || fail "curl $1: log lacks '$3'"
}
curl_socks --socks4 "http://127.0.0.1:9/" "socks4: successfully read destip (127.0.0.1)"
curl_socks --socks4a "http://127.0.0.1:9/" "socks4: Everything is here. Success."
curl_socks --socks5 "http://127.0.0.1:9/" "socks5: ipv4 address type"
curl_socks --socks5-hostname "http://localhost:9/" "socks5: fqdn address type"

# --- Raw clients: malformed, oversized, stalled and vanishing ones, while a
# good client that started before them is still served after them.
python3 - "$port" <<'PY' || fail "raw-socket clients (see above)"
import socket, sys, time

port = int(sys.argv[1])
failed = False

def check(cond, what):
    global failed
    if not cond:
        print("FAIL:", what)
        failed = True

def client():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    return s

def read_until_close(s, limit=5.0):
    """Everything the node sends until it closes; None if it never does."""
    s.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return data

# A good SOCKS 5 client starts its handshake first.
good = client()
good.sendall(b"\x05\x01\x00")
good.settimeout(5)
check(good.recv(2) == b"\x05\x00", "good client: method selection not answered")

cases = [
    ("garbage", b"\x16\x03\x01\x02\x00 definitely not socks", b""),
    ("socks4 bind", b"\x04\x02\x00\x50\x0a\x00\x00\x01u\x00", b"\x00\x5b" + b"\x00" * 6),
    ("socks4 port zero", b"\x04\x01\x00\x00\x0a\x00\x00\x01\x00", b"\x00\x5b" + b"\x00" * 6),
    ("socks4a name too long", b"\x04\x01\x00\x50\x00\x00\x00\x01\x00" + b"h" * 300,
     b"\x00\x5b" + b"\x00" * 6),
    ("socks4 endless user id", b"\x04\x01\x00\x50\x0a\x00\x00\x01" + b"u" * 2000,
     b"\x00\x5b" + b"\x00" * 6),
    ("socks5 no acceptable method", b"\x05\x02\x01\x02", b"\x05\xff"),
    ("socks5 ipv6", b"\x05\x01\x00" + b"\x05\x01\x00\x04" + b"\x00" * 18,
     b"\x05\x00" + b"\x05\x01\x00\x01" + b"\x00" * 6),
    ("socks5 udp associate", b"\x05\x01\x00" + b"\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x35",
     b"\x05\x00" + b"\x05\x01\x00\x01" + b"\x00" * 6),
    ("http connect", b"CONNECT example.invalid:443 HTTP/1.1\r\n\r\n", None),
]
for name, payload, want in cases:
    s = client()
    s.sendall(payload)
    got = read_until_close(s)
    s.close()
    if got is None:
        check(False, f"{name}: the node never closed the connection")
    elif want is None:
        check(got.startswith(b"HTTP/1.0 501 Kiv is not an HTTP Proxy\r\n") and got.endswith(b"\x00"),
              f"{name}: got {got[:60]!r}...")
    else:
        check(got == want, f"{name}: got {got!r}, want {want!r}")

# A client that stops half-way and then leaves; one that connects and leaves
# at once; one that resets the connection.
s = client(); s.sendall(b"\x04\x01\x00"); time.sleep(0.2); s.close()
s = client(); s.close()
s = client(); s.sendall(b"\x05")
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00"); s.close()

# A client from an address the SOCKS policy rejects is closed on arrival.
s = socket.socket()
s.bind(("127.0.0.2", 0))
s.connect(("127.0.0.1", port))
s.sendall(b"\x05\x01\x00")
check(read_until_close(s) == b"", "client from 127.0.0.2: not refused by the SOCKS policy")
s.close()

# A request delivered one byte at a time is framed like any other.
s = client()
for b in b"\x05\x01\x00":
    s.sendall(bytes([b])); time.sleep(0.01)
s.settimeout(5)
check(s.recv(2) == b"\x05\x00", "one byte at a time: method selection not answered")
for b in b"\x05\x01\x00\x03\x0bexample.org\x00\x50":
    s.sendall(bytes([b])); time.sleep(0.01)
s.sendall(b"after the request")  # data for a stream waiting for its circuit
time.sleep(0.3)
s.close()

# The good client finishes its handshake: it is held while it waits for a
# circuit, or gets the failure reply; never anything else.
good.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50")
got = read_until_close(good, 1.0)
check(got is None or got == b"\x05\x01\x00\x01" + b"\x00" * 6, f"good client: got {got!r}")
good.close()

# And a new client is served as usual.
s = client()
s.sendall(b"\x05\x01\x00")
s.settimeout(5)
check(s.recv(2) == b"\x05\x00", "new client after the bad ones: not served")
s.close()
sys.exit(1 if failed else 0)
PY

wait_count_above "socks5: fqdn address type" 1 ||
  fail "a request sent one byte at a time was not framed"
for text in "socks4: command 2 not '1'. Rejecting." "socks4: Destaddr too long. Rejecting." \
  "socks4: Username too long. Rejecting." "socks5: offered methods don't include 'no auth'. Rejecting." \
  "socks5: unsupported address type 4. Rejecting." "socks5: command 3 not '1'. Rejecting." \
  "Socks version 22 not recognized. (Kiv is not an http proxy.)" \
  "Fetching socks handshake failed. Closing." \
  "Denying socks connection from untrusted address 127.0.0.2."; do
  grep -qF -- "$text" "$log" || fail "log lacks '$text'"
done

proc_alive "$kiv_pid" || fail "kiv is no longer running"
grep -qF "Assertion" "$log" && fail "an assertion fired: $(grep -F Assertion "$log")"
grep -qF "Bug" "$log" && fail "a bug was reported: $(grep -F Bug "$log")"

finish "socks port: refusal page, four SOCKS forms, malformed clients all as expected"
