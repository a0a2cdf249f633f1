#!/usr/bin/env bash
# Two of three directory authorities die (SIGKILL) while a client downloads
# and a hidden service runs (tools/kiv-testnet start -a 3). Checked:
#   - the open download completes, byte for byte;
#   - the running client fetches the directory again (from the authority
#     left) and keeps building circuits: a circuit opened after the kill,
#     and a page comes through it;
#   - a client added afterwards fetches a page within 30 s, and the hidden
#     service's page too (its descriptor from the authority left: the
#     dead ones are asked in vain first);
#   - the two authorities started again each serve a complete directory
#     (every router described and listed as running), and no directory
#     that leaves out routers still running before that.
# client1 keeps auth2 and auth3 out of its paths: a stream through a relay
# that dies dies with it, and the download is here to show that the loss of
# directory servers does not touch it. Every wait is bounded and polls;
# only processes started here (and the network's, by the launcher) are
# ended, by PID.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
testnet_scratch authorities-down-e2e
WAIT_STEP=0.5
show_logs() {
  log_tail -n 8 -e '\[(warn|err|notice)\]' "$NET"/*/kiv.log
  log_tail -n 20 "$NET/client2/kiv.log"
}
FAIL_HOOK=show_logs

export KIV_TESTNET_CONF_client1=$'ExcludeNodes auth2,auth3\nRendExcludeNodes auth2,auth3\nNewCircuitPeriod 5'
testnet start -a 3 -n 3 -e 2 -c 1 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/start.out" 2>&1 ||
  { cat "$work/start.out"; fail "the network did not form"; }
mapfile -t ROUTERS < <(net_nodes "$NET" routers | awk '{ print $1 }')
((${#ROUTERS[@]} == 6)) || fail "${#ROUTERS[@]} routers"

# 1. A web server with a page and a large file, a hidden service publishing
# it, and both reached through client1.
mkdir -p "$work/www"
PAGE="page $RANDOM$RANDOM"
echo "$PAGE" >"$work/www/index.html"
head -c 12000000 /dev/urandom >"$work/www/big"
web_serve "$work/www" || fail "the web server did not start"
testnet add service -t "127.0.0.1:$WEB_PORT" -d "$NET" >/dev/null || fail "the service did not start"
ONION=$(cat "$NET/service/hs/hostname")
page() {  # client host
  [[ $(curl -s --max-time 20 --socks5-hostname "127.0.0.1:$(net_get "$NET" "$1" socks)" \
    "http://$2/") == "$PAGE" ]]
}
wait_until 120 page client1 "127.0.0.1:$WEB_PORT" || fail "no page through client1"
wait_until 120 page client1 "$ONION" || fail "no page from the hidden service through client1"

# 2. A download at 1 MB/s (12 s) through client1, and the kill under it.
proc_start /dev/null curl -s --max-time 150 --limit-rate 1M \
  --socks5 "127.0.0.1:$(net_get "$NET" client1 socks)" -o "$work/got" "http://127.0.0.1:$WEB_PORT/big"
DL_PID=$PROC_PID
wait_until 30 test -s "$work/got" || fail "the download did not start"
log1=$NET/client1/kiv.log
since=$(($(stat -c %s "$log1") + 1))
for a in auth2 auth3; do net_signal "$NET" "$a" KILL || fail "$a was not running"; done
after_kill() { tail -c "+$since" "$log1" | grep -q -- "$1"; }
echo "killed auth2 and auth3 ($(($(stat -c %s "$work/got") / 1000)) kB downloaded)"

# 3. client1 goes on: a directory from auth, new circuits, pages through them.
wait_until 60 after_kill "updated routers" || fail "client1 fetched no directory after the kill"
# (A client builds a circuit when a stream needs one: pages, each on a
# circuit no older than NewCircuitPeriod, until one was opened after the
# kill; then one more page.)
new_circuit() { page client1 "127.0.0.1:$WEB_PORT" && after_kill "Circuit .* opened after"; }
wait_until 60 new_circuit || fail "client1 opened no circuit after the kill"
sleep 6
wait_until 60 page client1 "127.0.0.1:$WEB_PORT" || fail "no page through client1 after the kill"
proc_wait "$DL_PID" 120 || fail "the download through client1 failed (curl status $?)"
cmp -s "$work/got" "$work/www/big" ||
  fail "the download is not intact ($(stat -c %s "$work/got") of 12000000 bytes)"
echo "client1: directory, new circuits and pages after the kill; the download is intact"

# 4. A client started now joins, and reaches the hidden service.
testnet add client -d "$NET" >"$work/add.out" || { cat "$work/add.out"; fail "client2 did not start"; }
wait_until 30 page client2 "127.0.0.1:$WEB_PORT" || fail "client2 got no page within 30 s"
wait_until 90 page client2 "$ONION" || fail "client2 got no page from the hidden service"
echo "client2 (started after the kill): a page, and the hidden service's"

# 5. The two authorities again. Each serves a complete directory (every
# router described and listed as running), and nothing less before: until
# it has tried to link to the routers it answers 503, never with a
# directory whose running-routers line leaves out routers that ran
# throughout (the other restarted one may still be starting).
testnet restart auth2 auth3 -d "$NET" >"$work/restart.out" ||
  { cat "$work/restart.out"; fail "auth2 and auth3 did not start again"; }
ALWAYS_UP=(auth relay1 relay2 relay3)
lists() {  # directory-file running-routers-line router...
  local r
  for r in "${@:3}"; do
    grep -q "^router $r " "$1" && [[ $2 == *" $r "* ]] || return 1
  done
}
complete() {  # authority
  local f=$work/dir.$1 code running
  code=$(curl -s -0 --max-time 10 -o "$f" -w '%{http_code}' \
    "http://$(net_get "$NET" "$1" addr):$(net_get "$NET" "$1" dir)/") || return 1
  [[ $code == 200 ]] || return 1
  running=" $(sed -n 's/^running-routers //p' "$f") "
  lists "$f" "$running" "${ALWAYS_UP[@]}" ||
    fail "$1, started again, served a directory whose running routers are:$running"
  lists "$f" "$running" "${ROUTERS[@]}"
}
WAIT_STEP=0.2
for a in auth2 auth3; do
  wait_until 90 complete "$a" || fail "$a serves no complete directory after its restart"
done
echo "authorities-down: ok"
