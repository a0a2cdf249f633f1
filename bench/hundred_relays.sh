#!/usr/bin/env bash
# bench/hundred_relays.sh [--hosts] [-n RELAYS] [-p PERIOD] [-i IDLE] [build/kiv]
#
# Starts a testnet of an authority, RELAYS relays (default 100) and a client
# with tools/kiv-testnet.sh (on loopback, or with --hosts each node on a host
# of its own) and measures how it forms and idles:
#   - the time until every relay is listed as running in the directory, and
#     until every router is linked to every other (each pair of routers has
#     an open OR link);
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

# The pairs of routers with an open link between them: each link is some
# router's outgoing connection to another router's OR port.
linked_pairs() {
  local name role addr orp dirp socksp pid ns
  declare -A endpoint=()
  while read -r name role addr orp dirp socksp pid; do endpoint[$addr:$orp]=$name; done < <(net_nodes "$NET" routers)
  while read -r name role addr orp dirp socksp pid; do
    ns=$(net_host "$NET" "$name")
    if [[ -n $ns ]]; then ss -N "$ns" -Htnp state established; else ss -Htnp state established; fi 2>/dev/null |
      awk -v pid="pid=$pid," -v me="$name" 'index($0, pid) { print me, $4 }'
  done < <(net_nodes "$NET" routers) | while read -r name remote; do
    [[ -n ${endpoint[$remote]:-} && ${endpoint[$remote]} != "$name" ]] || continue
    if [[ $name < ${endpoint[$remote]} ]]; then echo "$name ${endpoint[$remote]}"; else echo "${endpoint[$remote]} $name"; fi
  done | sort -u | wc -l
}
routers=$((RELAYS + 1))
want_pairs=$((routers * (routers - 1) / 2))
all_linked() { (($(linked_pairs) >= want_pairs)); }

# CPU ticks (user + system) of a process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)

echo "load before: $(uptime | sed 's/.*load average/load average/')"
start=$(date +%s.%N)
testnet start "${HOSTS[@]}" -n "$RELAYS" -c 1 -p "$PERIOD" -k "$KIV" -d "$NET" >"$work/start.out" 2>&1 ||
  { tail -n 30 "$work/start.out"; echo "the network did not start"; exit 1; }
started=$(date +%s.%N)
# Every router named on the directory's running-routers line.
testnet_all_running() {
  local running name
  running=" $(testnet exec -d "$NET" auth curl -s -0 --max-time 10 \
    "http://$(net_get "$NET" authority addr):$(net_get "$NET" authority dir)/" 2>/dev/null |
    sed -n 's/^running-routers //p') "
  while read -r name _; do [[ $running == *" $name "* ]] || return 1; done < <(net_nodes "$NET" routers)
}
wait_until -q 600 testnet_all_running || { testnet status -d "$NET"; echo "not every relay is running after 600 s"; exit 1; }
listed=$(date +%s.%N)
wait_until -q 600 all_linked || { echo "only $(linked_pairs) of $want_pairs pairs of routers are linked after 600 s"; exit 1; }
linked=$(date +%s.%N)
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
  processes started:                      $(awk -v a="$start" -v b="$started" 'BEGIN { printf "%.1f s", b - a }')
  every relay listed as running:          $(awk -v a="$start" -v b="$listed" 'BEGIN { printf "%.1f s", b - a }')
  every router linked to every other:     $(awk -v a="$start" -v b="$linked" 'BEGIN { printf "%.1f s", b - a }') ($want_pairs pairs)
  directory size:                         $dirsize bytes
  idle for $IDLE s, per relay:
    resident memory (kB):                 $(stats "${relay_rss[@]}")
    CPU (% of a core):                    $(stats "${relay_cpu[@]}")
  authority: resident memory $auth_rss kB; CPU per directory period $(awk -v u="$auth_cpu" -v hz="$HZ" -v s="$IDLE" -v p="$PERIOD" 'BEGIN { printf "%.0f ms (%.1f%% of a core)", 1000 * u / hz / (s / p), 100 * u / hz / s }')
  load at the end: $(uptime | sed 's/.*load average/load average/')
EOF
