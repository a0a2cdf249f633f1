#!/usr/bin/env bash
# How streams end, end to end, on a loopback testnet: an authority, relay1
# (an exit with the half-close), relay2 (an exit that behaves as version
# 0.0.7 does: HalfClose 0), relay3 (not an exit), and three clients:
# client1 (half-close, exit relay1, first hop relay3), client2 (half-close,
# exit relay2) and client3 (HalfClose 0, exit relay1).
#   - Half-close: an application that shuts down its sending side at the
#     end of its input gets the whole answer: ncat and socat with their
#     default shut-down (in tests/e2e/streams.sh too), OpenBSD nc -N, and an
#     upload to a server that reads until end of file and then answers.
#   - Mixed networks: a client with the half-close and an exit without it,
#     and the reverse, end the stream at the end of file as 0.0.7 does (the
#     request or upload arrives whole and in order, the answer does not),
#     and neither side sees anything it does not understand.
#   - A broken circuit is an error at both ends: a download from a server
#     that sends without a length, and an upload to a server that reads
#     until end of file, with the circuit's first hop killed mid-transfer,
#     end with a reset at the application and at the server within a few
#     seconds, never with a clean end of file.
#   - A node that stops in order (SIGTERM) breaks its streams the same way:
#     a client stopped under a download resets its application (and the
#     server is reset by the exit), an exit stopped under an upload resets
#     the upload server (and the uploader is reset by its client).
# Every wait is bounded; only the processes started here (and the network's,
# by the launcher) are ended, by PID.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
ENDS=$(realpath "$(dirname "${BASH_SOURCE[0]}")/ends.py")
testnet_scratch ends-e2e -s KILL
show_logs() { log_tail -n 10 -e '\[(warn|err)\]' "$NET"/*/kiv.log; }
FAIL_HOOK=show_logs

# 1. The network. Each client is pinned to its exit (and client1 to its
#    first hop, which is killed at the end). ExitNodes is only a
#    preference (a client whose first directory did not list its exit as
#    running yet builds through the other, and keeps using that circuit),
#    so each client also excludes the other exit; then relay3 is on every
#    circuit of client1 (as its first or middle hop), and on client2's.
export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
export KIV_TESTNET_CONF_relay2='HalfClose 0'
export KIV_TESTNET_CONF_client1=$'ExitNodes relay1\nEntryNodes relay3\nExcludeNodes relay2'
export KIV_TESTNET_CONF_client2=$'ExitNodes relay2\nExcludeNodes relay1'
export KIV_TESTNET_CONF_client3=$'ExitNodes relay1\nHalfClose 0\nExcludeNodes relay2'
testnet start -n 3 -e 2 -c 3 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }
socks1=$(net_get "$NET" client1 socks)
socks2=$(net_get "$NET" client2 socks)
socks3=$(net_get "$NET" client3 socks)

# 2. The destinations: a web server, and the servers of ends.py (an
#    upload server that reads until end of file, stores what came and
#    answers its digest; a stream server that sends without a length until
#    the connection fails). Each records how its connections ended.
mkdir -p "$work/www"
echo "hello, half-closed" >"$work/www/index.html"
web_serve "$work/www" "$work/http.log" || fail "the web server did not start"
http=$WEB_PORT
up_port=$(free_port)
stream_port=$(free_port)
proc_start /dev/null python3 "$ENDS" upload "$up_port" "$work/upload.log"
proc_start /dev/null python3 "$ENDS" stream "$stream_port" "$work/stream.log"
wait_text 10 "$work/upload.log" listening && wait_text 10 "$work/stream.log" listening ||
  fail "the test servers did not start"

# Every client reaches the web server through its exit (links between the
# routers take a moment to form once the directory lists them all).
page() { [ "$(curl -s --max-time 20 --socks5 "127.0.0.1:$1" "http://127.0.0.1:$http/index.html")" = "hello, half-closed" ]; }
for s in "$socks1" "$socks2" "$socks3"; do
  wait_until 120 page "$s" || fail "the client on SOCKS port $s cannot reach the web server"
done

request=$'GET /index.html HTTP/1.0\r\n\r\n'
# last_line COMMAND...: the last line the command prints for the request on
# its input (60 s at most).
last_line() { printf '%s' "$request" | timeout 60 "$@" 2>/dev/null | tail -n 1 || true; }
head -c 1000000 /dev/urandom >"$work/upload.bin"
want_digest="sha1 $(sha1sum "$work/upload.bin" | cut -c1-40)"
# upload_via SOCKS_PORT: sends the file with nc -N; prints what came back.
upload_via() {
  timeout 60 nc.openbsd -N -X 5 -x "127.0.0.1:$1" 127.0.0.1 "$up_port" <"$work/upload.bin" 2>/dev/null || true
}
uploads_stored() { grep -c " eof 1000000 $(cut -c6- <<<"$want_digest")" "$work/upload.log" 2>/dev/null || true; }
more_uploads_than() { [ "$(uploads_stored)" -gt "$1" ]; }

# 3. Half-close with an exit that has it: the answer comes back.
out=$(last_line nc.openbsd -N -X 5 -x "127.0.0.1:$socks1" 127.0.0.1 "$http")
[ "$out" = "hello, half-closed" ] || fail "nc -N got '$out'"
out=$(last_line ncat --proxy "127.0.0.1:$socks1" --proxy-type socks5 127.0.0.1 "$http")
[ "$out" = "hello, half-closed" ] || fail "ncat (it shuts down its sending side) got '$out'"
out=$(upload_via "$socks1")
[ "$out" = "$want_digest" ] || fail "an upload ending with end of file got '$out', not its digest"
[ "$(uploads_stored)" = 1 ] || fail "the upload server did not store the whole upload"
grep -q "Half-closing the stream; reading on." "$NET/client1/kiv.log" ||
  fail "client1 did not half-close its streams"
echo "half-close through an exit that has it: nc -N, ncat and an upload get their answers"

# 4. Mixed networks. The request and the upload still arrive whole, and end
#    with an end of file as in 0.0.7; the answer is lost, as it was.
for c in "client2 $socks2 relay2" "client3 $socks3 relay1"; do
  read -r name port exit <<<"$c"
  before=$(uploads_stored)
  out=$(last_line nc.openbsd -N -X 5 -x "127.0.0.1:$port" 127.0.0.1 "$http")
  [ -z "$out" ] || fail "$name via $exit: nc -N got '$out' (a half-close where 0.0.7 has none)"
  out=$(upload_via "$port")
  [ -z "$out" ] || fail "$name via $exit: the upload got '$out'"
  wait_until 10 more_uploads_than "$before" ||
    fail "$name via $exit: the upload did not arrive whole, ended in order"
  ! grep -q "Half-closing" "$NET/$name/kiv.log" || fail "$name half-closed a stream via $exit"
  echo "$name via $exit (one of them as 0.0.7): the stream ends at the end of file, the upload arrives whole"
done
# The exit without the half-close never got a signal it does not know.
! grep -Eq "Reason for ending \(8\)|done sending" "$NET/relay2/kiv.log" ||
  fail "relay2 (HalfClose 0) received a half-close"
# The requests reached the web server (a 0.0.7-style end does not lose them).
[ "$(grep -c '"GET /index.html HTTP/1.0" 200' "$work/http.log")" -ge 4 ] ||
  fail "the web server did not see every request"
for n in auth relay1 relay2 relay3; do net_alive "$NET" "$n" || fail "$n died"; done

# resets KIND: how many connections of the test server KIND (stream or
# upload) have ended with a reset so far.
resets() { grep -c "^$1 .* reset" "$work/$1.log" 2>/dev/null || true; }
more_resets_than() { [ "$(resets "$1")" -gt "$2" ]; }

# 4b. Applications that leave before their stream opens, with an end of
#     file or a reset: their client ends each stream quietly (with a
#     half-close, the answer it then sends meets a closed socket), and the
#     exit closes its connection to the stream server, which sends until
#     its connection fails.
stream_resets=$(resets stream)
python3 "$ENDS" leave "$socks1" "$stream_port" || fail "the early-leaving applications could not connect"
six_more_resets() { more_resets_than stream $((stream_resets + 5)); }
wait_until 15 six_more_resets ||
  fail "the stream server saw $(($(resets stream) - stream_resets)) of 6 early-leaving streams end"
! grep -q "Unhandled error on read" "$NET/client1/kiv.log" ||
  fail "client1 warned about applications that left before their streams opened"
echo "applications leaving before their streams open: their streams end at the server, without a warning"

# 5. A client stops in order (SIGTERM) under a download: the application
#    reads a reset, and the exit, its circuit destroyed, resets the server.
stream_resets=$(resets stream)
proc_start /dev/null python3 "$ENDS" download "$socks3" "$stream_port" "$work/dl3.started" "$work/dl3.out"
wait_until 30 test -e "$work/dl3.started" || fail "the download through client3 did not start"
net_signal "$NET" client3 TERM || fail "client3 was not running"
wait_until 15 test -s "$work/dl3.out" || fail "the application saw no end 15 s after client3 was stopped"
read -r how got _ <"$work/dl3.out"
[ "$how" = reset ] || fail "client3 stopped: the download ended with '$how' after $got bytes, not a reset"
wait_until 15 more_resets_than stream "$stream_resets" ||
  fail "client3 stopped: the stream server saw no reset: $(tail -n 3 "$work/stream.log")"
echo "client3 stopped in order under a download: the application (after $got bytes) and the server read a reset"

# 6. The circuit breaks under a download and an upload: its first hop
#    (relay3) dies. Both ends of both streams read a reset, never an end of
#    file.
stream_resets=$(resets stream)
upload_resets=$(resets upload)
proc_start /dev/null python3 "$ENDS" download "$socks1" "$stream_port" "$work/dl.started" "$work/dl.out"
proc_start /dev/null python3 "$ENDS" send "$socks1" "$up_port" "$work/ul.started" "$work/ul.out"
wait_until 30 test -e "$work/dl.started" -a -e "$work/ul.started" ||
  fail "the transfers did not start: $(cat "$work"/*.out 2>/dev/null)"
killed_at=$(date +%s.%N)
net_signal "$NET" relay3 KILL || fail "relay3 was not running"
wait_until 15 test -s "$work/dl.out" -a -s "$work/ul.out" ||
  fail "the applications saw no end 15 s after the circuit broke"
wait_until 15 more_resets_than stream "$stream_resets" ||
  fail "the stream server saw no reset: $(cat "$work/stream.log")"
wait_until 15 more_resets_than upload "$upload_resets" ||
  fail "the upload server saw no reset: $(tail -n 3 "$work/upload.log")"
read -r how got at _ <"$work/dl.out"
[ "$how" = reset ] || fail "the download ended with a clean end of file after $got bytes: a cut-off transfer taken for whole"
lag=$(awk -v a="$at" -v k="$killed_at" 'BEGIN { printf "%.1f", a - k }')
awk -v l="$lag" 'BEGIN { exit !(l < 10) }' || fail "the download's reset came $lag s after the kill"
read -r how sent _ <"$work/ul.out"
[ "$how" = reset ] || fail "the upload's sender saw '$how' instead of a reset"
! grep -v " eof 1000000 " "$work/upload.log" | grep -q " eof " ||
  fail "the upload server took a cut-off upload for a whole one: $(cat "$work/upload.log")"
echo "first hop killed: the download (after $got bytes) and the upload (after $sent bytes) were reset at both ends (the download $lag s after the kill)"

# 7. An exit stops in order (SIGTERM) under an upload: the upload server
#    reads a reset, never the end of file that would make the part it got
#    pass for the whole, and the uploader is reset by its client. (relay3
#    comes back first, so that client2 has a circuit again.)
testnet restart relay3 -d "$NET" >"$work/restart.out" 2>&1 ||
  { cat "$work/restart.out"; fail "relay3 did not start again"; }
wait_until 120 page "$socks2" || fail "client2 cannot reach the web server once relay3 is back"
upload_resets=$(resets upload)
proc_start /dev/null python3 "$ENDS" send "$socks2" "$up_port" "$work/ul2.started" "$work/ul2.out"
wait_until 30 test -e "$work/ul2.started" || fail "the upload through relay2 did not start"
net_signal "$NET" relay2 TERM || fail "relay2 was not running"
wait_until 15 more_resets_than upload "$upload_resets" ||
  fail "relay2 stopped: the upload server saw no reset: $(tail -n 3 "$work/upload.log")"
wait_until 15 test -s "$work/ul2.out" || fail "the uploader saw no end 15 s after relay2 was stopped"
read -r how sent _ <"$work/ul2.out"
[ "$how" = reset ] || fail "relay2 stopped: the uploader saw '$how' instead of a reset"
! grep -v " eof 1000000 " "$work/upload.log" | grep -q " eof " ||
  fail "the upload server took a cut-off upload for a whole one: $(cat "$work/upload.log")"
echo "relay2 (an exit) stopped in order under an upload: the server and the uploader (after $sent bytes) read a reset"

for f in "$NET"/*/kiv.log; do
  if grep -E '\[err\]|Assertion|Bug\.' "$f"; then fail "$f logged a failure"; fi
done
echo "stream ends end to end: ok"
