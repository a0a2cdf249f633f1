#!/usr/bin/env bash
# kiv-testnet.sh: runs a Kiv network on this machine, on loopback only. It is
# either generated, of any size, and forms by itself (the relays upload their
# descriptors to the authority, it admits them by fingerprint, everyone
# fetches the signed directory over HTTP and the routers link to each
# other), or prepared beforehand with its keys and fixed ports, like the
# demo network in tools/demo-net. Hidden-service nodes can be added to
# either.
#
#   tools/kiv-testnet.sh start [-n RELAYS] [-e EXITS] [-c CLIENTS] [-p PERIOD]
#                              [-w SECONDS] [--from NETDIR | --demo | --hosts]
#                              [--clock-speed FACTOR] [--debug-log] [-d DIR] [-k KIV]
#   tools/kiv-testnet.sh add service -t ADDRESS:PORT [-v PORT] [-d DIR]
#   tools/kiv-testnet.sh status [-d DIR]
#   tools/kiv-testnet.sh restart NODE... [-d DIR]
#   tools/kiv-testnet.sh stop [NODE...] [-d DIR]
#   tools/kiv-testnet.sh exec [-d DIR] NODE COMMAND...
#   tools/kiv-testnet.sh map [-o PREFIX] [-d DIR]
#
# start   makes DIR (default /tmp/kiv-testnet-$USER; it must not hold a running
#         network) and starts one directory authority, RELAYS relays (default
#         5), of which EXITS (default a third, at least 1) are exits whose
#         policy accepts loopback destinations only, and CLIENTS clients
#         (default 1). Each router runs on its own address 127.0.0.x (the
#         authority on 127.0.0.10, the relays from 127.0.0.11 on) with its own
#         data directory and free ports on that address; each client has a
#         SOCKS port on 127.0.0.1. Every listener binds to its loopback
#         address. The relays' identity keys are made first, so that their
#         fingerprints are in the authority's approved-routers file before it
#         starts. PERIOD (default 10) is every node's DirFetchPostPeriod: how
#         often routers upload and everyone fetches. With -w, start then waits
#         at most SECONDS for every relay to be listed as running in the
#         directory and prints the status.
#         --from NETDIR starts the prepared network NETDIR instead: a router
#         for each subdirectory NAME holding a kivrc (Nickname NAME) and its
#         keys, with that file's addresses and fixed ports, which must be on
#         127.0.0.0/8 and free (else start exits 3 and starts nothing). Each
#         runs from a private copy of its subdirectory, so the prepared files
#         stay as they are, and NETDIR/dirservers is the routers' and the
#         clients' router file. --demo is --from tools/demo-net with clients
#         that have no directory configuration: kiv's built-in directory text
#         names that network. -p applies there only when given.
#         --hosts puts every node, and a small origin web server, on a host of
#         its own: a network namespace with one address from the
#         benchmarking range 198.18.0.0/15 (the authority 198.18.0.10, the
#         relays from 198.18.0.11 on, clients from 198.18.1.1, services from
#         198.18.1.101, the origin 198.18.2.1, known to every host as
#         "origin"), all joined by a bridge in a namespace of its own and to
#         nothing else: no host has a route anywhere else. Nodes listen on
#         their host's address with fixed ports (OR 9001, directory 9030,
#         SOCKS 9050; the origin serves DIR/origin/www on port 80), and exits
#         keep the default exit policy. It needs root; without namespaces it
#         says so and exits 4. A start that finds namespaces of a crashed run
#         of DIR (or of a network whose directory is gone) removes them first.
#         --clock-speed FACTOR runs every node on one accelerated clock
#         (faketime), FACTOR times faster than real time from the moment of
#         the start: a simulated day at FACTOR 120 takes 12 real minutes.
#         --debug-log: every node also logs at debug level to debug.log.
# add     service: one more node, a client that publishes ADDRESS:PORT as
#         port PORT (default 80) of a hidden service, named service (then
#         service2, ...). It waits until the service has its .onion name.
# status  prints, per node, its role, address and ports, whether it runs,
#         whether its descriptor is in the authority's directory (and listed
#         as running there) and how many OR links it has open.
# restart stops the named nodes and starts them again with the same files.
# stop    ends exactly the processes start recorded (checked by PID and
#         command line), or only those of the named nodes, and leaves DIR
#         with its logs. Stopping the whole network also removes the hosts
#         (namespaces, bridge, origin) and the clock that start made.
# exec    runs COMMAND on NODE's host (its namespace in hosts mode, this
#         machine otherwise; NODE may be "origin"), with KIV_ADDR (the node's
#         address), KIV_SOCKS (its SOCKS address:port, for clients and
#         services) and KIV_ORIGIN (the origin web server's name in hosts
#         mode) in its environment; its exit status is the command's.
#           tools/kiv-testnet.sh exec client1 sh -c 'curl --socks5-hostname $KIV_SOCKS http://origin/'
# map     draws the running network with graphviz as PREFIX.dot, PREFIX.svg
#         and PREFIX.png (default DIR/map): routers as nodes (the authority
#         and the exits marked, routers that are down or not listed as
#         running greyed), open OR links as edges, and each client's open
#         circuits (from its log) as coloured paths.
#
# Each node started prints a line "NAME started (pid N), ..." once its
# listeners are open. A node that does not come up is reported with the end
# of its log, and the nodes this command started are stopped again.
# tools/kiv-lib.sh reads DIR/nodes for scripts (net_nodes, net_get).
#
# KIV_TESTNET_CONF, when set, holds extra configuration lines added to every
# node's kivrc (for instance "BandwidthRate 1000000000"), and
# KIV_TESTNET_CONF_<NAME> (KIV_TESTNET_CONF_relay2, ...) lines for node NAME
# alone, which win over those; every node has "MaxConnPerAddress 0" unless
# they set it (all nodes connect from 127.0.0.1). KIV_TESTNET_EXIT_POLICY replaces the exits'
# policy (default "accept 127.0.0.0/8:*,reject *:*"). KIV_TESTNET_LOGLEVEL
# (default info) is the level of every node's kiv.log; with
# KIV_LOG_MICROSECONDS=1 in the environment the nodes stamp their log lines to
# the microsecond.
#
# Exit status: 0 on success; 1 on a failure (explained); 2 for a usage error;
# 3 when a port the network needs is taken; 4 when hosts mode cannot make
# network namespaces (not root, or no namespaces on this system).
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/kiv-lib.sh"

KIV=""
DIR=${KIV_TESTNET_DIR:-/tmp/kiv-testnet-${USER:-$(id -u)}}
RELAYS=5
EXITS=""
CLIENTS=1
PERIOD=""
WAIT=0
FROM=""
BUILTIN_DIRECTORY=0
DEBUG_LOG=0
TARGET=""
VIRTUAL_PORT=80
ROUTER_FILE=""
NAMES=()
AUTH_OCTET=10
HTTP_SECONDS=5
# How long a node may take to open its listeners.
START_SECONDS=20
HOSTS=0
CLOCK_SPEED=""
MAP_OUT=""
EXEC_ARGS=()
# Hosts mode: the benchmarking range, and the fixed ports every host uses.
HOSTS_PREFIX_LEN=15
HOSTS_ORIGIN_ADDR=198.18.2.1
HOSTS_OR_PORT=9001
HOSTS_DIR_PORT=9030
HOSTS_SOCKS_PORT=9050
HOSTS_HTTP_PORT=80

usage() { usage_exit; }
die() {
  echo "kiv-testnet: $*" >&2
  exit 1
}
is_count() { [[ $1 =~ ^[0-9]+$ ]]; }

[[ $# -ge 1 ]] || usage
CMD=$1
shift
# exec passes everything after the node's name to the command untouched.
if [[ $CMD == exec ]]; then
  if [[ ${1:-} == -d ]]; then
    [[ -n ${2:-} ]] || usage
    DIR=$2
    shift 2
  fi
  [[ $# -ge 2 ]] || usage
  NAMES=("$1")
  shift
  EXEC_ARGS=("$@")
  set --
fi
while [[ $# -gt 0 ]]; do
  case $1 in
    -n) is_count "${2:-}" || usage; RELAYS=$2; shift 2 ;;
    -e) is_count "${2:-}" || usage; EXITS=$2; shift 2 ;;
    -c) is_count "${2:-}" || usage; CLIENTS=$2; shift 2 ;;
    -p) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage; PERIOD=$2; shift 2 ;;
    -w) is_count "${2:-}" || usage; WAIT=$2; shift 2 ;;
    -d) [[ -n ${2:-} ]] || usage; DIR=$2; shift 2 ;;
    -k) [[ -n ${2:-} ]] || usage; KIV=$2; shift 2 ;;
    -t) [[ ${2:-} =~ ^(127|198\.1[89])\.[0-9.]+:[0-9]+$ ]] || usage; TARGET=$2; shift 2 ;;
    -o) [[ -n ${2:-} ]] || usage; MAP_OUT=$2; shift 2 ;;
    --hosts) HOSTS=1; shift ;;
    --clock-speed) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage; CLOCK_SPEED=$2; shift 2 ;;
    -v) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage; VIRTUAL_PORT=$2; shift 2 ;;
    --from) [[ -d ${2:-} ]] || usage; FROM=$(realpath "$2"); shift 2 ;;
    --demo) FROM=$KIV_SRC/tools/demo-net; BUILTIN_DIRECTORY=1; shift ;;
    --debug-log) DEBUG_LOG=1; shift ;;
    -*) usage ;;
    *) NAMES+=("$1"); shift ;;
  esac
done
DIR=$(realpath -m "$DIR")
STATE=$DIR/nodes
SETTINGS=$DIR/settings

# --- the recorded nodes --------------------------------------------------------
# DIR/nodes has a line per node: name role address or_port dir_port
# socks_port pid (see net_nodes in kiv-lib.sh). DIR/settings keeps what
# later commands need to add or restart nodes alike: the kiv executable, the
# clients' router file (empty: kiv's built-in directory), the period and
# whether nodes keep a debug log.
declare -a N_NAME N_ROLE N_ADDR N_OR N_DIR N_SOCKS N_PID
read_state() {
  N_NAME=() N_ROLE=() N_ADDR=() N_OR=() N_DIR=() N_SOCKS=() N_PID=()
  [[ -f $STATE ]] || return 1
  local name role addr orp dirp socksp pid
  while read -r name role addr orp dirp socksp pid; do
    N_NAME+=("$name") N_ROLE+=("$role") N_ADDR+=("$addr") N_OR+=("$orp")
    N_DIR+=("$dirp") N_SOCKS+=("$socksp") N_PID+=("$pid")
  done < <(net_nodes "$DIR")
}

index_of() {  # name -> its index
  local i
  for i in "${!N_NAME[@]}"; do [[ ${N_NAME[$i]} == "$1" ]] && { echo "$i"; return 0; }; done
  return 1
}

set_pid() {  # index pid
  local tmp=$STATE.tmp
  N_PID[$1]=$2
  awk -v n="${N_NAME[$1]}" -v p="$2" '$1 == n { $7 = p } { print }' "$STATE" >"$tmp" && mv "$tmp" "$STATE"
}

setting() { sed -n "s|^$1=||p" "$SETTINGS" 2>/dev/null | head -n 1; }

load_settings() {
  [[ -n $KIV ]] || KIV=$(setting kiv)
  [[ -x $KIV ]] || die "no kiv executable at '$KIV'"
  PERIOD=$(setting period)
  DEBUG_LOG=$(setting debuglog)
  ROUTER_FILE=$(setting routerfile)
  HOSTS=$(setting hosts)
  HOSTS=${HOSTS:-0}
  CLOCK_SPEED=$(setting clockspeed)
}

# --- hosts: a network namespace per node ------------------------------------
# Every namespace of the network in DIR is named kivtn-TAG-NAME (TAG from
# DIR's path), the bridge's kivtn-TAG-net; DIR/hosts has a line per host,
# "name namespace address". Each host's /etc/netns/NAMESPACE/hosts (which
# `ip netns exec` puts in place of /etc/hosts) names every host, and its
# empty resolv.conf keeps name lookups on the host.
# Which directory each tag's hosts belong to: HOSTS_OWNERS/TAG holds it.
HOSTS_OWNERS=/run/kiv-testnet
hosts_tag() { printf '%s' "$DIR" | sha1sum | cut -c1-8; }
hosts_ns() { echo "kivtn-$(hosts_tag)-$1"; }

hosts_fail() {
  echo "kiv-testnet: hosts mode needs root and network namespaces: $*" >&2
  exit 4
}

# Removes the namespaces of one tag: the processes inside them (only ever
# ours: nothing else runs in them), the namespaces (and with the bridge's,
# every link), and their /etc/netns files.
hosts_remove_tag() {  # tag
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^kivtn-$1-"); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^kivtn-$1-"); do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  rm -rf /etc/netns/kivtn-"$1"-* "${HOSTS_OWNERS:?}/$1"
}

# Namespaces left by a crashed run: this DIR's, and those of a network whose
# directory is gone, or that has had no process at all for five minutes.
hosts_remove_stale() {
  local tag owner ns busy
  hosts_remove_tag "$(hosts_tag)"
  for tag in $(ip netns list 2>/dev/null | awk '{print $1}' | sed -n 's/^kivtn-\([0-9a-f]\{8\}\)-net$/\1/p'); do
    owner=$(cat "$HOSTS_OWNERS/$tag" 2>/dev/null)
    if [[ -n $owner && -d $owner ]]; then
      busy=0
      for ns in $(ip netns list | awk '{print $1}' | grep "^kivtn-$tag-"); do
        [[ -z $(ip netns pids "$ns" 2>/dev/null) ]] || busy=1
      done
      ((busy == 0)) && [[ -n $(find "$HOSTS_OWNERS/$tag" -mmin +5 2>/dev/null) ]] || continue
    fi
    echo "kiv-testnet: removing the stale hosts of ${owner:-a removed network} (kivtn-$tag-*)" >&2
    hosts_remove_tag "$tag"
  done
}

# The bridge's namespace, with the bridge.
hosts_make_bridge() {
  local br
  br=$(hosts_ns net)
  ip netns add "$br" 2>/dev/null || hosts_fail "cannot create namespace $br (are you root?)"
  mkdir -p "$HOSTS_OWNERS"
  echo "$DIR" >"$HOSTS_OWNERS/$(hosts_tag)"
  ip -n "$br" link add br0 type bridge &&
    ip -n "$br" link set br0 up || hosts_fail "cannot make a bridge in $br"
}

# One host: its namespace, joined to the bridge by a veth pair, with one
# address and no route beyond the range.
HOST_COUNT=0
hosts_add() {  # name address
  local ns br port
  ns=$(hosts_ns "$1")
  br=$(hosts_ns net)
  HOST_COUNT=$((HOST_COUNT + 1))
  port=p$HOST_COUNT
  ip netns add "$ns" || hosts_fail "cannot create namespace $ns"
  ip -n "$br" link add "$port" type veth peer name eth0 netns "$ns" &&
    ip -n "$br" link set "$port" master br0 &&
    ip -n "$br" link set "$port" up &&
    ip -n "$ns" link set lo up &&
    ip -n "$ns" addr add "$2/$HOSTS_PREFIX_LEN" dev eth0 &&
    ip -n "$ns" link set eth0 up || hosts_fail "cannot give $ns its link and address $2"
  echo "$1 $ns $2" >>"$DIR/hosts"
}

# The names every host knows, once all hosts exist, and the link address of
# every other host. The kernel's table of neighbours learnt by ARP is shared
# by all namespaces and holds 1,024 entries by default: a hundred hosts that
# each talk to a hundred others overflow it ("neighbor table overflow"),
# and then connects stall in SYN-SENT. Permanent entries do not count
# against it, so each host is told every other host's address as a static
# LAN would be configured.
hosts_write_names() {
  local name ns addr names mac
  names=$(printf '127.0.0.1 localhost\n'; awk '{ print $3, $1 }' "$DIR/hosts")
  declare -A macs=()
  while read -r name ns addr; do
    mkdir -p "/etc/netns/$ns"
    echo "$names" >"/etc/netns/$ns/hosts"
    : >"/etc/netns/$ns/resolv.conf"
    mac=$(ip -n "$ns" -br link show dev eth0 | awk '{ print $3 }')
    macs[$addr]=$mac
  done <"$DIR/hosts"
  while read -r name ns addr; do
    for a in "${!macs[@]}"; do
      [[ $a == "$addr" ]] || echo "neigh replace $a lladdr ${macs[$a]} dev eth0 nud permanent"
    done | ip -n "$ns" -batch - || hosts_fail "cannot give $ns its neighbours"
  done <"$DIR/hosts"
}

hosts_check_possible() {
  local probe=kivtn-probe-$$
  command -v ip >/dev/null || hosts_fail "the ip command (iproute2) is missing"
  ((EUID == 0)) || hosts_fail "run it as root (this is user $(id -un))"
  ip netns add "$probe" 2>/dev/null || hosts_fail "cannot create namespaces on this system"
  ip netns del "$probe"
}

# The origin web server: tools/serve-dir.py on its own host, port 80.
ORIGIN_PID=""
hosts_start_origin() {
  mkdir -p "$DIR/origin/www"
  echo "origin of the Kiv testnet in $DIR" >"$DIR/origin/www/index.html"
  proc_start "$DIR/origin/http.log" ip netns exec "$(hosts_ns origin)" \
    python3 "$KIV_LIB_DIR/serve-dir.py" "$HOSTS_HTTP_PORT" "$DIR/origin/www" "$HOSTS_ORIGIN_ADDR"
  ORIGIN_PID=$PROC_PID
  echo "origin=$ORIGIN_PID" >>"$SETTINGS"
  wait_until -q 10 ip netns exec "$(hosts_ns origin)" bash -c \
    "exec 3<>/dev/tcp/$HOSTS_ORIGIN_ADDR/$HOSTS_HTTP_PORT" 2>/dev/null ||
    die "the origin web server did not start (see $DIR/origin/http.log)"
}

hosts_teardown() {
  local pid
  pid=$(setting origin)
  if [[ $pid =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "$DIR/origin/www"; then
    kill -TERM "$pid" 2>/dev/null
  fi
  hosts_remove_tag "$(hosts_tag)"
}

# ss in a node's host.
node_ss() {  # index ss-args...
  local i=$1
  shift
  if ((HOSTS)); then ss -N "$(hosts_ns "${N_NAME[$i]}")" "$@"; else ss "$@"; fi
}

# --- the accelerated clock ----------------------------------------------------
# One process holds the clock: faketime's wrapper around a long sleep, which
# shares the start of its clock with every process that names its shared
# memory. Each node then runs with the clock library preloaded and that
# memory named, so that all of them read one clock, restarts included.
FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
clock_start() {
  command -v faketime >/dev/null && [[ -f $FAKETIME_LIB ]] ||
    die "--clock-speed needs faketime (tools/install-deps.sh installs it)"
  local start shared
  start=$(date -u '+%Y-%m-%d %H:%M:%S')
  # (The holder runs in UTC: the start is written in UTC.)
  TZ=UTC setsid faketime -m -f "@$start x$CLOCK_SPEED" env FAKETIME_DONT_RESET=1 \
    sh -c 'echo "$FAKETIME_SHARED" >"$1.tmp" && mv "$1.tmp" "$1" && exec sleep 999999999' \
    clock "$DIR/clock" </dev/null >/dev/null 2>&1 &
  local holder=$!
  wait_file -q 10 "$DIR/clock" || die "the clock did not start"
  shared=$(cat "$DIR/clock")
  printf '%s\n' "clockspeed=$CLOCK_SPEED" "clockstart=$start" "clockshared=$shared" \
    "clockpid=$holder" >>"$SETTINGS"
}
clock_env() {  # the environment a node runs with: nothing without a clock
  [[ -n $CLOCK_SPEED ]] || return 0
  echo "LD_PRELOAD=$FAKETIME_LIB"
  echo "FAKETIME=@$(setting clockstart) x$CLOCK_SPEED"
  echo "FAKETIME_DONT_RESET=1"
  echo "FAKETIME_SHARED=$(setting clockshared)"
  echo "TZ=UTC"
}
clock_stop() {
  local pid shm
  pid=$(setting clockpid)
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  # The wrapper and its sleep, both named by the wrapper's command line.
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "$DIR/clock"; then
    local child
    for child in $(ps -o pid= --ppid "$pid"); do kill -TERM "$child" 2>/dev/null; done
    wait_until -q 5 test ! -e "/proc/$pid" || kill -KILL "$pid" 2>/dev/null
  fi
  # The wrapper removes its shared memory when it ends; a killed one cannot.
  for shm in $(setting clockshared); do rm -f "/dev/shm/${shm#/}" "/dev/shm/sem.${shm#/}"; done
}

node_alive() { node_running "$DIR" "${N_NAME[$1]}" "${N_PID[$1]}"; }

auth_index() {
  local i
  for i in "${!N_NAME[@]}"; do [[ ${N_ROLE[$i]} == authority ]] && { echo "$i"; return; }; done
  echo -1
}

fetch_directory() {  # out-file; 0 when a signed directory came back
  local a
  a=$(auth_index)
  ((a >= 0)) || return 1
  net_exec "$DIR" "${N_NAME[$a]}" curl -s -0 --max-time "$HTTP_SECONDS" -o "$1" \
    "http://${N_ADDR[$a]}:${N_DIR[$a]}/" 2>/dev/null && grep -q '^signed-directory' "$1"
}

# Open OR links of a node: established TCP connections owned by its process
# whose remote end is some router's OR port, or whose local end is its own.
declare -A OR_ENDPOINT
count_links() {  # index table
  local i=$1
  local own=""
  [[ ${N_OR[$i]} != 0 ]] && own="${N_ADDR[$i]}:${N_OR[$i]}"
  # One pass over the table: a hundred routers have thousands of links.
  awk -v pid="pid=${N_PID[$i]}," -v own="$own" -v eps="${!OR_ENDPOINT[*]}" '
    BEGIN { n = split(eps, e, " "); for (k = 1; k <= n; k++) or_ep[e[k]] = 1 }
    index($0, pid) && (($4 in or_ep) || (own != "" && $3 == own)) { links++ }
    END { print links + 0 }' <<<"$2"
}

cmd_status() {
  read_state || die "no network recorded in $DIR"
  load_settings
  local i table dirfile running=""
  dirfile=$(mktemp)
  local have_dir=0
  if fetch_directory "$dirfile"; then
    have_dir=1
    running=" $(sed -n 's/^running-routers //p' "$dirfile") "
  fi
  OR_ENDPOINT=()
  for i in "${!N_NAME[@]}"; do
    [[ ${N_OR[$i]} != 0 ]] && OR_ENDPOINT["${N_ADDR[$i]}:${N_OR[$i]}"]=1
  done
  ((HOSTS)) || table=$(ss -Htnp state established 2>/dev/null)
  printf '%-9s %-9s %-12s %-6s %-6s %-6s %-7s %-22s %s\n' NODE ROLE ADDRESS OR DIR SOCKS STATE \
    "IN DIRECTORY" LINKS
  for i in "${!N_NAME[@]}"; do
    local state=stopped listed=- links=-
    ((HOSTS)) && table=$(node_ss "$i" -Htnp state established 2>/dev/null)
    node_alive "$i" && state=running
    if [[ ${N_OR[$i]} != 0 ]]; then
      if ((have_dir == 0)); then
        listed="(no directory)"
      elif grep -q "^router ${N_NAME[$i]} " "$dirfile"; then
        listed="yes"
        [[ $running == *" ${N_NAME[$i]} "* ]] && listed="yes, running"
      else
        listed="no"
      fi
    fi
    [[ $state == running ]] && links=$(count_links "$i" "$table")
    printf '%-9s %-9s %-12s %-6s %-6s %-6s %-7s %-22s %s\n' "${N_NAME[$i]}" "${N_ROLE[$i]}" \
      "${N_ADDR[$i]}" "${N_OR[$i]/#0/-}" "${N_DIR[$i]/#0/-}" "${N_SOCKS[$i]/#0/-}" "$state" \
      "$listed" "$links"
  done
  rm -f "$dirfile"
  if ((HOSTS)); then
    echo "Each node runs on a host of its own (namespace kivtn-$(hosts_tag)-NAME); the origin web"
    echo "server is http://origin/ ($HOSTS_ORIGIN_ADDR:$HOSTS_HTTP_PORT). Run commands there with 'exec NODE ...'."
  fi
  [[ -z $CLOCK_SPEED ]] || echo "The nodes' clock runs $CLOCK_SPEED times faster than real time since $(setting clockstart) UTC."
}

# (A process that has ended but is not reaped yet has no command line: it
# counts as gone.)
node_ended() { ! node_alive "$1"; }

stop_nodes() {  # index... : TERM, up to 5 s to end, then KILL; prints how many
  local i stopped=0
  for i in "$@"; do
    node_alive "$i" && kill -TERM "${N_PID[$i]}" 2>/dev/null && stopped=$((stopped + 1))
  done
  for i in "$@"; do
    wait_until -q 5 node_ended "$i" || { node_alive "$i" && kill -KILL "${N_PID[$i]}"; }
  done
  # The nodes' parent is init once start has exited: give it a moment to
  # reap them, so that whoever looks next finds them gone.
  wait_until -q 2 reaped "$@"
  echo "$stopped"
}
reaped() {  # index...
  local i
  for i in "$@"; do [[ ! -e /proc/${N_PID[$i]} ]] || return 1; done
}

named_indices() {  # the indices of NAMES, or of every node without names
  local n i out=()
  if [[ ${#NAMES[@]} -eq 0 ]]; then
    echo "${!N_NAME[@]}"
    return
  fi
  for n in "${NAMES[@]}"; do
    i=$(index_of "$n") || die "no node '$n' in $DIR"
    out+=("$i")
  done
  echo "${out[*]}"
}

cmd_stop() {
  read_state || die "no network recorded in $DIR"
  HOSTS=$(setting hosts)
  HOSTS=${HOSTS:-0}
  CLOCK_SPEED=$(setting clockspeed)
  local which stopped
  which=$(named_indices) || exit 1
  # shellcheck disable=SC2086 # a list of indices
  stopped=$(stop_nodes $which)
  echo "Stopped $stopped kiv process(es) of the network in $DIR (logs kept there)."
  if [[ ${#NAMES[@]} -eq 0 ]]; then
    if ((HOSTS)); then
      hosts_teardown
      echo "Removed its hosts (namespaces kivtn-$(hosts_tag)-*, their bridge and the origin)."
    fi
    [[ -z $CLOCK_SPEED ]] || clock_stop
  fi
}

# --- starting nodes --------------------------------------------------------------

# The configuration lines every node ends with: its logs and the extra lines
# of KIV_TESTNET_CONF. With a debug log, info and above go to kiv.log for
# people and debug to debug.log; past the first pair, a LogLevel line goes
# with the LogFile line before it.
closing_lines() {  # name
  echo "LogLevel ${KIV_TESTNET_LOGLEVEL:-info}"
  echo "LogFile $DIR/$1/kiv.log"
  if [[ $DEBUG_LOG == 1 ]]; then
    echo "LogFile $DIR/$1/debug.log"
    echo "LogLevel debug"
  fi
  # (The first line of a keyword wins: a node's own lines come first.)
  local own="KIV_TESTNET_CONF_$1"
  [[ -z ${!own:-} ]] || printf '%s\n' "${!own}"
  [[ -z ${KIV_TESTNET_CONF:-} ]] || printf '%s\n' "$KIV_TESTNET_CONF"
  # Every node connects from 127.0.0.1, like the honest users of one large
  # NAT: a hundred relays linking to one another would pass the limit per
  # address while their handshakes run (unless a line above sets it).
  echo "MaxConnPerAddress 0"
}

# What clients and services know of the network.
client_lines() {
  [[ -z $ROUTER_FILE ]] || echo "RouterFile $ROUTER_FILE"
  [[ -z $PERIOD ]] || echo "DirFetchPostPeriod $PERIOD"
}

describe() {  # index
  local i=$1 a=${N_ADDR[$1]}
  case ${N_ROLE[$i]} in
    authority) echo "directory authority and relay: OR port $a:${N_OR[$i]}, directory port $a:${N_DIR[$i]}" ;;
    exit) echo "exit relay: OR port $a:${N_OR[$i]}" ;;
    relay) echo "relay: OR port $a:${N_OR[$i]}" ;;
    client)
      if [[ -n $ROUTER_FILE ]]; then
        echo "client: SOCKS port $a:${N_SOCKS[$i]}"
      else
        echo "client: SOCKS port $a:${N_SOCKS[$i]}, no directory configuration (kiv's built-in text names the network)"
      fi
      ;;
    service)
      local d=$DIR/${N_NAME[$i]} ports
      ports=$(sed -n 's/^HiddenServicePort //p' "$d/kivrc" | sed 's/ / -> /')
      echo "hidden service $(cat "$d/hs/hostname" 2>/dev/null) (port $ports): SOCKS port $a:${N_SOCKS[$i]}"
      ;;
  esac
}

# A node is up once its process listens on every port it was given (seen
# in the kernel's table, whatever the node's log level); one that ended
# will not be.
# (Each node listens on an address and port of its own, so the listener is
# found by them: asking the kernel for the owning processes as well reads
# every process's descriptors, which takes seconds a node once a hundred
# nodes run.)
up_or_ended() {  # index
  local i=$1 p table
  proc_alive "${N_PID[$i]}" || return 0
  table=$(node_ss "$i" -Hltn 2>/dev/null) || return 1
  for p in "${N_OR[$i]}" "${N_DIR[$i]}" "${N_SOCKS[$i]}"; do
    [[ $p == 0 ]] || grep -q " ${N_ADDR[$i]}:$p " <<<"$table" || return 1
  done
}

LAUNCHED=()
launch() {  # index: starts the node and waits until it is up
  launch_begin "$1"
  launch_check "$1"
}

launch_begin() {  # index: starts the node
  local i=$1 n=${N_NAME[$1]}
  local run=("$KIV" -f "$DIR/$n/kivrc") envs=()
  mapfile -t envs < <(clock_env)
  ((${#envs[@]} == 0)) || run=(env "${envs[@]}" "${run[@]}")
  ((HOSTS)) && run=(ip netns exec "$(hosts_ns "$n")" "${run[@]}")
  proc_start -C "$DIR/$n" "$DIR/$n/stdout.log" "${run[@]}"
  set_pid "$i" "$PROC_PID"
  LAUNCHED+=("$i")
}

launch_check() {  # index: waits until the node started is up
  local i=$1
  wait_until -q "$START_SECONDS" up_or_ended "$i"
  if ! proc_alive "${N_PID[$i]}"; then
    start_failed "$i" "exited during start-up"
  elif ! up_or_ended "$i"; then
    start_failed "$i" "did not open its listeners in $START_SECONDS s"
  fi
}

start_failed() {  # index why: reports, stops what this command started, exits
  local n=${N_NAME[$1]}
  node_failure "$DIR" "$n" "$2" >&2
  stop_nodes "${LAUNCHED[@]}" >/dev/null
  if grep -qs 'Could not bind to port' "$DIR/$n/kiv.log" "$DIR/$n/stdout.log"; then
    echo "kiv-testnet: $n could not bind its port: another program took it after the check." >&2
    exit 3
  fi
  exit 1
}

started() {  # index
  printf '  %-10s started (pid %d), %s\n' "${N_NAME[$1]}" "${N_PID[$1]}" "$(describe "$1")"
}

# The fingerprint of a PEM private key: SHA-1 of the public key's PKCS#1 DER
# encoding, as ten groups of four upper-case hex digits.
fingerprint_of() {
  openssl rsa -in "$1" -RSAPublicKey_out -outform DER 2>/dev/null | sha1sum | cut -c1-40 |
    tr a-f A-F | sed 's/..../& /g; s/ $//'
}

# A generated network: its routers' keys and configuration.
make_generated() {
  command -v openssl >/dev/null || die "openssl is needed to make the routers' keys"
  local net=127.0.0
  ((HOSTS)) && net=198.18.0
  local names=(auth) roles=(authority) addrs=("$net.$AUTH_OCTET") i
  for ((i = 1; i <= RELAYS; i++)); do
    names+=("relay$i")
    if ((i <= EXITS)); then roles+=(exit); else roles+=(relay); fi
    addrs+=("$net.$((AUTH_OCTET + i))")
  done

  # Identity keys first: the authority reads its approved set only at start.
  local approved=$DIR/auth/data/approved-routers
  for i in "${!names[@]}"; do
    local n=${names[$i]}
    mkdir -p -m 700 "$DIR/$n/data/keys"
    openssl genrsa -traditional -out "$DIR/$n/data/keys/identity.key" 1024 2>/dev/null ||
      die "openssl could not make a key for $n"
    chmod 600 "$DIR/$n/data/keys/identity.key"
  done
  for i in "${!names[@]}"; do
    echo "${names[$i]} $(fingerprint_of "$DIR/${names[$i]}/data/keys/identity.key")"
  done >"$approved"

  for i in "${!names[@]}"; do
    local n=${names[$i]} addr=${addrs[$i]} orp dirp=0
    if ((HOSTS)); then
      # A host of its own: the same ports everywhere.
      hosts_add "$n" "$addr"
      orp=$HOSTS_OR_PORT
      [[ ${roles[$i]} == authority ]] && dirp=$HOSTS_DIR_PORT
    else
      orp=$(free_port "$addr") || die "cannot bind on $addr (is 127.0.0.0/8 routed to loopback?)"
      [[ ${roles[$i]} == authority ]] && dirp=$(free_port "$addr")
    fi
    {
      echo "Nickname $n"
      echo "Address $addr"
      echo "ORPort $orp"
      echo "ORBindAddress $addr"
      echo "SocksPort 0"
      if ((dirp)); then
        echo "DirPort $dirp"
        echo "DirBindAddress $addr"
        echo "RecommendedVersions 0.0.7"
      else
        echo "RouterFile $DIR/dirservers"
      fi
      if [[ ${roles[$i]} == exit ]]; then
        # On hosts of their own, exits keep the default policy (the
        # benchmarking range is not among the private networks it refuses).
        if ((HOSTS)); then
          [[ -z ${KIV_TESTNET_EXIT_POLICY:-} ]] || echo "ExitPolicy $KIV_TESTNET_EXIT_POLICY"
        else
          echo "ExitPolicy ${KIV_TESTNET_EXIT_POLICY:-accept 127.0.0.0/8:*,reject *:*}"
        fi
      else
        echo "ExitPolicy reject *:*"
      fi
      echo "DataDirectory $DIR/$n/data"
      echo "DirFetchPostPeriod $PERIOD"
      echo "NumCpus 1"
      closing_lines "$n"
    } >"$DIR/$n/kivrc"
    echo "$n ${roles[$i]} $addr $orp $dirp 0 -" >>"$STATE"
  done
}

# A prepared network: its routers as the files in FROM describe them.
conf_value() { awk -v k="$2" '$1 == k { print $2; exit }' "$1"; }
P_NAME=() P_ROLE=() P_ADDR=() P_OR=() P_DIR=()
check_prepared() {  # reads FROM; exits 3 when a fixed port is taken
  [[ -f $FROM/dirservers ]] || die "$FROM has no dirservers file"
  local rc n addr bind dirp dirbind role busy=() i
  for rc in "$FROM"/*/kivrc; do
    [[ -f $rc ]] || continue
    n=$(basename "$(dirname "$rc")")
    addr=$(conf_value "$rc" Address)
    bind=$(conf_value "$rc" ORBindAddress)
    dirp=$(conf_value "$rc" DirPort)
    dirbind=$(conf_value "$rc" DirBindAddress)
    # Loopback only: a node whose file would listen anywhere else is not
    # started.
    [[ $addr == 127.* && $bind == 127.* ]] || die "$rc does not bind to 127.0.0.0/8; not starting it"
    if [[ ${dirp:-0} != 0 ]]; then
      [[ $dirbind == 127.* ]] || die "$rc does not bind its directory port to 127.0.0.0/8"
      role=authority
    elif grep -q '^ExitPolicy .*accept' "$rc"; then
      role='exit'
    else
      role=relay
    fi
    # The authority first: the others fetch from it.
    if [[ $role == authority ]]; then
      P_NAME=("$n" "${P_NAME[@]}") P_ROLE=("$role" "${P_ROLE[@]}") P_ADDR=("$bind" "${P_ADDR[@]}")
      P_OR=("$(conf_value "$rc" ORPort)" "${P_OR[@]}") P_DIR=("$dirp" "${P_DIR[@]}")
    else
      P_NAME+=("$n") P_ROLE+=("$role") P_ADDR+=("$bind") P_OR+=("$(conf_value "$rc" ORPort)") P_DIR+=(0)
    fi
  done
  ((${#P_NAME[@]} > 0)) || die "$FROM holds no router (a subdirectory with a kivrc)"
  local needed=() p
  for i in "${!P_NAME[@]}"; do
    needed+=("${P_OR[$i]}")
    [[ ${P_DIR[$i]} == 0 ]] || needed+=("${P_DIR[$i]}")
  done
  for i in "${!P_NAME[@]}"; do
    for p in "${P_OR[$i]}" "${P_DIR[$i]}"; do
      [[ $p != 0 ]] && port_taken "$p" "${P_ADDR[$i]}" && busy+=("$p")
    done
  done
  if ((${#busy[@]} > 0)); then
    echo "kiv-testnet: port(s) $(printf '%s\n' "${busy[@]}" | sort -n | xargs) are already in use," \
      "and the network of $FROM needs $(printf '%s\n' "${needed[@]}" | sort -n | xargs)." >&2
    exit 3
  fi
}

make_prepared() {
  local i n
  cp "$FROM/dirservers" "$DIR/dirservers"
  for i in "${!P_NAME[@]}"; do
    n=${P_NAME[$i]}
    mkdir -m 700 "$DIR/$n"
    cp -r "$FROM/$n" "$DIR/$n/data"
    rm -f "$DIR/$n/data/kivrc"
    find "$DIR/$n/data" -type d -exec chmod 700 {} +
    find "$DIR/$n/data" -type f -exec chmod 600 {} +
    {
      grep -Ev '^[[:space:]]*(#|$)|^(DataDirectory|RouterFile|SocksPort|LogLevel|LogFile) ' "$FROM/$n/kivrc"
      echo "DataDirectory $DIR/$n/data"
      echo "RouterFile $DIR/dirservers"
      echo "SocksPort 0"
      [[ -z $PERIOD ]] || echo "DirFetchPostPeriod $PERIOD"
      closing_lines "$n"
    } >"$DIR/$n/kivrc"
    echo "$n ${P_ROLE[$i]} ${P_ADDR[$i]} ${P_OR[$i]} ${P_DIR[$i]} 0 -" >>"$STATE"
  done
}

cmd_start() {
  [[ -n $KIV ]] || KIV=$KIV_SRC/build/kiv
  [[ -x $KIV ]] || die "no kiv executable at '$KIV' (run 'make build' first)"
  KIV=$(realpath "$KIV")
  if ((HOSTS)); then
    [[ -z $FROM ]] || die "--hosts starts a generated network; it does not go with --from or --demo"
    hosts_check_possible
  fi
  if [[ -n $FROM ]]; then
    check_prepared
  else
    ((RELAYS >= 1 && RELAYS <= 200)) || die "the number of relays must be 1 to 200"
    [[ -n $EXITS ]] || EXITS=$(((RELAYS + 2) / 3))
    ((EXITS <= RELAYS)) || die "more exits ($EXITS) than relays ($RELAYS)"
    [[ -n $PERIOD ]] || PERIOD=10
  fi
  if read_state; then
    local i
    for i in "${!N_NAME[@]}"; do
      node_alive "$i" && die "a network is still running in $DIR (stop it first)"
    done
  fi
  # An earlier network's stop was not run, or its run crashed: its hosts go.
  ((HOSTS)) && hosts_remove_stale
  local old_clock
  old_clock=$(setting clockpid)
  if [[ -n $old_clock ]]; then
    local keep=$CLOCK_SPEED
    clock_stop
    CLOCK_SPEED=$keep
  fi
  rm -rf "$DIR"
  mkdir -p -m 700 "$DIR" || die "cannot create $DIR"
  : >"$STATE"
  ROUTER_FILE=$DIR/dirservers
  ((BUILTIN_DIRECTORY)) && ROUTER_FILE=""
  printf '%s\n' "kiv=$KIV" "period=$PERIOD" "routerfile=$ROUTER_FILE" "debuglog=$DEBUG_LOG" \
    "hosts=$HOSTS" >"$SETTINGS"
  [[ -z $CLOCK_SPEED ]] || clock_start
  if ((HOSTS)); then
    : >"$DIR/hosts"
    hosts_make_bridge
  fi

  if [[ -n $FROM ]]; then make_prepared; else make_generated; fi
  local i
  for ((i = 1; i <= CLIENTS; i++)); do
    local n=client$i socksp addr=127.0.0.1
    mkdir -p -m 700 "$DIR/$n"
    if ((HOSTS)); then
      addr=198.18.1.$i
      hosts_add "$n" "$addr"
      socksp=$HOSTS_SOCKS_PORT
    else
      socksp=$(free_port 127.0.0.1)
    fi
    {
      echo "SocksPort $socksp"
      echo "SocksBindAddress $addr"
      client_lines
      closing_lines "$n"
    } >"$DIR/$n/kivrc"
    echo "$n client $addr 0 0 $socksp -" >>"$STATE"
  done
  read_state
  if ((HOSTS)); then
    hosts_add origin "$HOSTS_ORIGIN_ADDR"
    hosts_write_names
    hosts_start_origin
    echo "  origin     started (pid $ORIGIN_PID), web server: http://origin/ ($HOSTS_ORIGIN_ADDR:$HOSTS_HTTP_PORT), files in $DIR/origin/www"
  fi

  # The authority first: a generated network's authority descriptor is the
  # others' list of directory servers. The other routers start together (a
  # hundred relays one after the other would take minutes) and are then
  # checked in order; the clients last, once (with -w) the directory lists
  # every router, so that their first directory names the whole network.
  local routers=() clients=()
  for i in "${!N_NAME[@]}"; do
    if [[ ${N_ROLE[$i]} == authority ]]; then
      launch "$i"
      started "$i"
      if [[ -z $FROM ]]; then
        wait_text -q 20 "$DIR/${N_NAME[$i]}/data/router.desc" '^router-signature' ||
          start_failed "$i" "wrote no descriptor"
        cp "$DIR/${N_NAME[$i]}/data/router.desc" "$DIR/dirservers"
      fi
    elif [[ ${N_OR[$i]} != 0 ]]; then
      routers+=("$i")
    else
      clients+=("$i")
    fi
  done
  for i in "${routers[@]}"; do launch_begin "$i"; done
  for i in "${routers[@]}"; do
    launch_check "$i"
    started "$i"
  done
  local listed=1
  if ((WAIT > 0 && ${#clients[@]} > 0)); then
    wait_until -q "$WAIT" all_running || listed=0
  fi
  for i in "${clients[@]}"; do launch_begin "$i"; done
  for i in "${clients[@]}"; do
    launch_check "$i"
    started "$i"
  done
  if [[ -n $FROM ]]; then
    echo "Started the $((${#N_NAME[@]} - CLIENTS)) router(s) of $FROM and $CLIENTS client(s) in $DIR."
  else
    echo "Started an authority, $RELAYS relay(s) ($EXITS exit(s)) and $CLIENTS client(s) in $DIR."
  fi

  if ((WAIT > 0)); then
    if ((listed == 0)) || ! wait_until -q "$WAIT" all_running; then
      echo "Not every router is listed as running after $WAIT s."
      cmd_status
      return 1
    fi
    echo "Every router is listed as running."
    cmd_status
  fi
}

all_running() {  # every router listed as running in the authority's directory
  local dirfile=$DIR/directory running i
  fetch_directory "$dirfile" || return 1
  running=" $(sed -n 's/^running-routers //p' "$dirfile") "
  for i in "${!N_NAME[@]}"; do
    [[ ${N_OR[$i]} == 0 || $running == *" ${N_NAME[$i]} "* ]] || return 1
  done
}

# --- more nodes ---------------------------------------------------------------------

cmd_add() {
  [[ ${#NAMES[@]} -eq 1 ]] || usage
  read_state || die "no network recorded in $DIR"
  load_settings
  case ${NAMES[0]} in
    service) add_service ;;
    *) usage ;;
  esac
}

add_service() {
  [[ -n $TARGET ]] || usage
  local n=service k=1 i socksp addr=127.0.0.1
  while index_of "$n" >/dev/null; do k=$((k + 1)) n=service$k; done
  mkdir -p -m 700 "$DIR/$n"
  if ((HOSTS)); then
    addr=198.18.1.$((100 + k))
    HOST_COUNT=$(wc -l <"$DIR/hosts")
    hosts_add "$n" "$addr"
    hosts_write_names
    socksp=$HOSTS_SOCKS_PORT
  else
    socksp=$(free_port 127.0.0.1)
  fi
  {
    echo "SocksPort $socksp"
    echo "SocksBindAddress $addr"
    client_lines
    echo "HiddenServiceDir $DIR/$n/hs"
    echo "HiddenServicePort $VIRTUAL_PORT $TARGET"
    closing_lines "$n"
  } >"$DIR/$n/kivrc"
  echo "$n service $addr 0 0 $socksp -" >>"$STATE"
  read_state
  i=$(index_of "$n")
  launch "$i"
  wait_file -q 20 "$DIR/$n/hs/hostname" || start_failed "$i" "wrote no hostname file in 20 s"
  started "$i"
}

cmd_restart() {
  [[ ${#NAMES[@]} -gt 0 ]] || usage
  read_state || die "no network recorded in $DIR"
  load_settings
  local which i
  which=$(named_indices) || exit 1
  for i in $which; do
    stop_nodes "$i" >/dev/null
    launch "$i"
    started "$i"
  done
}

# --- commands on a node's host ---------------------------------------------------

cmd_exec() {
  read_state || die "no network recorded in $DIR"
  local n=${NAMES[0]} i addr="" socks=""
  if i=$(index_of "$n"); then
    addr=${N_ADDR[$i]}
    [[ ${N_SOCKS[$i]} == 0 ]] || socks=$addr:${N_SOCKS[$i]}
  elif [[ $n == origin && -f $DIR/hosts ]]; then
    addr=$HOSTS_ORIGIN_ADDR
  else
    die "no node '$n' in $DIR"
  fi
  local origin=""
  [[ -f $DIR/hosts ]] && origin=origin
  KIV_ADDR=$addr KIV_SOCKS=$socks KIV_ORIGIN=$origin net_exec "$DIR" "$n" "${EXEC_ARGS[@]}"
}

# --- a picture of the network ----------------------------------------------------

# The open circuits of a client: those its log says opened and not since
# closed, each as "client hop hop hop".
open_circuits() {  # index
  local log=$DIR/${N_NAME[$1]}/kiv.log
  [[ -f $log ]] || return 0
  awk -v me="${N_NAME[$1]}" '
    / Circuit [^ ]+ opened after / { for (i = 1; i <= NF; i++) if ($i == "Circuit") id = $(i + 1); want = 1; next }
    want && /circ \(length/ {
      want = 0; path = ""
      for (i = 1; i <= NF; i++) if ($i ~ /\(open\)$/) { h = $i; sub(/\(open\)$/, "", h); path = path " " h }
      if (path != "") open[id] = me path
      next
    }
    / Circuit [^ ]+ closed\./ { for (i = 1; i <= NF; i++) if ($i == "Circuit") delete open[$(i + 1)] }
    END { for (id in open) print open[id] }' "$log"
}

cmd_map() {
  read_state || die "no network recorded in $DIR"
  load_settings
  command -v dot >/dev/null || die "map needs graphviz (tools/install-deps.sh installs it)"
  local out=${MAP_OUT:-$DIR/map} dirfile running="" have_dir=0 i j
  dirfile=$(mktemp)
  if fetch_directory "$dirfile"; then
    have_dir=1
    running=" $(sed -n 's/^running-routers //p' "$dirfile") "
  fi
  rm -f "$dirfile"
  OR_ENDPOINT=()
  for i in "${!N_NAME[@]}"; do
    [[ ${N_OR[$i]} != 0 ]] && OR_ENDPOINT["${N_ADDR[$i]}:${N_OR[$i]}"]=${N_NAME[$i]}
  done
  # A large network is drawn as rings: the routers on a circle (where a
  # fully linked network reads best), clients and services outside it.
  # Computing the places here keeps graphviz from laying out thousands of
  # links itself, which takes it minutes.
  declare -A POS=()
  local engine=neato
  if ((${#N_NAME[@]} > 12)); then
    engine="neato -n"
    local nr=0 no=0 kr=0 ko=0
    for i in "${!N_NAME[@]}"; do if [[ ${N_OR[$i]} != 0 ]]; then nr=$((nr + 1)); else no=$((no + 1)); fi; done
    for i in "${!N_NAME[@]}"; do
      if [[ ${N_OR[$i]} != 0 ]]; then
        POS[$i]=$(awk -v k="$kr" -v n="$nr" 'BEGIN { r = 72 * (n > 14 ? n * 0.27 : 2.6); a = 6.2831853 * k / n; printf "%.0f,%.0f", r * cos(a), r * sin(a) }')
        kr=$((kr + 1))
      else
        POS[$i]=$(awk -v k="$ko" -v n="$no" -v m="$nr" 'BEGIN { r = 72 * ((m > 14 ? m * 0.27 : 2.6) + 1.6); a = 6.2831853 * (k + 0.5) / n; printf "%.0f,%.0f", r * cos(a), r * sin(a) }')
        ko=$((ko + 1))
      fi
    done
  fi
  local colors=(red blue darkgreen darkorange purple deeppink brown teal goldenrod navy)
  local ncirc=0 nlinks=0
  {
    echo "graph kivnet {"
    # (Straight links for a large network: routing thousands of curves
    # takes graphviz minutes.)
    # The rings are placed to leave room: graphviz moves nothing.
    local splines=true overlap=false size="" linkwidth=1
    ((${#N_NAME[@]} > 12)) && splines=false overlap=true size=', size="24,24"' linkwidth=0.4
    echo "  graph [overlap=$overlap, splines=$splines, outputorder=edgesfirst, fontname=Helvetica$size,"
    echo "         label=\"Kiv testnet in $DIR, $(date '+%Y-%m-%d %H:%M:%S')\", labelloc=t];"
    echo "  node [fontname=Helvetica, fontsize=10, style=filled, fillcolor=white];"
    echo "  edge [color=gray70, penwidth=$linkwidth];"
    for i in "${!N_NAME[@]}"; do
      local attrs="" up=1
      node_alive "$i" || up=0
      if [[ ${N_OR[$i]} != 0 ]] && ((have_dir)) && [[ $running != *" ${N_NAME[$i]} "* ]]; then up=0; fi
      case ${N_ROLE[$i]} in
        authority) attrs="shape=doubleoctagon, fillcolor=gold" ;;
        exit) attrs="shape=ellipse, fillcolor=lightblue" ;;
        relay) attrs="shape=ellipse" ;;
        *) attrs="shape=box, fillcolor=palegreen" ;;
      esac
      ((up)) || attrs="$attrs, fillcolor=gray85, fontcolor=gray50, color=gray60"
      [[ -z ${POS[$i]:-} ]] || attrs="$attrs, pos=\"${POS[$i]}\""
      printf '  "%s" [label="%s\\n%s\\n%s", %s];\n' "${N_NAME[$i]}" "${N_NAME[$i]}" \
        "${N_ROLE[$i]}" "${N_ADDR[$i]}" "$attrs"
    done
    # Open links, once per pair of nodes: each is some node's outgoing
    # connection to a router's OR port (one awk per node: a hundred routers
    # have thousands of links).
    local eps="" ep
    for ep in "${!OR_ENDPOINT[@]}"; do eps+="$ep=${OR_ENDPOINT[$ep]} "; done
    for i in "${!N_NAME[@]}"; do
      node_alive "$i" || continue
      node_ss "$i" -Htnp state established 2>/dev/null |
        awk -v pid="pid=${N_PID[$i]}," -v me="${N_NAME[$i]}" -v eps="$eps" '
          BEGIN { n = split(eps, e, " "); for (k = 1; k <= n; k++) { split(e[k], kv, "="); name[kv[1]] = kv[2] } }
          index($0, pid) && ($4 in name) && name[$4] != me {
            if (me < name[$4]) print me, name[$4]; else print name[$4], me }'
    done | sort -u >"$out.links"
    nlinks=$(wc -l <"$out.links")
    awk '{ printf "  \"%s\" -- \"%s\";\n", $1, $2 }' "$out.links"
    rm -f "$out.links"
    # Each client's open circuits, a colour each.
    for i in "${!N_NAME[@]}"; do
      [[ ${N_ROLE[$i]} == client || ${N_ROLE[$i]} == service ]] || continue
      local path hops
      while read -r path; do
        read -ra hops <<<"$path"
        local c=${colors[$((ncirc % ${#colors[@]}))]}
        ncirc=$((ncirc + 1))
        for ((j = 0; j + 1 < ${#hops[@]}; j++)); do
          printf '  "%s" -- "%s" [color=%s, penwidth=2.5];\n' "${hops[$j]}" "${hops[$((j + 1))]}" "$c"
        done
      done < <(open_circuits "$i")
    done
    echo "}"
  } >"$out.dot"
  # One layout, both pictures.
  # shellcheck disable=SC2086 # the engine and its option
  $engine -Tsvg -o "$out.svg" -Tpng -o "$out.png" "$out.dot" ||
    die "graphviz could not draw $out.dot"
  echo "Drew ${#N_NAME[@]} nodes, $nlinks open links and $ncirc open circuits: $out.svg, $out.png ($out.dot)"
}

case $CMD in
  start | status | map) [[ ${#NAMES[@]} -eq 0 ]] || usage ;;&
  start) cmd_start ;;
  add) cmd_add ;;
  status) cmd_status ;;
  restart) cmd_restart ;;
  stop) cmd_stop ;;
  exec) cmd_exec ;;
  map) cmd_map ;;
  *) usage ;;
esac
