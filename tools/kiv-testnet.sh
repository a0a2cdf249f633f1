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
#                              [-w SECONDS] [--from NETDIR | --demo]
#                              [--debug-log] [-d DIR] [-k KIV]
#   tools/kiv-testnet.sh add service -t ADDRESS:PORT [-v PORT] [-d DIR]
#   tools/kiv-testnet.sh status [-d DIR]
#   tools/kiv-testnet.sh restart NODE... [-d DIR]
#   tools/kiv-testnet.sh stop [NODE...] [-d DIR]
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
#         with its logs.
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
# 3 when a port the network needs is taken.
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

usage() {
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
  exit 2
}
die() {
  echo "kiv-testnet: $*" >&2
  exit 1
}
is_count() { [[ $1 =~ ^[0-9]+$ ]]; }

[[ $# -ge 1 ]] || usage
CMD=$1
shift
while [[ $# -gt 0 ]]; do
  case $1 in
    -n) is_count "${2:-}" || usage; RELAYS=$2; shift 2 ;;
    -e) is_count "${2:-}" || usage; EXITS=$2; shift 2 ;;
    -c) is_count "${2:-}" || usage; CLIENTS=$2; shift 2 ;;
    -p) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage; PERIOD=$2; shift 2 ;;
    -w) is_count "${2:-}" || usage; WAIT=$2; shift 2 ;;
    -d) [[ -n ${2:-} ]] || usage; DIR=$2; shift 2 ;;
    -k) [[ -n ${2:-} ]] || usage; KIV=$2; shift 2 ;;
    -t) [[ ${2:-} =~ ^127\.[0-9.]+:[0-9]+$ ]] || usage; TARGET=$2; shift 2 ;;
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
  curl -s -0 --max-time "$HTTP_SECONDS" -o "$1" "http://${N_ADDR[$a]}:${N_DIR[$a]}/" 2>/dev/null &&
    grep -q '^signed-directory' "$1"
}

# Open OR links of a node: established TCP connections owned by its process
# whose remote end is some router's OR port, or whose local end is its own.
declare -A OR_ENDPOINT
count_links() {  # index table
  local i=$1 table=$2 line local_ep remote_ep n=0
  while read -r line; do
    [[ $line == *"pid=${N_PID[$i]},"* ]] || continue
    local_ep=$(awk '{print $3}' <<<"$line")
    remote_ep=$(awk '{print $4}' <<<"$line")
    if [[ -n ${OR_ENDPOINT[$remote_ep]:-} ]] ||
      [[ ${N_OR[$i]} != 0 && $local_ep == "${N_ADDR[$i]}:${N_OR[$i]}" ]]; then
      n=$((n + 1))
    fi
  done <<<"$table"
  echo "$n"
}

cmd_status() {
  read_state || die "no network recorded in $DIR"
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
  table=$(ss -Htnp state established 2>/dev/null)
  printf '%-9s %-9s %-10s %-6s %-6s %-6s %-7s %-22s %s\n' NODE ROLE ADDRESS OR DIR SOCKS STATE \
    "IN DIRECTORY" LINKS
  for i in "${!N_NAME[@]}"; do
    local state=stopped listed=- links=-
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
    printf '%-9s %-9s %-10s %-6s %-6s %-6s %-7s %-22s %s\n' "${N_NAME[$i]}" "${N_ROLE[$i]}" \
      "${N_ADDR[$i]}" "${N_OR[$i]/#0/-}" "${N_DIR[$i]/#0/-}" "${N_SOCKS[$i]/#0/-}" "$state" \
      "$listed" "$links"
  done
  rm -f "$dirfile"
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
  local which stopped
  which=$(named_indices) || exit 1
  # shellcheck disable=SC2086 # a list of indices
  stopped=$(stop_nodes $which)
  echo "Stopped $stopped kiv process(es) of the network in $DIR (logs kept there)."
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
up_or_ended() {  # index
  local i=$1 p table
  proc_alive "${N_PID[$i]}" || return 0
  table=$(ss -Hltnp 2>/dev/null) || return 1
  for p in "${N_OR[$i]}" "${N_DIR[$i]}" "${N_SOCKS[$i]}"; do
    [[ $p == 0 ]] || grep -q ":$p .*pid=${N_PID[$i]}," <<<"$table" || return 1
  done
}

LAUNCHED=()
launch() {  # index: starts the node and waits until it is up
  local i=$1 n=${N_NAME[$1]}
  proc_start -C "$DIR/$n" "$DIR/$n/stdout.log" "$KIV" -f "$DIR/$n/kivrc"
  set_pid "$i" "$PROC_PID"
  LAUNCHED+=("$i")
  wait_until -q "$START_SECONDS" up_or_ended "$i"
  if ! proc_alive "$PROC_PID"; then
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
  local names=(auth) roles=(authority) addrs=("127.0.0.$AUTH_OCTET") i
  for ((i = 1; i <= RELAYS; i++)); do
    names+=("relay$i")
    if ((i <= EXITS)); then roles+=(exit); else roles+=(relay); fi
    addrs+=("127.0.0.$((AUTH_OCTET + i))")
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
    orp=$(free_port "$addr") || die "cannot bind on $addr (is 127.0.0.0/8 routed to loopback?)"
    [[ ${roles[$i]} == authority ]] && dirp=$(free_port "$addr")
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
        echo "ExitPolicy ${KIV_TESTNET_EXIT_POLICY:-accept 127.0.0.0/8:*,reject *:*}"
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
  rm -rf "$DIR"
  mkdir -p -m 700 "$DIR" || die "cannot create $DIR"
  : >"$STATE"
  ROUTER_FILE=$DIR/dirservers
  ((BUILTIN_DIRECTORY)) && ROUTER_FILE=""
  printf '%s\n' "kiv=$KIV" "period=$PERIOD" "routerfile=$ROUTER_FILE" "debuglog=$DEBUG_LOG" >"$SETTINGS"

  if [[ -n $FROM ]]; then make_prepared; else make_generated; fi
  local i
  for ((i = 1; i <= CLIENTS; i++)); do
    local n=client$i socksp
    mkdir -p -m 700 "$DIR/$n"
    socksp=$(free_port 127.0.0.1)
    {
      echo "SocksPort $socksp"
      echo "SocksBindAddress 127.0.0.1"
      client_lines
      closing_lines "$n"
    } >"$DIR/$n/kivrc"
    echo "$n client 127.0.0.1 0 0 $socksp -" >>"$STATE"
  done
  read_state

  for i in "${!N_NAME[@]}"; do
    launch "$i"
    started "$i"
    # A generated network's authority descriptor is the others' list of
    # directory servers.
    if [[ -z $FROM && ${N_ROLE[$i]} == authority ]]; then
      wait_text -q 20 "$DIR/${N_NAME[$i]}/data/router.desc" '^router-signature' ||
        start_failed "$i" "wrote no descriptor"
      cp "$DIR/${N_NAME[$i]}/data/router.desc" "$DIR/dirservers"
    fi
  done
  if [[ -n $FROM ]]; then
    echo "Started the $((${#N_NAME[@]} - CLIENTS)) router(s) of $FROM and $CLIENTS client(s) in $DIR."
  else
    echo "Started an authority, $RELAYS relay(s) ($EXITS exit(s)) and $CLIENTS client(s) in $DIR."
  fi

  if ((WAIT > 0)); then
    if ! wait_until -q "$WAIT" all_running; then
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
  local n=service k=1 i socksp
  while index_of "$n" >/dev/null; do k=$((k + 1)) n=service$k; done
  mkdir -p -m 700 "$DIR/$n"
  socksp=$(free_port 127.0.0.1)
  {
    echo "SocksPort $socksp"
    echo "SocksBindAddress 127.0.0.1"
    client_lines
    echo "HiddenServiceDir $DIR/$n/hs"
    echo "HiddenServicePort $VIRTUAL_PORT $TARGET"
    closing_lines "$n"
  } >"$DIR/$n/kivrc"
  echo "$n service 127.0.0.1 0 0 $socksp -" >>"$STATE"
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

case $CMD in
  start | status) [[ ${#NAMES[@]} -eq 0 ]] || usage ;;&
  start) cmd_start ;;
  add) cmd_add ;;
  status) cmd_status ;;
  restart) cmd_restart ;;
  stop) cmd_stop ;;
  *) usage ;;
esac
