#!/usr/bin/env bash
# Three real kiv relays on loopback link to each other over verified TLS; a
# test client (kiv_circuit_probe, built beside kiv) builds a three-hop circuit
# through them, each hop answered by the relay's CPU workers; relay cells
# addressed to the middle and the last hop are recognised there and answered
# with SENDMEs, which stop and restart the sender; killing the middle relay
# makes the client see its circuit close. The relays make their keys first,
# then run as a prepared network of the launcher (tools/kiv-testnet.sh start
# --from), with no directory authority. Every wait is bounded; only the
# processes started here are killed.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
PROBE="$(dirname "$KIV")/kiv_circuit_probe"
[ -x "$PROBE" ] || { echo "missing $PROBE"; exit 1; }
testnet_scratch three-hop-e2e -s KILL
prep=$work/prepared

names=(alpha beta gamma)
dump_logs() {
  local n
  for n in "${names[@]}"; do
    echo "---- $n"; tail -n 40 "$NET/$n/kiv.log" 2>/dev/null || true
    tail -n 5 "$NET/$n/stdout.log" 2>/dev/null || true
  done
  log_tail -n 40 "$prep"/*.log
}
FAIL_HOOK=dump_logs

# 1. Each relay makes its keys and descriptor in its own directory. Its
#    router file is empty here, so nothing is fetched from elsewhere; once
#    router.desc exists the process is stopped.
: >"$work/empty-routers"
for n in "${names[@]}"; do
  mkdir -p "$prep/$n"
  cat >"$prep/$n/kivrc" <<EOF
Nickname $n
Address 127.0.0.1
ORPort $(free_port)
ORBindAddress 127.0.0.1
SocksPort 0
DirPort 0
NumCpus 1
EOF
  proc_start -C "$prep/$n" "$prep/$n.log" "$KIV" -f "$prep/$n/kivrc" DataDirectory "$prep/$n" \
    RouterFile "$work/empty-routers" LogLevel info LogFile "$prep/$n.log"
  wait_text 20 "$prep/$n/router.desc" "router-signature" || fail "$n wrote no descriptor"
  sleep 0.3
  proc_stop -s KILL "$PROC_PID"
done

# 2. One router file made of the three descriptors; the launcher starts the
#    relays one after the other, each linking to those already up.
for n in "${names[@]}"; do cat "$prep/$n/router.desc"; echo; done >"$prep/dirservers"
testnet start --from "$prep" -c 0 -d "$NET" -k "$KIV" || fail "the relays did not start"
routers=$NET/dirservers

sleep 1
for n in "${names[@]}"; do
  net_alive "$NET" "$n" || fail "$n died"
done

# 3. The client builds its circuit and exercises it.
probe_out="$work/probe.out"
proc_start -e "$work/probe.err" "$probe_out" "$PROBE" "$routers" "" 30
probe=$PROC_PID
wait_text 60 "$probe_out" "READY\|FAIL" || { cat "$probe_out" "$work/probe.err"; fail "probe timed out"; }
if grep -q FAIL "$probe_out"; then
  cat "$probe_out"; tail -n 30 "$work/probe.err"; fail "probe failed"
fi
cat "$probe_out"
read -ra path < <(sed -n 's/^PATH //p' "$probe_out")
[ "${#path[@]}" -eq 3 ] || fail "unexpected path: ${path[*]}"

# The circuit could only be built if every hop's relay answered its CREATE
# through its CPU workers and the middle hops extended over links that were
# already open and verified. Nothing went wrong inside any relay.
for n in "${names[@]}"; do
  if grep -E '\[err\]|Assertion|Unrecognized router|has a cert but|already connected' "$NET/$n/kiv.log"; then
    fail "$n logged a failure"
  fi
done

# 4. Killing the middle relay closes the circuit at the client.
middle=${path[1]}
net_signal "$NET" "$middle" KILL || fail "$middle is not running"
status=0
proc_wait "$probe" 40 || status=$?
cat "$probe_out"
[ "$status" -eq 0 ] && grep -q CLOSED "$probe_out" ||
  { tail -n 30 "$work/probe.err"; fail "circuit did not close after $middle died"; }
echo "three-hop circuit built, exercised and torn down"
