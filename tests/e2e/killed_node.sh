#!/usr/bin/env bash
# A node that dies (SIGKILL: no chance to close anything itself) breaks its
# open streams with a reset, never with the clean end of file the kernel
# would send for a plain socket, which would pass the part that got through
# for the whole transfer. On a loopback testnet of an authority, relay1 (the
# only exit), relay2, relay3 and two clients:
#   - client1 killed under a download: the application (the SOCKS client)
#     reads a reset;
#   - the exit killed under an upload through client2: the destination
#     server reads a reset, and so does the uploader.
# The destinations and applications are tests/e2e/ends.py. Every wait is
# bounded; only the processes started here (and the network's, by the
# launcher) are ended, by PID.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
ENDS=$(realpath "$(dirname "${BASH_SOURCE[0]}")/ends.py")
testnet_scratch killed-e2e -s KILL
show_logs() { log_tail -n 10 -e '\[(warn|err)\]' "$NET"/*/kiv.log; }
FAIL_HOOK=show_logs

# 1. The network and the destinations.
export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000\nExitNodes relay1'
testnet start -n 3 -e 1 -c 2 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }
socks1=$(net_get "$NET" client1 socks)
socks2=$(net_get "$NET" client2 socks)
up_port=$(free_port)
stream_port=$(free_port)
proc_start /dev/null python3 "$ENDS" upload "$up_port" "$work/upload.log"
proc_start /dev/null python3 "$ENDS" stream "$stream_port" "$work/stream.log"
wait_text 10 "$work/upload.log" listening && wait_text 10 "$work/stream.log" listening ||
  fail "the test servers did not start"
mkdir -p "$work/www"
echo "hello, still alive" >"$work/www/index.html"
web_serve "$work/www" "$work/http.log" || fail "the web server did not start"
page() { [ "$(curl -s --max-time 20 --socks5 "127.0.0.1:$1" "http://127.0.0.1:$WEB_PORT/index.html")" = "hello, still alive" ]; }
for s in "$socks1" "$socks2"; do
  wait_until 120 page "$s" || fail "the client on SOCKS port $s cannot reach the web server"
done

# 2. client1 killed under a download: its application reads a reset.
proc_start /dev/null python3 "$ENDS" download "$socks1" "$stream_port" "$work/dl.started" "$work/dl.out"
wait_until 30 test -e "$work/dl.started" || fail "the download through client1 did not start"
killed_at=$(date +%s.%N)
net_signal "$NET" client1 KILL || fail "client1 was not running"
wait_until 15 test -s "$work/dl.out" || fail "the application saw no end 15 s after client1 was killed"
read -r how got at _ <"$work/dl.out"
lag=$(awk -v a="$at" -v k="$killed_at" 'BEGIN { printf "%.2f", a - k }')
[ "$how" = reset ] ||
  fail "client1 killed: the download ended with '$how' after $got bytes ($lag s after the kill), not a reset"
echo "client1 killed under a download: the application read a reset after $got bytes, $lag s after the kill"

# 3. The exit killed under an upload: the destination server reads a reset.
proc_start /dev/null python3 "$ENDS" send "$socks2" "$up_port" "$work/ul.started" "$work/ul.out"
wait_until 30 test -e "$work/ul.started" || fail "the upload through client2 did not start"
killed_at=$(date +%s.%N)
net_signal "$NET" relay1 KILL || fail "relay1 was not running"
ended() { grep -q '^upload [0-9]* \(reset\|eof\)' "$work/upload.log"; }
wait_until 15 ended || fail "the upload server saw no end 15 s after relay1 was killed: $(cat "$work/upload.log")"
line=$(grep -m1 '^upload [0-9]* \(reset\|eof\)' "$work/upload.log")
read -r _ _ how got _ <<<"$line"
[ "$how" = reset ] ||
  fail "relay1 killed: the upload server read a clean end of file after $got bytes, as if the upload were whole"
wait_until 15 test -s "$work/ul.out" || fail "the uploader saw no end 15 s after relay1 was killed"
read -r how sent _ <"$work/ul.out"
[ "$how" = reset ] || fail "relay1 killed: the uploader saw '$how' instead of a reset"
echo "relay1 (the exit) killed under an upload: the server read a reset after $got bytes, the uploader after sending $sent"

for f in "$NET"/*/kiv.log; do
  if grep -E '\[err\]|Assertion|Bug\.' "$f"; then fail "$f logged a failure"; fi
done
echo "killed nodes end their streams with a reset: ok"
