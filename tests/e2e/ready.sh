#!/usr/bin/env bash
# A network started with -w carries a stream at once: tools/kiv-testnet
# start --hosts -w returns only once every router is listed as running,
# every pair of routers is linked and each client has opened a circuit
# (printing how long each stage took), and then the first request through
# each client, made at once and never retried, succeeds; status shows each
# client's open circuit. On separate hosts with the default period (10 s),
# where a wait for the directory alone left the relays unlinked: a client's
# first builds failed and its first request timed out. Skips (status 77)
# only when network namespaces cannot be made here.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
testnet_scratch ready-e2e
show_logs() { log_tail -n 8 -e '\[(warn|err)\]' "$NET"/*/kiv.log; }
FAIL_HOOK=show_logs

rc=0
testnet start --hosts -n 6 -c 3 -w 200 -k "$KIV" -d "$NET" >"$work/start.out" 2>&1 || rc=$?
if ((rc == 4)); then
  echo "skipped: cannot create namespaces ($(tail -n 1 "$work/start.out"))"
  exit 77
fi
cat "$work/start.out"
((rc == 0)) || fail "start -w did not see the network ready (status $rc)"
for stage in 'every router listed as running by the authority: [0-9.]+ s' \
  'every pair of the 7 routers linked \(21 pairs\): [0-9.]+ s' \
  'every client has opened a circuit \(3 client\(s\)\): [0-9.]+ s' \
  'The network can carry a stream: ready [0-9.]+ s after its routers started'; do
  grep -Eq "$stage" "$work/start.out" || fail "start did not say: $stage"
done

# The first request through each client, at once and only once.
for c in client1 client2 client3; do
  # shellcheck disable=SC2016 # expanded on the client's host
  out=$(testnet exec -d "$NET" "$c" sh -c 'curl -s --max-time 15 --socks5-hostname $KIV_SOCKS http://origin/') ||
    fail "$c's first request failed (curl status $?)"
  [[ $out == "origin of the Kiv testnet in $NET" ]] || fail "$c's first request got '$out'"
done
echo "the first request through each of the three clients succeeded"

testnet status -d "$NET" >"$work/status" || fail "status failed"
[[ $(grep -cE '^client[1-3] +client .* running - +[1-9][0-9]* open ' "$work/status") -eq 3 ]] ||
  { cat "$work/status"; fail "status does not show an open circuit for each client"; }
echo "ready: ok"
