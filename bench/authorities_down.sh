#!/usr/bin/env bash
# authorities_down.sh: what a network of three authorities does when they
# die (SIGKILL). Two parts, each on a loopback testnet of its own (three
# authorities, five relays of which two exits, one client; the default
# period of 10 s):
#
#   kill2    auth2 and auth3 killed: how long until the running client has a
#            directory again and a page through it, until a client started
#            then has its first page, and until auth2 and auth3, started
#            again, each serve a complete directory (every router described
#            and listed as running).
#   alldown  all three killed for OUTAGE simulated seconds (default 600) on
#            a clock SPEED times faster (default 10; the nodes' period is
#            then a real second): the client's circuits opened and pages
#            fetched (one every 20 simulated seconds) during the outage, each
#            node's "No directory server answers" lines at notice and at
#            info, and its directory fetch attempts (from its debug log),
#            against the 3 x OUTAGE / period attempts of a node that asked
#            every authority every period.
#
#   bash bench/authorities_down.sh [-k KIV] [-s SPEED] [-o OUTAGE] [kill2] [alldown]
#
# Without parts, both. Everything started is stopped.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/kiv-lib.sh"
KIV=$KIV_SRC/build/kiv
SPEED=10
OUTAGE=600
while [[ $# -gt 0 ]]; do
  case $1 in
    -k) KIV=$2; shift 2 ;;
    -s) SPEED=$2; shift 2 ;;
    -o) OUTAGE=$2; shift 2 ;;
    -*) usage_exit ;;
    *) break ;;
  esac
done
PARTS=("$@")
((${#PARTS[@]} > 0)) || PARTS=(kill2 alldown)
KIV=$(realpath "$KIV")
testnet_scratch authorities-down-bench -s KILL
WAIT_STEP=0.2
mkdir -p "$work/www"
echo "a page" >"$work/www/index.html"
web_serve "$work/www" || { echo "the web server did not start"; exit 1; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# A log line's stamp ("Dec 14 01:54:37.281 [info] ...") in seconds.
stamp() { date -d "$(cut -c1-19 <<<"$1")" +%s.%N; }
page() { [[ $(curl -s --max-time 10 --socks5 "127.0.0.1:$(net_get "$1" "$2" socks)" "http://127.0.0.1:$WEB_PORT/") == "a page" ]]; }
# The first line of FILE past byte OFFSET that matches PATTERN.
first_after() { tail -c "+$(($2 + 1))" "$1" | grep -m1 -- "$3"; }
has_after() { [[ -n $(first_after "$@") ]]; }
start_net() {  # dir [start options...]
  local d=$1
  shift
  NET=$d  # (what the scratch clean-up stops, should this script end early)
  testnet start -a 3 -n 5 -e 2 -c 1 -w 180 -k "$KIV" -d "$d" "$@" >"$d.start" 2>&1 ||
    { cat "$d.start"; echo "the network did not form"; exit 1; }
  wait_until 120 page "$d" client1 || { echo "no page through client1"; exit 1; }
}
complete() {  # net authority
  local d running r
  d=$(curl -s -0 --max-time 10 "http://$(net_get "$1" "$2" addr):$(net_get "$1" "$2" dir)/")
  running=" $(sed -n 's/^running-routers //p' <<<"$d") "
  while read -r r _; do
    grep -q "^router $r " <<<"$d" && [[ $running == *" $r "* ]] || return 1
  done < <(net_nodes "$1" routers)
}

kill2() {
  local N=$work/kill2 log off t0 line t_add t_restart a
  start_net "$N"
  log=$N/client1/kiv.log
  off=$(stat -c %s "$log")
  t0=$(now)
  for a in auth2 auth3; do net_signal "$N" "$a" KILL; done
  wait_until 120 page "$N" client1 && echo "kill2: the running client's first page after the kill: $(since "$t0") s"
  wait_until 120 has_after "$log" "$off" "updated routers" || exit 1
  line=$(first_after "$log" "$off" "updated routers")
  echo "kill2: the running client's first directory after the kill: $(awk -v a="$t0" -v b="$(stamp "$line")" 'BEGIN { printf "%.1f", b - a }') s (period 10 s)"
  t_add=$(now)
  testnet add client -d "$N" >/dev/null || exit 1
  wait_until 120 page "$N" client2 && echo "kill2: a client started $(since "$t0") s after the kill: its first page $(since "$t_add") s after its start"
  line=$(grep -m1 "updated routers" "$N/client2/kiv.log")
  echo "kill2:   (its first directory $(awk -v a="$t_add" -v b="$(stamp "$line")" 'BEGIN { printf "%.1f", b - a }') s after its start)"
  t_restart=$(now)
  testnet restart auth2 auth3 -d "$N" >/dev/null || exit 1
  for a in auth2 auth3; do
    wait_until 180 complete "$N" "$a" && echo "kill2: $a started again serves a complete directory $(since "$t_restart") s after the restart began"
  done
  testnet stop -d "$N" >/dev/null
}

alldown() {
  local N=$work/alldown a n off t0 t_end pages=0 tried=0
  start_net "$N" --clock-speed "$SPEED" --debug-log
  declare -A offd offl
  mapfile -t NODES < <(net_nodes "$N" | awk '$2 != "authority" { print $1 }')
  for n in "${NODES[@]}"; do
    offd[$n]=$(stat -c %s "$N/$n/debug.log")
    offl[$n]=$(stat -c %s "$N/$n/kiv.log")
  done
  t0=$(now)
  for a in auth auth2 auth3; do net_signal "$N" "$a" KILL; done
  t_end=$(awk -v a="$t0" -v o="$OUTAGE" -v s="$SPEED" 'BEGIN { printf "%.3f", a + o / s }')
  while awk -v e="$t_end" -v n="$(now)" 'BEGIN { exit !(n < e) }'; do
    tried=$((tried + 1))
    page "$N" client1 && pages=$((pages + 1))
    sleep "$(awk -v s="$SPEED" 'BEGIN { print 20 / s }')"
  done
  local first last
  first=$(tail -c "+$((offl[client1] + 1))" "$N/client1/kiv.log" | head -n 1 | cut -c1-19)
  last=$(tail -n 1 "$N/client1/kiv.log" | cut -c1-19)
  echo "alldown: every authority down from $first to $last (simulated; clock x$SPEED, period 10 s)"
  echo "alldown: client1 opened $(tail -c "+$((offl[client1] + 1))" "$N/client1/kiv.log" | grep -c 'Circuit .* opened after') circuits and fetched $pages of $tried pages"
  printf 'alldown: %-8s %7s %5s %9s %s\n' node notices infos attempts "(no back-off: $((3 * OUTAGE / 10)))"
  for n in "${NODES[@]}"; do
    local rest
    rest=$(tail -c "+$((offl[$n] + 1))" "$N/$n/kiv.log")
    printf 'alldown: %-8s %7s %5s %9s\n' "$n" \
      "$(grep -c '\[notice\] No directory server answers' <<<"$rest")" \
      "$(grep -c '\[info\] No directory server answers' <<<"$rest")" \
      "$(tail -c "+$((offd[$n] + 1))" "$N/$n/debug.log" | grep -c 'initiating directory fetch')"
  done
  testnet stop -d "$N" >/dev/null
}

for p in "${PARTS[@]}"; do
  case $p in
    kill2 | alldown) "$p" ;;
    *) usage_exit ;;
  esac
done
