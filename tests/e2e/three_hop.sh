#!/usr/bin/env bash
# Three real kiv relays on loopback link to each other over verified TLS; a
# test client (kiv_circuit_probe, built beside kiv) builds a three-hop circuit
# through them, each hop answered by the relay's CPU workers; relay cells
# addressed to the middle and the last hop are recognised there and answered
# with SENDMEs, which stop and restart the sender; killing the middle relay
# makes the client see its circuit close. Every wait is bounded; only the
# processes started here are killed.
set -euo pipefail
KIV=$(realpath "$1")
PROBE="$(dirname "$KIV")/kiv_circuit_probe"
[ -x "$PROBE" ] || { echo "missing $PROBE"; exit 1; }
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

names=(alpha beta gamma)
declare -A port pid
for n in "${names[@]}"; do port[$n]=$(free_port); done

write_config() {  # name routerfile
  local n=$1
  mkdir -p "$work/$n"
  cat >"$work/$n/kivrc" <<EOF
Nickname $n
Address 127.0.0.1
ORPort ${port[$n]}
ORBindAddress 127.0.0.1
SocksPort 0
DirPort 0
DataDirectory $work/$n/data
RouterFile $2
NumCpus 1
LogLevel info
LogFile $work/$n/kiv.log
EOF
}

start() {  # name
  (cd "$work/$1" && exec "$KIV" -f "$work/$1/kivrc") >>"$work/$1/stdout.log" 2>&1 &
  pid[$1]=$!
  pids+=("${pid[$1]}")
}

wait_for() {  # file pattern seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

dump_logs() {
  for n in "${names[@]}"; do
    echo "---- $n"; tail -n 40 "$work/$n/kiv.log" 2>/dev/null || true
    tail -n 5 "$work/$n/stdout.log" 2>/dev/null || true
  done
}

# 1. Each relay makes its keys and descriptor in its own data directory. The
#    router file names only the relay itself here, so nothing is fetched from
#    elsewhere; once router.desc exists the process is stopped.
for n in "${names[@]}"; do
  : >"$work/empty-routers"
  write_config "$n" "$work/empty-routers"
  start "$n"
  wait_for "$work/$n/data/router.desc" "router-signature" 20 || { echo "$n wrote no descriptor"; dump_logs; exit 1; }
  sleep 0.3
  kill -KILL "${pid[$n]}" 2>/dev/null || true
  wait "${pid[$n]}" 2>/dev/null || true
done

# 2. One router file made of the three descriptors; the relays start one
#    after the other, each linking to those already up.
routers="$work/routers"
for n in "${names[@]}"; do cat "$work/$n/data/router.desc"; echo; done >"$routers"
for n in "${names[@]}"; do
  write_config "$n" "$routers"
  : >"$work/$n/kiv.log"
  start "$n"
  wait_for "$work/$n/kiv.log" "type OR listener" 10 || { echo "$n did not start"; dump_logs; exit 1; }
  sleep 0.5
done

sleep 1
for n in "${names[@]}"; do
  kill -0 "${pid[$n]}" || { echo "$n died"; dump_logs; exit 1; }
done

# 3. The client builds its circuit and exercises it.
probe_out="$work/probe.out"
"$PROBE" "$routers" "" 30 >"$probe_out" 2>"$work/probe.err" &
probe=$!
pids+=("$probe")
wait_for "$probe_out" "READY\|FAIL" 60 || { echo "probe timed out"; cat "$probe_out" "$work/probe.err"; dump_logs; exit 1; }
if grep -q FAIL "$probe_out"; then
  echo "probe failed:"; cat "$probe_out"; tail -n 30 "$work/probe.err"; dump_logs; exit 1
fi
cat "$probe_out"
path=($(sed -n 's/^PATH //p' "$probe_out"))
[ "${#path[@]}" -eq 3 ] || { echo "unexpected path: ${path[*]}"; exit 1; }

# The circuit could only be built if every hop's relay answered its CREATE
# through its CPU workers and the middle hops extended over links that were
# already open and verified. Nothing went wrong inside any relay.
for n in "${names[@]}"; do
  if grep -E '\[err\]|Assertion|Unrecognized router|has a cert but|already connected' "$work/$n/kiv.log"; then
    echo "$n logged a failure"; dump_logs; exit 1
  fi
done

# 4. Killing the middle relay closes the circuit at the client.
middle=${path[1]}
kill -KILL "${pid[$middle]}"
status=0
timeout 40 tail --pid="$probe" -f /dev/null || true
wait "$probe" || status=$?
cat "$probe_out"
[ "$status" -eq 0 ] && grep -q CLOSED "$probe_out" || { echo "circuit did not close after $middle died"; tail -n 30 "$work/probe.err"; dump_logs; exit 1; }
echo "three-hop circuit built, exercised and torn down"
