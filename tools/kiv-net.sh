#!/usr/bin/env bash
# kiv-net.sh: runs Kiv's demo network on this machine for a few seconds and
# tells what it did.
#
#   tools/kiv-net.sh [--seconds N] [--keep] [PATH-TO-KIV]
#
# It starts, as real kiv processes on 127.0.0.1, the three routers of
# tools/demo-net (the authority kivauth, OR port 7101 and directory port
# 7130; the relays kivrelay1 on 7102 and kivrelay2 on 7103) and a client
# with a SOCKS port on a free loopback port and no directory configuration
# (it knows the network from the directory text built into kiv). Each node
# runs from a private copy of its directory, so the shipped keys are never
# touched, and logs to its own files. The launcher then waits (at most N
# seconds, 20 by default) for what the network can do today: links between
# the routers, a test circuit (when kiv_circuit_probe was built beside kiv),
# the authority's directory over HTTP (fetched by the launcher and by the
# client itself), a page fetched with curl --socks5-hostname through the
# client from a local HTTP server that the launcher starts (python3
# http.server on a free loopback port): it shows the circuit's path, the
# bytes and the time; then the same page published as a hidden service by
# one more node and fetched by the client as <service id>.onion (with at
# least 30 more seconds for it). It prints a summary, stops every process it started
# (by PID) and removes its files (--keep leaves them and prints where).
#
# Exit status: 0 when every node started and stayed up; 1 when a node failed
# (its log tail is printed); 2 for a usage error; 3 when the demo's fixed
# ports are taken (another demo running?), without starting anything.
set -uo pipefail

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NET=$SRC/tools/demo-net
LIMIT=20
KEEP=0
KIV=$SRC/build/kiv
# How long a request to the directory port or through the SOCKS port may take.
HTTP_SECONDS=4
# With no link opened or tried for this long after start-up, this kiv does not
# make links: the launcher stops waiting for them.
LINK_IDLE_SECONDS=5

usage() {
  echo "usage: bash tools/kiv-net.sh [--seconds N] [--keep] [PATH-TO-KIV]"
  exit 2
}

while [[ $# -gt 0 ]]; do
  case $1 in
    -t | --seconds)
      [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage
      LIMIT=$2
      shift 2
      ;;
    -k | --keep) KEEP=1; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) KIV=$1; shift ;;
  esac
done

[[ -x $KIV ]] || { echo "kiv-net: no kiv executable at '$KIV' (run 'make build' first)"; exit 2; }
KIV=$(realpath "$KIV")
PROBE=$(dirname "$KIV")/kiv_circuit_probe

ROUTERS=(kivauth kivrelay1 kivrelay2)
declare -A OR_PORT=([kivauth]=7101 [kivrelay1]=7102 [kivrelay2]=7103)
DIR_PORT=7130
AUTHORITY=kivauth
NODES=("${ROUTERS[@]}" client)

# --- the fixed ports must be free --------------------------------------------
# Bound the way kiv binds them (address reuse on, so that connections still in
# TIME_WAIT from an earlier run do not count).
port_in_use() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
EOF
}
busy=()
for p in "${OR_PORT[@]}" "$DIR_PORT"; do
  port_in_use "$p" && busy+=("$p")
done
if [[ ${#busy[@]} -gt 0 ]]; then
  echo "kiv-net: port(s) ${busy[*]} on 127.0.0.1 are already in use, and the demo network needs"
  echo "kiv-net: 7101-7103 and 7130. Is another demo running? ('ss -ltnp' shows who holds them.)"
  exit 3
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- clean-up: only what this run started ------------------------------------
work=$(mktemp -d /tmp/kiv-net.XXXXXX)
chmod 700 "$work"
declare -A PID
probe_pid=""
http_pid=""
svc_pid=""
cleanup() {
  local p
  for p in "${PID[@]}" $probe_pid $http_pid $svc_pid; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PID[@]}" $probe_pid $http_pid $svc_pid; do
    # A stopped child stays a zombie until it is waited for: that counts as gone.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [[ $(ps -o stat= -p "$p" 2>/dev/null) == [!Z]* ]] || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [[ $KEEP -eq 1 ]]; then
    echo "Logs and data directories kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_time=$(date +%s)
deadline=$((start_time + LIMIT))
remaining() { echo $((deadline - $(date +%s))); }

say() { printf '%s\n' "$*"; }

# --- each node's private directory and configuration -------------------------
# The router file is the same text as the directory built into kiv: the three
# routers with their descriptors. The routers read it so they know each other;
# the client gets no directory configuration at all.
cp "$NET/dirservers" "$work/dirservers"
for n in "${ROUTERS[@]}"; do
  shipped=$NET/$n/kivrc
  # Loopback only: refuse to start a node whose shipped file would listen
  # anywhere else.
  grep -qx 'Address 127.0.0.1' "$shipped" && grep -qx 'ORBindAddress 127.0.0.1' "$shipped" || {
    echo "kiv-net: $shipped does not bind to 127.0.0.1; not starting it"; exit 1; }
  if grep -q '^DirPort' "$shipped"; then
    grep -qx 'DirBindAddress 127.0.0.1' "$shipped" || {
      echo "kiv-net: $shipped does not bind its directory port to 127.0.0.1"; exit 1; }
  fi
  mkdir -m 700 "$work/$n"
  cp -r "$NET/$n" "$work/$n/data"
  rm -f "$work/$n/data/kivrc"
  find "$work/$n/data" -type d -exec chmod 700 {} +
  find "$work/$n/data" -type f -exec chmod 600 {} +
  {
    grep -v '^#' "$shipped" | grep -v '^[[:space:]]*$'
    echo "DataDirectory $work/$n/data"
    echo "RouterFile $work/dirservers"
    echo "SocksPort 0"
  } >"$work/$n/kivrc"
done
SOCKS_PORT=$(free_port)
mkdir -m 700 "$work/client"
cat >"$work/client/kivrc" <<EOF
SocksPort $SOCKS_PORT
SocksBindAddress 127.0.0.1
EOF
# Two logs per node: info and above for people, debug for the evidence the
# summary counts. Past the first pair, a LogLevel line goes with the LogFile
# line before it.
for n in "${NODES[@]}"; do
  cat >>"$work/$n/kivrc" <<EOF
LogLevel info
LogFile $work/$n/kiv.log
LogFile $work/$n/debug.log
LogLevel debug
EOF
done

# --- starting and watching nodes ---------------------------------------------
node_alive() { kill -0 "${PID[$1]}" 2>/dev/null; }

node_failed() {  # name why
  say ""
  # Another run that checked the ports at the same moment took one first.
  if grep -Eqs "Could not bind to port ($DIR_PORT|${OR_PORT[kivauth]}|${OR_PORT[kivrelay1]}|${OR_PORT[kivrelay2]}):" \
    "$work/$1/kiv.log" "$work/$1/stdout.log"; then
    say "kiv-net: $1 could not bind its port: another program took it after the check."
    say "kiv-net: Is another demo running? ('ss -ltnp' shows who holds the ports.)"
    exit 3
  fi
  if [[ -s $work/$1/kiv.log ]]; then
    say "FAILED: $1 $2. The end of its log:"
    tail -n 25 "$work/$1/kiv.log" | sed 's/^/    /'
  else
    say "FAILED: $1 $2 before it opened its log file."
  fi
  if [[ -s $work/$1/stdout.log ]]; then
    say "  and of its terminal output:"
    tail -n 10 "$work/$1/stdout.log" | sed 's/^/    /'
  fi
  exit 1
}

# A node is up once it logged a listener of each kind it was given.
node_up() {
  local n=$1 log=$work/$1/kiv.log
  if [[ $n == client ]]; then
    grep -q 'new conn type App listener' "$log" 2>/dev/null
  else
    grep -q 'new conn type OR listener' "$log" 2>/dev/null || return 1
    [[ $n != "$AUTHORITY" ]] || grep -q 'new conn type Dir listener' "$log" 2>/dev/null
  fi
}

start_node() {
  local n=$1
  (cd "$work/$n" && exec "$KIV" -f "$work/$n/kivrc") >"$work/$n/stdout.log" 2>&1 &
  PID[$n]=$!
  # Each node gets a few seconds to come up; all of them share the limit.
  local until=$(($(date +%s) + 8))
  ((until > deadline)) && until=$deadline
  while ! node_up "$n"; do
    node_alive "$n" || node_failed "$n" "exited during start-up"
    (($(date +%s) < until)) || node_failed "$n" "did not open its listeners in time"
    sleep 0.1
  done
}

describe_node() {
  local n=$1
  case $n in
    "$AUTHORITY") echo "directory authority and relay: OR port 127.0.0.1:${OR_PORT[$n]}, directory port 127.0.0.1:$DIR_PORT" ;;
    client) echo "client: SOCKS port 127.0.0.1:$SOCKS_PORT, no directory configuration (kiv's built-in text names the network)" ;;
    *) echo "relay: OR port 127.0.0.1:${OR_PORT[$n]}" ;;
  esac
}

say "Starting Kiv's demo network on 127.0.0.1 (all files in $work):"
for n in "${NODES[@]}"; do
  start_node "$n"
  printf '  %-10s started (pid %d), %s\n' "$n" "${PID[$n]}" "$(describe_node "$n")"
done

# --- links between the routers -----------------------------------------------
# Open TCP connections between the processes, from the kernel's table: the
# side that connected and the router it reached on its OR port.
declare -A NAME_OF_PID
for n in "${NODES[@]}"; do NAME_OF_PID[${PID[$n]}]=$n; done
links=()
list_links() {
  links=()
  command -v ss >/dev/null || return 0
  local table
  table=$(ss -Htnp state established 2>/dev/null) || return 0
  local -A owner
  local line lport pid
  while read -r line; do
    lport=$(awk '{print $3}' <<<"$line")
    lport=${lport##*:}
    pid=$(grep -o 'pid=[0-9]*' <<<"$line" | head -1 | cut -d= -f2)
    [[ -n $pid ]] && owner[$lport]=$pid
  done <<<"$table"
  local from to rport n
  while read -r line; do
    lport=$(awk '{print $3}' <<<"$line")
    lport=${lport##*:}
    rport=$(awk '{print $4}' <<<"$line")
    rport=${rport##*:}
    to=""
    for n in "${ROUTERS[@]}"; do [[ ${OR_PORT[$n]} == "$rport" ]] && to=$n; done
    [[ -n $to && -n ${owner[$lport]:-} ]] || continue
    from=${NAME_OF_PID[${owner[$lport]}]:-}
    [[ -z $from && ${owner[$lport]} == "$probe_pid" ]] && from=probe
    [[ -n $from ]] && links+=("$from -> $to")
  done <<<"$table"
}

router_pairs_linked() {  # how many of the three router pairs have a link
  local count=0 a b l
  for a in 0 1 2; do
    for b in 0 1 2; do
      ((a < b)) || continue
      for l in "${links[@]}"; do
        if [[ $l == "${ROUTERS[a]} -> ${ROUTERS[b]}" || $l == "${ROUTERS[b]} -> ${ROUTERS[a]}" ]]; then
          count=$((count + 1))
          break
        fi
      done
    done
  done
  echo "$count"
}

check_all_alive() {
  local n
  for n in "${NODES[@]}"; do node_alive "$n" || node_failed "$n" "stopped unexpectedly"; done
}

link_attempts() { cat "$work"/kiv*/kiv.log 2>/dev/null | grep -c 'OR connect()\|Connection accepted\|links are not supported'; }

last_change=$(date +%s)
seen=""
while (($(date +%s) < deadline)); do
  check_all_alive
  list_links
  [[ $(router_pairs_linked) -eq 3 ]] && break
  now_seen="${#links[@]}:$(link_attempts)"
  if [[ $now_seen != "$seen" ]]; then
    seen=$now_seen
    last_change=$(date +%s)
  elif ((${#links[@]} == 0 && $(date +%s) - last_change >= LINK_IDLE_SECONDS)); then
    break
  fi
  sleep 0.5
done

say ""
say "Links between the routers (TLS over TCP on their OR ports):"
if [[ ${#links[@]} -gt 0 ]]; then
  for l in "${links[@]}"; do say "  $l"; done
  for n in "${ROUTERS[@]}"; do
    v=$(grep -c "The router's cert is valid" "$work/$n/debug.log" 2>/dev/null)
    printf '  %-10s verified %d peer certificate(s)\n' "$n" "${v:-0}"
  done
  say "  $(router_pairs_linked) of 3 router pairs linked."
elif ! command -v ss >/dev/null; then
  say "  (cannot list connections: the 'ss' tool is missing)"
elif grep -q 'links are not supported yet' "$work"/kiv*/kiv.log 2>/dev/null; then
  say "  none: this kiv refuses connections on its OR port (links are not built yet)."
else
  say "  none: the routers did not open links to each other within the time."
fi

# --- a test circuit ----------------------------------------------------------
say ""
say "A test circuit through the routers:"
if [[ ! -x $PROBE ]]; then
  say "  not tried: this build has no test-circuit tool (kiv_circuit_probe)."
elif [[ ${#links[@]} -eq 0 ]]; then
  say "  not tried: there are no links to build it over."
elif (($(remaining) < 3)); then
  say "  not tried: no time left (give more with --seconds)."
else
  "$PROBE" "$work/dirservers" "" 1 >"$work/probe.out" 2>"$work/probe.log" &
  probe_pid=$!
  NAME_OF_PID[$probe_pid]=probe
  until grep -q '^READY\|^FAIL' "$work/probe.out" 2>/dev/null; do
    kill -0 "$probe_pid" 2>/dev/null || break
    (($(date +%s) < deadline)) || break
    sleep 0.2
  done
  list_links
  path=$(sed -n 's/^PATH //p' "$work/probe.out")
  if grep -q '^READY' "$work/probe.out"; then
    say "  built through ${path// / -> } ($(sed -n 's/^BUILT //p' "$work/probe.out")); relay cells"
    say "  reached the middle and last hops and their SENDMEs came back."
  elif [[ -n $path ]]; then
    say "  built through ${path// / -> }, but exercising it failed: $(grep '^FAIL' "$work/probe.out")"
  else
    say "  not built: $(grep '^FAIL' "$work/probe.out" || echo 'no answer within the time')."
    tail -n 5 "$work/probe.log" | sed 's/^/    /'
  fi
  kill -TERM "$probe_pid" 2>/dev/null || true
  wait "$probe_pid" 2>/dev/null || true
  probe_pid=""
  check_all_alive
fi

# --- the authority's directory -----------------------------------------------
say ""
say "The authority's directory (http://127.0.0.1:$DIR_PORT/):"
dir_status=$(curl -s --http1.0 --max-time "$HTTP_SECONDS" -o "$work/directory" -w '%{http_code}' \
  "http://127.0.0.1:$DIR_PORT/" 2>/dev/null)
if [[ $dir_status == 200 ]] && grep -q '^signed-directory' "$work/directory"; then
  say "  $(wc -c <"$work/directory") bytes, signed by the authority:"
  sed -n '1,/^$/p' "$work/directory" | grep -E '^(published|recommended-software|running-routers) ' |
    sed 's/^/    /'
  grep -E '^router ' "$work/directory" | sed 's/^/    /'
elif [[ $dir_status =~ ^[1-9] && $dir_status != 000 ]]; then
  say "  the directory port answered HTTP $dir_status without a directory."
else
  say "  no HTTP answer: this kiv does not serve its directory over HTTP yet."
fi

# --- the client's own fetch ---------------------------------------------------
# The client knows the authority from kiv's built-in text and fetches the
# signed directory from it at start-up and every DirFetchPostPeriod.
say ""
say "The client's own directory fetch (HTTP GET / to the authority):"
for _ in $(seq 20); do
  grep -q 'updated routers\.\|but parsing failed\|Empty directory' "$work/client/kiv.log" 2>/dev/null && break
  (($(remaining) > 0)) || break
  sleep 0.2
done
if grep -q 'updated routers\.' "$work/client/kiv.log" 2>/dev/null; then
  fetched=$(awk '/Received directory \(size/ { size = $0; sub(/.*size /, "", size); sub(/\).*/, "", size); n = 0 }
                 /^router / { n++ } /updated routers\./ { printf "%d bytes, %d routers", size, n; exit }' \
    "$work/client/kiv.log")
  say "  fetched, verified against the authority's key and merged: $fetched."
elif grep -q 'but parsing failed' "$work/client/kiv.log" 2>/dev/null; then
  say "  fetched, but the directory did not verify (see the client's log)."
else
  say "  no directory reached the client within the time."
fi

# --- a page through the client ---------------------------------------------
# A local web server, and curl asking the client for it by name: the client
# builds a three-hop circuit (once it has the directory), and the exit
# resolves "localhost" and connects to the server.
say ""
say "A page through the client (curl --socks5-hostname, from a local web server):"
HTTP_PORT=$(free_port)
mkdir -p "$work/www"
printf '<html><body><p>Hello from the far side of three Kiv relays.</p></body></html>\n' \
  >"$work/www/index.html"
(cd "$work/www" && exec python3 -m http.server "$HTTP_PORT" --bind 127.0.0.1) \
  >"$work/http.log" 2>&1 &
http_pid=$!
until curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$HTTP_PORT/" 2>/dev/null; do
  (($(date +%s) < deadline)) && kill -0 "$http_pid" 2>/dev/null || break
  sleep 0.2
done
# The client's first circuit, if it is not there yet.
until grep -q "Kiv has successfully opened a circuit" "$work/client/kiv.log" 2>/dev/null; do
  (($(date +%s) < deadline)) || break
  sleep 0.2
done
fetch_seconds=$(($(remaining) > HTTP_SECONDS ? $(remaining) : HTTP_SECONDS))
result=$(curl -s --max-time "$fetch_seconds" --socks5-hostname "127.0.0.1:$SOCKS_PORT" \
  -o "$work/page" -w '%{http_code} %{size_download} %{time_total}' \
  "http://localhost:$HTTP_PORT/index.html" 2>/dev/null)
read -r page_status page_bytes page_time <<<"$result"
if [[ $page_status == 200 ]] && cmp -s "$work/page" "$work/www/index.html"; then
  route=$(grep -B2 'Address/port sent' "$work/client/kiv.log" | grep -o 'circ (length [0-9]*, exit [^)]*): .*' |
    tail -n 1 | sed 's/^circ ([^)]*): //; s/([a-z ]*)//g; s/ *$//; s/ / -> /g')
  say "  $page_bytes bytes in $page_time s, identical to the server's page, through"
  say "  client -> ${route:-?} -> localhost:$HTTP_PORT"
  say "  $(sed 's/<[^>]*>//g' "$work/page" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
elif grep -q 'Connection accepted' "$work/client/kiv.log" 2>/dev/null; then
  say "  the client took the request, but no page came back within $fetch_seconds s"
  say "  (curl: '${result:-no answer}'). The client's last warnings:"
  grep -F '[warn]' "$work/client/kiv.log" 2>/dev/null | tail -n 5 | sed 's/^/    /'
  say "  (--keep keeps the client's log.)"
else
  say "  the client did not take the request."
fi

# --- a hidden service ----------------------------------------------------------
# One more node, a client that hosts the same web server as a hidden
# service: it keeps introduction points and publishes its descriptor to the
# authority; the client fetches the descriptor and meets the service at a
# rendezvous point of its own choosing, so neither learns the other's
# address. It gets at least 30 seconds, more when the demo has time left.
say ""
say "A hidden service (curl --socks5-hostname <service id>.onion through the client):"
mkdir -m 700 "$work/service"
cat >"$work/service/kivrc" <<EOF
SocksPort $(free_port)
SocksBindAddress 127.0.0.1
HiddenServiceDir $work/service/hs
HiddenServicePort 80 127.0.0.1:$HTTP_PORT
LogLevel info
LogFile $work/service/kiv.log
EOF
(cd "$work/service" && exec "$KIV" -f "$work/service/kivrc") >"$work/service/stdout.log" 2>&1 &
svc_pid=$!
hs_budget=$(($(remaining) > 30 ? $(remaining) : 30))
hs_deadline=$(($(date +%s) + hs_budget))
until [[ -s $work/service/hs/hostname ]]; do
  (($(date +%s) < hs_deadline)) && kill -0 "$svc_pid" 2>/dev/null || break
  sleep 0.2
done
onion=$(cat "$work/service/hs/hostname" 2>/dev/null)
if [[ -z $onion ]]; then
  say "  the service node did not start:"
  tail -n 5 "$work/service/stdout.log" "$work/service/kiv.log" 2>/dev/null | sed 's/^/    /'
else
  say "  the service's name, from its hostname file: $onion"
  hs_result=""
  while (($(date +%s) < hs_deadline)); do
    hs_result=$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$SOCKS_PORT" -o "$work/hs-page" \
      -w '%{http_code} %{size_download} %{time_total}' "http://$onion/index.html" 2>/dev/null)
    [[ ${hs_result%% *} == 200 ]] && break
    sleep 1
  done
  if [[ ${hs_result%% *} == 200 ]] && cmp -s "$work/hs-page" "$work/www/index.html"; then
    read -r _ hs_bytes hs_time <<<"$hs_result"
    say "  $hs_bytes bytes in $hs_time s from http://$onion/ (the same page), through the"
    say "  client's rendezvous circuit joined to the service's: six hops, no addresses shared."
  else
    say "  no page came back from $onion within $hs_budget s. The service's last warnings:"
    grep -F '[warn]' "$work/service/kiv.log" 2>/dev/null | tail -n 5 | sed 's/^/    /'
  fi
fi

check_all_alive
elapsed=$(($(date +%s) - start_time))
say ""
say "All ${#NODES[@]} nodes stayed up for ${elapsed} s. Stopping them."
exit 0
