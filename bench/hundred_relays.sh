#!/usr/bin/env bash
# bench/hundred_relays.sh [--hosts] [-n RELAYS] [-p PERIOD] [-i IDLE] [build/kiv]
#
# Starts a testnet of an authority, RELAYS relays (default 100) and a client
# with tools/kiv-testnet.sh (on loopback, or with --hosts each node on a host
# of its own) and measures how it forms and idles:
#   - the time until its routers have started, then (as the launcher's -w
#     tells it) until every relay is listed as running in the directory,
#     until every router is linked to every other (each pair of routers has
#     an open OR link) and until the client has opened a circuit;
#   - then, over IDLE seconds (default 6 periods) of an idle network: each
#     relay's resident memory and CPU use, the authority's CPU per directory
#     period, and the directory's size;
#   - the machine's load (other work shares its cores).
# It draws the formed network (tools/kiv-testnet.sh map) and stops
# everything it started. KEEP=DIR keeps the network's files in DIR.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/kiv-lib.sh"

HOSTS=()
RELAYS=100
PERIOD=10
IDLE=""
KIV=$KIV_SRC/build/kiv
while [[ $# -gt 0 ]]; do
  case $1 in
    --hosts) HOSTS=(--hosts); shift ;;
    -n) RELAYS=$2; shift 2 ;;
    -p) PERIOD=$2; shift 2 ;;
    -i) IDLE=$2; shift 2 ;;
    *) KIV=$1; shift ;;
  esac
done
IDLE=${IDLE:-$((6 * PERIOD))}
KIV=$(realpath "$KIV")
work=${KEEP:-$(mktemp -d /tmp/kiv-hundred.XXXXXX)}
mkdir -p "$work"
NET=$work/net
cleanup() {
  testnet stop -d "$NET" >/dev/null 2>&1
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

routers=$((RELAYS + 1))
want_pairs=$((routers * (routers - 1) / 2))

# CPU ticks (user + system) of a process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)

echo "load before: $(uptime | sed 's/.*load average/load average/')"
# The launcher waits until the network can carry a stream and says how long
# each stage took, counted from the moment its routers had all started.
testnet start "${HOSTS[@]}" -n "$RELAYS" -c 1 -p "$PERIOD" -w 600 -k "$KIV" -d "$NET" >"$work/start.out" 2>&1 ||
  { tail -n 40 "$work/start.out"; echo "the network did not form within 600 s"; exit 1; }
stage() { sed -En "s/^ *$1.*: ([0-9.]+) s( more \(([0-9.]+) s in all\))?$/\1 \3/p" "$work/start.out" | awk '{ print ($2 == "" ? $1 : $2) }'; }
started=$(sed -En 's/^The routers took ([0-9.]+) s to start.*/\1/p' "$work/start.out")
listed=$(stage 'every router listed as running')
linked=$(stage 'every pair of the')
circuit=$(stage 'every client has opened a circuit')
echo "load after forming: $(uptime | sed 's/.*load average/load average/')"

# Idle: CPU and memory over IDLE seconds.
declare -A t0=()
mapfile -t nodes < <(net_nodes "$NET")
for line in "${nodes[@]}"; do read -r name _ _ _ _ _ pid <<<"$line"; t0[$name]=$(cpu_ticks "$pid"); done
sleep "$IDLE"
dirsize=$(testnet exec -d "$NET" auth curl -s -0 --max-time 10 "http://$(net_get "$NET" authority addr):$(net_get "$NET" authority dir)/" | wc -c)
relay_rss=() relay_cpu=()
auth_cpu=0 auth_rss=0
for line in "${nodes[@]}"; do
  read -r name role _ _ _ _ pid <<<"$line"
  used=$(($(cpu_ticks "$pid") - ${t0[$name]}))
  pct=$(awk -v u="$used" -v hz="$HZ" -v s="$IDLE" 'BEGIN { printf "%.2f", 100 * u / hz / s }')
  case $role in
    authority) auth_cpu=$used auth_rss=$(rss_kb "$pid") ;;
    exit | relay) relay_rss+=("$(rss_kb "$pid")") relay_cpu+=("$pct") ;;
  esac
done
stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1; s += $1 } END { printf "min %s, median %s, max %s, mean %.2f", v[1], v[int((NR + 1) / 2)], v[NR], s / NR }'; }
mode=loopback
((${#HOSTS[@]})) && mode="hosts (a namespace per node)"

testnet map -d "$NET" -o "$work/map" >/dev/null 2>&1 && echo "map of the formed network: $work/map.png"
cat <<EOF

$RELAYS relays, $mode, DirFetchPostPeriod $PERIOD s, $(nproc) cores shared with other work
  every router started (listeners open):  $started s; from then on, until
    every relay is listed as running:     $listed s
    every router is linked to every other: $linked s ($want_pairs pairs)
    the client has opened a circuit:      $circuit s
  directory size:                         $dirsize bytes
  idle for $IDLE s, per relay:
    resident memory (kB):                 $(stats "${relay_rss[@]}")
    CPU (% of a core):                    $(stats "${relay_cpu[@]}")
  authority: resident memory $auth_rss kB; CPU per directory period $(awk -v u="$auth_cpu" -v hz="$HZ" -v s="$IDLE" -v p="$PERIOD" 'BEGIN { printf "%.0f ms (%.1f%% of a core)", 1000 * u / hz / (s / p), 100 * u / hz / s }')
  load at the end: $(uptime | sed 's/.*load average/load average/')
EOF
