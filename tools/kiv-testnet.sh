#!/usr/bin/env bash
# kiv-testnet.sh: a Kiv test network of any size on this machine, on
# loopback only, that forms by itself: the relays upload their descriptors to
# the authority, it admits them by fingerprint, everyone fetches the signed
# directory over HTTP and the routers link to each other.
#
#   tools/kiv-testnet.sh start [-n RELAYS] [-e EXITS] [-c CLIENTS] [-p PERIOD]
#                              [-w SECONDS] [-d DIR] [-k KIV]
#   tools/kiv-testnet.sh status [-d DIR]
#   tools/kiv-testnet.sh stop [-d DIR]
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
# status  prints, per node, its role, address and ports, whether it runs,
#         whether its descriptor is in the authority's directory (and listed
#         as running there) and how many OR links it has open.
# stop    ends exactly the processes start recorded (checked by PID and
#         command line), and leaves DIR with its logs.
#
# KIV_TESTNET_CONF, when set, holds extra configuration lines added to every
# node's kivrc (for instance "BandwidthRate 1000000000"). KIV_TESTNET_LOGLEVEL
# (default info) is the level of every node's kiv.log; with
# KIV_LOG_MICROSECONDS=1 in the environment the nodes stamp their log lines to
# the microsecond.
#
# Exit status: 0 on success; 1 on a failure (explained); 2 for a usage error.
set -uo pipefail

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KIV=$SRC/build/kiv
DIR=${KIV_TESTNET_DIR:-/tmp/kiv-testnet-${USER:-$(id -u)}}
RELAYS=5
EXITS=""
CLIENTS=1
PERIOD=10
WAIT=0
AUTH_OCTET=10
HTTP_SECONDS=5

usage() {
  sed -n '2,36p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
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
    *) usage ;;
  esac
done
DIR=$(realpath -m "$DIR")
STATE=$DIR/nodes

# --- the recorded nodes --------------------------------------------------------
# One line per node: name role address or_port dir_port socks_port pid
declare -a N_NAME N_ROLE N_ADDR N_OR N_DIR N_SOCKS N_PID
read_state() {
  N_NAME=() N_ROLE=() N_ADDR=() N_OR=() N_DIR=() N_SOCKS=() N_PID=()
  [[ -f $STATE ]] || return 1
  local name role addr orp dirp socksp pid
  while read -r name role addr orp dirp socksp pid; do
    [[ -n $name ]] || continue
    N_NAME+=("$name") N_ROLE+=("$role") N_ADDR+=("$addr") N_OR+=("$orp")
    N_DIR+=("$dirp") N_SOCKS+=("$socksp") N_PID+=("$pid")
  done <"$STATE"
}

# Our process: alive, and its command line names its own configuration in DIR
# (a PID reused by another program is never touched).
node_alive() {  # index
  local pid=${N_PID[$1]} cmd
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ $cmd == *"$DIR/${N_NAME[$1]}/kivrc"* ]]
}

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
    if [[ ${N_ROLE[$i]} != client ]]; then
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

cmd_stop() {
  read_state || die "no network recorded in $DIR"
  local i pid stopped=0
  for i in "${!N_NAME[@]}"; do
    node_alive "$i" && kill -TERM "${N_PID[$i]}" 2>/dev/null && stopped=$((stopped + 1))
  done
  for i in "${!N_NAME[@]}"; do
    pid=${N_PID[$i]}
    for _ in $(seq 50); do
      node_alive "$i" || break
      # A process that has ended but is not reaped yet counts as gone.
      [[ $(ps -o stat= -p "$pid" 2>/dev/null) == Z* ]] && break
      sleep 0.1
    done
    node_alive "$i" && [[ $(ps -o stat= -p "$pid" 2>/dev/null) != Z* ]] && kill -KILL "$pid"
  done
  echo "Stopped $stopped kiv process(es) of the network in $DIR (logs kept there)."
}

# --- start ---------------------------------------------------------------------
free_port() {  # address
  python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}

# The fingerprint of a PEM private key: SHA-1 of the public key's PKCS#1 DER
# encoding, as ten groups of four upper-case hex digits.
fingerprint_of() {
  openssl rsa -in "$1" -RSAPublicKey_out -outform DER 2>/dev/null | sha1sum | cut -c1-40 |
    tr a-f A-F | sed 's/..../& /g; s/ $//'
}

wait_until() {  # seconds command...
  local until=$(($(date +%s) + $1))
  shift
  while ! "$@"; do
    (($(date +%s) < until)) || return 1
    sleep 0.2
  done
}

log_has() { grep -q -- "$2" "$1" 2>/dev/null; }

start_process() {  # name
  local n=$1
  (cd "$DIR/$n" && exec "$KIV" -f "$DIR/$n/kivrc") </dev/null >"$DIR/$n/stdout.log" 2>&1 &
  echo $!
}

cmd_start() {
  [[ -x $KIV ]] || die "no kiv executable at '$KIV' (run 'make build' first)"
  KIV=$(realpath "$KIV")
  ((RELAYS >= 1 && RELAYS <= 200)) || die "the number of relays must be 1 to 200"
  [[ -n $EXITS ]] || EXITS=$(((RELAYS + 2) / 3))
  ((EXITS <= RELAYS)) || die "more exits ($EXITS) than relays ($RELAYS)"
  if read_state; then
    local i
    for i in "${!N_NAME[@]}"; do
      node_alive "$i" && die "a network is still running in $DIR (stop it first)"
    done
  fi
  command -v openssl >/dev/null || die "openssl is needed to make the routers' keys"
  rm -rf "$DIR"
  mkdir -p -m 700 "$DIR" || die "cannot create $DIR"
  : >"$STATE"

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
        echo "ExitPolicy accept 127.0.0.0/8:*,reject *:*"
      else
        echo "ExitPolicy reject *:*"
      fi
      echo "DataDirectory $DIR/$n/data"
      echo "DirFetchPostPeriod $PERIOD"
      echo "NumCpus 1"
      echo "LogLevel ${KIV_TESTNET_LOGLEVEL:-info}"
      echo "LogFile $DIR/$n/kiv.log"
      [[ -z ${KIV_TESTNET_CONF:-} ]] || printf '%s\n' "$KIV_TESTNET_CONF"
    } >"$DIR/$n/kivrc"
    echo "$n ${roles[$i]} $addr $orp $dirp 0 -" >>"$STATE"
  done
  for ((i = 1; i <= CLIENTS; i++)); do
    local n=client$i socksp
    mkdir -p -m 700 "$DIR/$n"
    socksp=$(free_port 127.0.0.1)
    cat >"$DIR/$n/kivrc" <<EOF
SocksPort $socksp
SocksBindAddress 127.0.0.1
RouterFile $DIR/dirservers
DirFetchPostPeriod $PERIOD
LogLevel ${KIV_TESTNET_LOGLEVEL:-info}
LogFile $DIR/$n/kiv.log
EOF
    [[ -z ${KIV_TESTNET_CONF:-} ]] || printf '%s\n' "$KIV_TESTNET_CONF" >>"$DIR/$n/kivrc"
    echo "$n client 127.0.0.1 0 0 $socksp -" >>"$STATE"
  done
  read_state

  # The authority first; its descriptor is the others' list of directory
  # servers.
  local tmp=$STATE.tmp
  for i in "${!N_NAME[@]}"; do
    local n=${N_NAME[$i]}
    N_PID[$i]=$(start_process "$n")
    awk -v n="$n" -v p="${N_PID[$i]}" '$1 == n { $7 = p } { print }' "$STATE" >"$tmp" && mv "$tmp" "$STATE"
    case ${N_ROLE[$i]} in
      authority)
        wait_until 20 log_has "$DIR/$n/kiv.log" "new conn type Dir listener" ||
          { tail -n 20 "$DIR/$n/kiv.log" "$DIR/$n/stdout.log" 2>/dev/null; die "the authority did not start"; }
        cp "$DIR/$n/data/router.desc" "$DIR/dirservers"
        ;;
      client)
        wait_until 20 log_has "$DIR/$n/kiv.log" "new conn type App listener" ||
          { tail -n 20 "$DIR/$n/kiv.log" 2>/dev/null; die "$n did not start"; }
        ;;
      *)
        wait_until 20 log_has "$DIR/$n/kiv.log" "new conn type OR listener" ||
          { tail -n 20 "$DIR/$n/kiv.log" "$DIR/$n/stdout.log" 2>/dev/null; die "$n did not start"; }
        ;;
    esac
    node_alive "$i" || die "$n exited during start-up (see $DIR/$n/kiv.log)"
  done
  echo "Started an authority, $RELAYS relay(s) ($EXITS exit(s)) and $CLIENTS client(s) in $DIR."

  if ((WAIT > 0)); then
    local until=$(($(date +%s) + WAIT)) dirfile=$DIR/directory
    while :; do
      if fetch_directory "$dirfile"; then
        local running=" $(sed -n 's/^running-routers //p' "$dirfile") " missing=0
        for i in "${!N_NAME[@]}"; do
          [[ ${N_ROLE[$i]} == client ]] && continue
          [[ $running == *" ${N_NAME[$i]} "* ]] || missing=$((missing + 1))
        done
        ((missing == 0)) && { echo "Every router is listed as running."; break; }
      fi
      (($(date +%s) < until)) || { echo "Not every router is listed as running after $WAIT s."; cmd_status; return 1; }
      sleep 1
    done
    cmd_status
  fi
}

case $CMD in
  start) cmd_start ;;
  status) cmd_status ;;
  stop) cmd_stop ;;
  *) usage ;;
esac
