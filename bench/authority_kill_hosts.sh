#!/usr/bin/env bash
# authority_kill_hosts.sh: how long a client on separate hosts goes without a
# successful request once an authority is killed (SIGKILL). Each run starts a
# hosts-mode testnet of its own (every node in a network namespace: AUTHS
# authorities, RELAYS relays, one client; the default period of 10 s), waits
# for a page through the client, then starts a fetch of the origin's page
# through client1 every second (curl, 10 s at most each) for BEFORE seconds,
# kills `auth` and goes on for AFTER seconds. It prints, per run, each
# second's outcome after the kill ('.' a page, 'x' none) with the slow ones,
# and the longest stretch of seconds whose fetches all failed. With -m
# vanish, auth's host leaves the network first (its interface down, so no
# reset or end of file ever reaches a peer) and its process is killed then.
# With -c the kill waits (240 s at most) until the client's latest circuit
# (built or used) goes through auth, the case where the client itself
# loses a circuit.
#
#   bash bench/authority_kill_hosts.sh [-k KIV] [-n RELAYS] [-a AUTHS]
#        [-r RUNS] [-b BEFORE] [-s AFTER] [-m kill|vanish] [-c] [-D]
#
# -D: every node also logs at debug level (with KEEP=1 to read the logs).
# Defaults: 6 relays, 1 authority, 1 run, 10 s before, 120 s after. Needs
# root (network namespaces); exits 77 where they cannot be made. Every
# network is stopped, and its hosts removed, on every way out.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/kiv-lib.sh"
KIV=$KIV_SRC/build/kiv
RELAYS=6
AUTHS=1
RUNS=1
BEFORE=10
AFTER=120
DEBUG=()
MODE="kill"
THROUGH=0
THROUGH_MAX=240
while getopts "k:n:a:r:b:s:m:cD" o; do
  case $o in
    k) KIV=$OPTARG ;;
    n) RELAYS=$OPTARG ;;
    a) AUTHS=$OPTARG ;;
    r) RUNS=$OPTARG ;;
    b) BEFORE=$OPTARG ;;
    s) AFTER=$OPTARG ;;
    m) MODE=$OPTARG ;;
    c) THROUGH=1 ;;
    D) DEBUG=(--debug-log) ;;
    *) usage_exit ;;
  esac
done
[[ $MODE == kill || $MODE == vanish ]] || usage_exit
KIV=$(realpath "$KIV")
testnet_scratch authority-kill-hosts
# The fetches still running end with the script (they are ours: jobs -p).
trap 'kill $(jobs -p) 2>/dev/null; _kiv_scratch_cleanup' EXIT

now() { echo "$EPOCHREALTIME"; }
page() {  # (the origin's page names the network's directory)
  [[ $(net_exec "$NET" client1 curl -s -m 10 --socks5-hostname "$SOCKS" http://origin/) == "origin of the Kiv testnet in"* ]]
}
# The client's latest circuit line (a circuit built, or a stream sent out on
# one) names auth.
through_auth() { grep "circ (length" "$NET/client1/kiv.log" | tail -n 1 | grep -q ' auth('; }
fetch() {  # second results
  local s ok=0
  s=$(now)
  page && ok=1
  awk -v t="$1" -v ok=$ok -v s="$s" -v e="$(now)" 'BEGIN { printf "%d %d %.2f\n", t, ok, e - s }' >>"$2"
}

run() {  # number
  local i=$1 res t t0 kill_at via rc=0
  NET=$work/run$i  # (what the scratch clean-up stops, should this script end early)
  res=$work/run$i.fetches
  testnet start --hosts -a "$AUTHS" -n "$RELAYS" -w 240 -k "$KIV" -d "$NET" "${DEBUG[@]}" >"$NET.start" 2>&1 || rc=$?
  if ((rc == 4)); then
    echo "skipped: cannot create namespaces ($(tail -n 1 "$NET.start"))"
    exit 77
  fi
  ((rc == 0)) || { cat "$NET.start"; echo "the network did not form"; exit 1; }
  SOCKS=$(net_get "$NET" client1 addr):$(net_get "$NET" client1 socks)
  wait_until 120 page || { echo "no page through client1"; exit 1; }
  : >"$res"
  t0=$(now)
  kill_at=-1
  for ((t = 0; kill_at < 0 || t < kill_at + AFTER; t++)); do
    sleep "$(awk -v w="$(awk -v a="$t0" -v t="$t" -v n="$(now)" 'BEGIN { print a + t - n }')" 'BEGIN { print (w > 0 ? w : 0) }')"
    if ((kill_at < 0 && t >= BEFORE)) && { ((!THROUGH || t >= BEFORE + THROUGH_MAX)) || through_auth; }; then
      kill_at=$t
      via=no
      through_auth && via=yes
      [[ $MODE == kill ]] || net_exec "$NET" auth ip link set eth0 down || exit 1
      net_signal "$NET" auth KILL || { echo "auth was not running"; exit 1; }
    fi
    fetch "$t" "$res" &
  done
  wait
  sort -n "$res" | awk -v k="$kill_at" -v via="$via" -v run="$i" -v a="$AUTHS" -v n="$RELAYS" -v m="$MODE" '
    $1 < k { before++; beforeok += $2; next }
    {
      total++; ok += $2
      if (col > 0 && col % 60 == 0) line = line "\n          "
      line = line ($2 ? "." : "x"); col++
      if ($2) { run_len = 0; if ($3 > 2) slow = slow sprintf(" +%ds:%.1fs", $1 - k, $3) }
      else { if (run_len == 0) start = $1 - k; run_len++
             if (run_len > longest) { longest = run_len; lstart = start }
             last_fail = $1 - k }
    }
    END {
      printf "run %d (%d authorit%s, %d relays, auth %s): before %d of %d fetches succeeded; after %d of %d\n",
             run, a, (a == 1 ? "y" : "ies"), n, (m == "kill" ? "killed" : "vanished"), beforeok, before, ok, total
      printf "  the client'"'"'s latest circuit at the kill went through auth: %s\n", via
      printf "  after:  %s\n", line
      if (longest) printf "  no successful request for %d s (fetches started +%d s to +%d s); last failure +%d s\n",
                          longest, lstart, lstart + longest - 1, last_fail
      else print "  every fetch after the kill succeeded"
      if (slow != "") print "  fetches over 2 s:" slow
    }'
  testnet stop -d "$NET" >/dev/null
}

for ((r = 1; r <= RUNS; r++)); do run "$r"; done
