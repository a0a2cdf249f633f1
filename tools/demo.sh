#!/usr/bin/env bash
# demo.sh: what `make demo` runs. It starts Kiv's demo network with the
# launcher (tools/kiv-testnet.sh start --demo), watches for a few seconds
# what the network does and tells it.
#
#   tools/demo.sh [--seconds N] [--keep] [PATH-TO-KIV]
#
# The network: as real kiv processes on 127.0.0.1, the three routers of
# tools/demo-net (the authority kivauth, OR port 7101 and directory port
# 7130; the relays kivrelay1 on 7102 and kivrelay2 on 7103) and a client
# with a SOCKS port on a free loopback port and no directory configuration
# (it knows the network from the directory text built into kiv). Each node
# runs from a private copy of its directory, so the shipped keys are never
# touched, and logs to its own files. The launcher's -w starts the client
# once the routers are listed and linked, and waits for its first circuit.
# The demo then waits (at most N seconds, 20 by default, counting the
# launcher's wait) for what the network can do today: links between
# the routers, a test circuit (when kiv_circuit_probe was built beside kiv),
# the authority's directory over HTTP (fetched by the demo and by the client
# itself), a page fetched with curl --socks5-hostname through the client
# from a local HTTP server that the demo starts (python3 http.server on a
# free loopback port): it shows the circuit's path, the bytes and the time;
# then the same page published as a hidden service by one more node
# (kiv-testnet.sh add service) and fetched by the client as <service
# id>.onion (with at least 30 more seconds for it). It prints a summary,
# stops every process it started (by PID) and removes its files (--keep
# leaves them and prints where).
#
# Exit status: 0 when every node started and stayed up; 1 when a node failed
# (its log tail is printed); 2 for a usage error; 3 when the demo's fixed
# ports are taken (another demo running?), without starting anything.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/kiv-lib.sh"

LIMIT=20
KEEP=0
KIV=$KIV_SRC/build/kiv
# How long a request to the directory port or through the SOCKS port may take.
HTTP_SECONDS=4
# With no link opened or tried for this long after start-up, this kiv does not
# make links: the demo stops waiting for them.
LINK_IDLE_SECONDS=5

usage() {
  echo "usage: bash tools/demo.sh [--seconds N] [--keep] [PATH-TO-KIV]"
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
    -*) usage ;;
    *) KIV=$1; shift ;;
  esac
done

[[ -x $KIV ]] || { echo "demo: no kiv executable at '$KIV' (run 'make build' first)"; exit 2; }
KIV=$(realpath "$KIV")
PROBE=$(dirname "$KIV")/kiv_circuit_probe

"$KIV" --version 2>/dev/null | tail -n 1 || true
cat <<TEXT
This demo runs a small private onion-routing network on this machine only
(address 127.0.0.1): three routers, one of which is also the directory
authority, and a client. They use the demo keys in tools/demo-net/, which are
public and must never be used for a real node. For up to $LIMIT seconds it
watches what the network manages to do, prints a summary, then stops every
process it started and deletes their temporary files.

TEXT

# --- clean-up: only what this run started ------------------------------------
work=$(mktemp -d /tmp/kiv-demo.XXXXXX)
chmod 700 "$work"
NET=$work/net
cleanup() {
  proc_stop
  testnet stop -d "$NET" >/dev/null 2>&1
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

# --- the network -----------------------------------------------------------------
# The launcher prints each node as it comes up, and reports a node that does
# not. It starts the client once the routers are listed and linked to each
# other, and returns once the client has opened a circuit (a client that
# builds before the relays have linked sees its first builds fail, and then
# waits for its next circuit period), or when the demo's time is up: then
# the sections below say what is missing. Debug logs hold the evidence the
# summary counts.
say "Starting Kiv's demo network on 127.0.0.1 (all files in $work):"
status=0
testnet start --demo --debug-log -w "$LIMIT" -d "$NET" -k "$KIV" 2>&1 | tee "$work/start.out"
status=${PIPESTATUS[0]}
if [[ $status -eq 3 ]]; then
  say "demo: the demo network needs ports 7101-7103 and 7130 on 127.0.0.1. Is another demo running?"
  say "demo: ('ss -ltnp' shows who holds them.)"
  exit 3
fi
# (Status 1 after a wait that ran out is not a failure of the demo.)
if [[ $status -ne 0 ]] && ! grep -Eq '^After [0-9]+ s, not every' "$work/start.out"; then
  exit 1
fi

ROUTERS=() WATCH=()
declare -A OR_PORT NAME_OF_PID
while read -r name role addr orp dirp socksp pid; do
  WATCH+=("$name")
  NAME_OF_PID[$pid]=$name
  [[ $orp == 0 ]] || { ROUTERS+=("$name"); OR_PORT[$name]=$orp; }
  [[ $role == authority ]] && DIR_ADDR=$addr:$dirp
  [[ $role == client ]] && { CLIENT=$name; SOCKS_PORT=$socksp; }
done < <(net_nodes "$NET")
CLIENT_LOG=$NET/$CLIENT/kiv.log

check_all_alive() {
  local n
  for n in "${WATCH[@]}"; do
    net_alive "$NET" "$n" || { node_failure "$NET" "$n" "stopped unexpectedly"; exit 1; }
  done
}

# --- links between the routers -----------------------------------------------
# Open TCP connections between the processes, from the kernel's table: the
# side that connected and the router it reached on its OR port.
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

link_attempts() { cat "$NET"/kiv*/kiv.log 2>/dev/null | grep -c 'OR connect()\|Connection accepted\|links are not supported'; }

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
    v=$(grep -c "The router's cert is valid" "$NET/$n/debug.log" 2>/dev/null)
    printf '  %-10s verified %d peer certificate(s)\n' "$n" "${v:-0}"
  done
  say "  $(router_pairs_linked) of 3 router pairs linked."
elif ! command -v ss >/dev/null; then
  say "  (cannot list connections: the 'ss' tool is missing)"
elif grep -q 'links are not supported yet' "$NET"/kiv*/kiv.log 2>/dev/null; then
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
  probe_out=$work/probe.out
  proc_start "$probe_out" "$PROBE" "$NET/dirservers" "" 1
  probe_pid=$PROC_PID
  NAME_OF_PID[$probe_pid]=probe
  probe_done() { grep -q '^READY\|^FAIL' "$probe_out" 2>/dev/null || ! proc_alive "$probe_pid"; }
  wait_until -q "$(remaining)" probe_done
  list_links
  path=$(sed -n 's/^PATH //p' "$probe_out")
  if grep -q '^READY' "$probe_out"; then
    say "  built through ${path// / -> } ($(sed -n 's/^BUILT //p' "$probe_out")); relay cells"
    say "  reached the middle and last hops and their SENDMEs came back."
  elif [[ -n $path ]]; then
    say "  built through ${path// / -> }, but exercising it failed: $(grep '^FAIL' "$probe_out")"
  else
    say "  not built: $(grep '^FAIL' "$probe_out" || echo 'no answer within the time')."
    grep -v '^FAIL' "$probe_out" | tail -n 5 | sed 's/^/    /'
  fi
  proc_stop "$probe_pid"
  check_all_alive
fi

# --- the authority's directory -----------------------------------------------
say ""
say "The authority's directory (http://$DIR_ADDR/):"
dir_status=$(curl -s --http1.0 --max-time "$HTTP_SECONDS" -o "$work/directory" -w '%{http_code}' \
  "http://$DIR_ADDR/" 2>/dev/null)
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
fetch_wait=$(remaining)
((fetch_wait <= 4)) || fetch_wait=4
wait_text -q "$fetch_wait" "$CLIENT_LOG" 'updated routers\.\|but parsing failed\|Empty directory'
if grep -q 'updated routers\.' "$CLIENT_LOG" 2>/dev/null; then
  fetched=$(awk '/Received directory \(size/ { size = $0; sub(/.*size /, "", size); sub(/\).*/, "", size); n = 0 }
                 /^router / { n++ } /updated routers\./ { printf "%d bytes, %d routers", size, n; exit }' \
    "$CLIENT_LOG")
  say "  fetched, verified against the authority's key and merged: $fetched."
elif grep -q 'but parsing failed' "$CLIENT_LOG" 2>/dev/null; then
  say "  fetched, but the directory did not verify (see the client's log)."
else
  say "  no directory reached the client within the time."
fi

# --- a page through the client ---------------------------------------------
# A local web server, and curl asking the client for it by name: the client
# builds a three-hop circuit (once its directory lists the three routers as
# running), and the exit resolves "localhost" and connects to the server.
say ""
say "A page through the client (curl --socks5-hostname, from a local web server):"
# The running-routers line of the newest directory the client took.
client_running() {
  awk '/Received directory \(size/ { line = "" } /^running-routers / { line = $0 }
       /updated routers\./ { took = line } END { print took }' "$CLIENT_LOG" 2>/dev/null
}
client_knows_all_routers() {
  local running n
  running=" $(client_running) "
  for n in "${ROUTERS[@]}"; do [[ $running == *" $n "* ]] || return 1; done
}
if ! wait_until -q "$(remaining)" client_knows_all_routers; then
  say "  (the client's directory lists as running only: $(client_running | cut -d' ' -f2-);"
  say "  with fewer than three routers its circuits have two hops)"
fi
HTTP_PORT=$(free_port 127.0.0.1)
mkdir -p "$work/www"
printf '<html><body><p>Hello from the far side of three Kiv relays.</p></body></html>\n' \
  >"$work/www/index.html"
proc_start -C "$work/www" "$work/http.log" python3 -m http.server "$HTTP_PORT" --bind 127.0.0.1
# However little of the demo's time is left, the server gets a few seconds
# to listen: a request sent before it does is refused at the exit.
wait_port -q "$(($(remaining) > 5 ? $(remaining) : 5))" "$HTTP_PORT"
# The client's first circuit, if it is not there yet.
wait_text -q "$(remaining)" "$CLIENT_LOG" "Kiv has successfully opened a circuit"
fetch_seconds=$(($(remaining) > HTTP_SECONDS ? $(remaining) : HTTP_SECONDS))
result=$(curl -s --max-time "$fetch_seconds" --socks5-hostname "127.0.0.1:$SOCKS_PORT" \
  -o "$work/page" -w '%{http_code} %{size_download} %{time_total}' \
  "http://localhost:$HTTP_PORT/index.html" 2>/dev/null)
read -r page_status page_bytes page_time <<<"$result"
if [[ $page_status == 200 ]] && cmp -s "$work/page" "$work/www/index.html"; then
  route=$(grep -B2 'Address/port sent' "$CLIENT_LOG" | grep -o 'circ (length [0-9]*, exit [^)]*): .*' |
    tail -n 1 | sed 's/^circ ([^)]*): //; s/ handshakes: .*//; s/([a-z ]*)//g; s/ *$//; s/ / -> /g')
  say "  $page_bytes bytes in $page_time s, identical to the server's page, through"
  say "  client -> ${route:-?} -> localhost:$HTTP_PORT"
  say "  $(sed 's/<[^>]*>//g' "$work/page" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
elif grep -q 'Connection accepted' "$CLIENT_LOG" 2>/dev/null; then
  say "  the client took the request, but no page came back within $fetch_seconds s"
  say "  (curl: '${result:-no answer}'). The client's last warnings:"
  grep -F '[warn]' "$CLIENT_LOG" 2>/dev/null | tail -n 5 | sed 's/^/    /'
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
hs_budget=$(($(remaining) > 30 ? $(remaining) : 30))
hs_deadline=$(($(date +%s) + hs_budget))
if ! testnet add service -t "127.0.0.1:$HTTP_PORT" -d "$NET" >"$work/service.out" 2>&1; then
  say "  the service node did not start:"
  grep -v '^$' "$work/service.out" | tail -n 8 | sed 's/^/    /'
else
  WATCH+=(service)
  onion=$(cat "$NET/service/hs/hostname")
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
    grep -F '[warn]' "$NET/service/kiv.log" 2>/dev/null | tail -n 5 | sed 's/^/    /'
  fi
fi

check_all_alive
elapsed=$(($(date +%s) - start_time))
say ""
say "All ${#WATCH[@]} nodes stayed up for ${elapsed} s. Stopping them."
exit 0
